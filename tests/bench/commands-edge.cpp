// edge_save and edge_load of a 64 MiB archive beside the shell writing and reading
// the same bytes (cat). Uses a scratch data folder. Prints figures only.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/commands.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename F>
double best_of(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

}  // namespace

int main() {
  using namespace tessary::bridge;
  std::string scratch_template = (std::filesystem::temp_directory_path() / "tessary-bench-XXXXXX").string();
  const std::string scratch = mkdtemp(scratch_template.data());
  CommandContext ctx;
  ctx.bundle_id = "app.tessary.bench";
  ctx.data_folder = [&] { return scratch + "/app.tessary.bench"; };

  std::string data(64 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = "{\"k\":[0.125,-3]},\n"[i % 18];
  const std::string source = scratch + "/source.json";
  std::ofstream(source, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  const std::string copy = scratch + "/copy.json";

  constexpr int RUNS = 5;
  double shell_write = best_of(RUNS, [&] { std::system(("cat '" + source + "' > '" + copy + "'").c_str()); });
  // A save is flushed to the disk before it replaces the archive, so the shell's
  // write is also shown with its file flushed (coreutils sync FILE).
  double shell_write_synced =
      best_of(RUNS, [&] { std::system(("cat '" + source + "' > '" + copy + "' && sync '" + copy + "'").c_str()); });
  double shell_read = best_of(RUNS, [&] { std::system(("cat '" + copy + "' > /dev/null").c_str()); });
  bool ok = true;
  double save = best_of(RUNS, [&] { ok = ok && edge_save(ctx, "bench", data).has_value(); });
  std::size_t loaded = 0;
  double load = best_of(RUNS, [&] {
    auto text = edge_load(ctx, "bench");
    ok = ok && text.has_value();
    if (text) loaded = text->get_ref<const std::string&>().size();
  });
  std::filesystem::remove_all(scratch);
  if (!ok || loaded != data.size()) {
    std::fprintf(stderr, "edge_save/edge_load failed\n");
    return 1;
  }
  std::printf(
      "edge_save 64 MiB: %.3f s (shell cat > file %.3f s, ratio %.2f; flushed like the save %.3f s, ratio %.2f; "
      "goal within 2x)\n",
      save, shell_write, save / shell_write, shell_write_synced, save / shell_write_synced);
  std::printf("edge_load 64 MiB: %.3f s (shell cat file %.3f s, ratio %.2f; goal within 2x)\n", load, shell_read,
              load / shell_read);
  return 0;
}
