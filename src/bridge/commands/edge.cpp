#include "bridge/commands/edge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "bridge/commands.hpp"
#include "bridge/commands/fs.hpp"
#include "bridge/text.hpp"

namespace tessary::bridge {
namespace {

constexpr std::size_t ARCHIVE_LIMIT = 64ull * 1024 * 1024;
constexpr std::string_view TOO_LARGE = "archivio edge troppo grande";
constexpr std::string_view BAD_NAME = "nome archivio non valido";

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The file a write to `path` lands in: a symbolic link is followed (relative
// targets from the link's folder) until a name that is not a link, existing or not,
// as opening the path for writing would.
std::expected<std::string, std::string> link_target(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(system_error_text(errno));
    if (static_cast<std::size_t>(n) == target.size()) continue;  // changed meanwhile: read it again
    target.resize(static_cast<std::size_t>(n));
    if (!target.starts_with('/')) {
      std::string folder = fs::parent_of(path);
      target = (folder.empty() ? "." : folder == "/" ? "" : folder) + "/" + target;
    }
    path = std::move(target);
  }
  return std::unexpected(system_error_text(ELOOP));
}

// Writes `data` to a new file beside the archive and renames it over the archive,
// so a save that fails or is interrupted part-way leaves the previous archive
// whole. An archive that is a symbolic link keeps the link: the link's target is
// what gets replaced.
std::expected<void, std::string> replace_file(const std::string& archive, std::string_view data) {
  auto resolved = link_target(archive);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string& path = *resolved;
  // An archive that exists but cannot be written (lost permissions, a folder of
  // that name) refuses the save, as writing it in place would.
  int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (probe >= 0) {
    ::close(probe);
  } else if (errno != ENOENT) {
    return std::unexpected(system_error_text(errno));
  }

  // The temporary file goes beside the archive: same folder, so the rename is atomic.
  const std::size_t cut = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
  std::string temp = path.substr(0, cut) + "." + path.substr(cut) + ".tmp-XXXXXX";
  // mkostemp creates the file with mode 0600 and O_EXCL.
  fs::FdGuard fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(system_error_text(errno));
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return std::unexpected(system_error_text(err));
  };
  if (auto written = fs::write_all(fd.get(), data); !written) {
    ::unlink(temp.c_str());
    return std::unexpected(written.error());
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (auto closed = fd.close(); !closed) {
    ::unlink(temp.c_str());
    return std::unexpected(closed.error());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace

namespace edge {

std::expected<std::string, std::string> edge_path(const CommandContext& ctx, std::string_view name) {
  if (!valid_name(name)) return std::unexpected(std::string(BAD_NAME));
  if (!ctx.data_folder) return std::unexpected(std::string(kUnknownPathText));
  auto data = ctx.data_folder();
  if (!data) return std::unexpected(data.error());
  std::string folder = *data + "/edge";
  if (auto made = fs::create_dir_all(folder); !made) return std::unexpected(made.error());
  return folder + "/" + std::string(name) + ".json";
}

}  // namespace edge

CommandResult edge_save(const CommandContext& ctx, const std::string& name, const std::string& data) {
  // The size is judged first, so an oversized text with a bad name gets this text.
  if (data.size() > ARCHIVE_LIMIT) return std::unexpected(std::string(TOO_LARGE));
  auto path = edge::edge_path(ctx, name);
  if (!path) return std::unexpected(path.error());
  if (auto saved = replace_file(*path, data); !saved) return std::unexpected(saved.error());
  ::chmod(path->c_str(), 0600);  // already so from the temporary file; a failure here is ignored
  return json(nullptr);
}

CommandResult edge_load(const CommandContext& ctx, const std::string& name) {
  auto path = edge::edge_path(ctx, name);
  if (!path) return std::unexpected(path.error());
  // No archive of that name (or a folder or other entry in its place) reads as empty.
  struct stat st;
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return json("");

  fs::FdGuard fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(system_error_text(errno));
  auto bytes = fs::read_up_to(fd.get(), std::numeric_limits<std::size_t>::max(), static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::unexpected(bytes.error());
  text::Utf8Decoder strict;
  strict.feed(*bytes, [](std::string_view) {});
  strict.finish([](std::string_view) {});
  if (strict.replaced()) return std::unexpected(std::string(kInvalidUtf8Text));
  return json(std::move(*bytes));
}

}  // namespace tessary::bridge
