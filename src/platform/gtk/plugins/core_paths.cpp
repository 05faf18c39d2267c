// Path operations for the page: named folders of the user and the application (the
// user's folders as GLib finds them on Linux), and lexical path arithmetic. Nothing
// here touches the files themselves.
#include <glib.h>

#include <filesystem>
#include <map>

#include "platform/plugins/core.hpp"
#include "platform/plugins/op_args.hpp"
#include "platform/user_folders.hpp"

namespace tessary::platform::core {
namespace {

namespace fs = std::filesystem;

// Works lexically, without touching the disk, then drops any trailing slash except the root's.
// "a/./b/../c/" gives "a/c", "/" stays "/", and "" gives ".".
std::string normal(const fs::path& p) {
  std::string out = p.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// GLib returns null for a special folder that is not configured, and named_directory turns that
// into nothing.
const char* special(GUserDirectory dir) { return g_get_user_special_dir(dir); }

// Any lookup error becomes nothing, and its message is dropped.
std::optional<fs::path> found(const std::expected<std::string, std::string>& folder) {
  if (!folder) return std::nullopt;
  return fs::path(*folder);
}

// The folder a page names, or nothing for an unknown name or a folder that cannot
// be found. Home, data, config and cache folders follow the layer's one rule
// (user_folders.hpp), so they agree with where the application keeps its files.
std::optional<fs::path> named_directory(const std::string& name, const std::string& bundle_id) {
  // The table is built on each call, but GLib is asked only for the entry whose name matched.
  const std::map<std::string, std::function<const char*()>> user = {
      {"desktop", [] { return special(G_USER_DIRECTORY_DESKTOP); }},
      {"document", [] { return special(G_USER_DIRECTORY_DOCUMENTS); }},
      {"download", [] { return special(G_USER_DIRECTORY_DOWNLOAD); }},
      {"audio", [] { return special(G_USER_DIRECTORY_MUSIC); }},
      {"picture", [] { return special(G_USER_DIRECTORY_PICTURES); }},
      {"public", [] { return special(G_USER_DIRECTORY_PUBLIC_SHARE); }},
      {"template", [] { return special(G_USER_DIRECTORY_TEMPLATES); }},
      {"video", [] { return special(G_USER_DIRECTORY_VIDEOS); }},
  };
  if (auto it = user.find(name); it != user.end()) {
    const char* dir = it->second();
    if (!dir) return std::nullopt;
    return fs::path(dir);
  }
  if (name == "home") {
    auto home = home_folder();
    return home ? std::optional<fs::path>(*home) : std::nullopt;
  }
  // g_get_tmp_dir never returns null, so "temp" cannot fail here.
  if (name == "temp") return fs::path(g_get_tmp_dir());
  // "data" and "localData" name the same folder, as "appData" and "appLocalData" do below.
  if (name == "data" || name == "localData") return found(user_folder(UserFolder::Data));
  if (name == "config") return found(user_folder(UserFolder::Config));
  if (name == "cache") return found(user_folder(UserFolder::Cache));
  if (name == "runtime") {
    const char* runtime = g_get_user_runtime_dir();
    return runtime ? std::optional<fs::path>(runtime) : std::nullopt;
  }
  if (name == "appData" || name == "appLocalData") return found(app_folder(UserFolder::Data, bundle_id));
  if (name == "appConfig") return found(app_folder(UserFolder::Config, bundle_id));
  if (name == "appCache") return found(app_folder(UserFolder::Cache, bundle_id));
  // The logs folder is only named, as a child of the app data folder. Nothing here creates it.
  if (name == "appLog") {
    auto data = found(app_folder(UserFolder::Data, bundle_id));
    return data ? std::optional<fs::path>(*data / "logs") : std::nullopt;
  }
  return std::nullopt;
}

using PathFn = std::function<OperationResult(Application&, const json&)>;

// Adapts a synchronous path function to the table's handler shape. The caller is ignored, and the
// reply is sent before the handler returns.
OperationHandler row(PathFn fn) {
  return [fn = std::move(fn)](Application& app, const Caller&, const json& args, Reply reply) { reply(fn(app, args)); };
}

}  // namespace

void register_path_operations(OperationTable& table) {
  table.add("plugin:path|resolve_directory", row([](Application& app, const json& args) -> OperationResult {
              auto name = op::text(args, "directory");
              if (!name) return std::unexpected(name.error());
              auto sub = op::optional_text(args, "path");
              if (!sub) return std::unexpected(sub.error());
              auto dir = named_directory(*name, app.config().bundle_id);
              if (!dir) return std::unexpected("unknown or unset directory: " + *name);
              // std::filesystem's / replaces the folder when `path` is absolute. "cache" with
              // "x/../y" gives "<cache>/y", but with "/etc" it gives "/etc".
              return sub->has_value() ? normal(*dir / **sub) : normal(*dir);
            }));
  // Like a shell's cd through each path in turn, from the current folder.
  table.add("plugin:path|resolve", row([](Application&, const json& args) -> OperationResult {
              auto paths = op::texts(args, "paths");
              if (!paths) return std::unexpected(paths.error());
              // If current_path fails, `out` starts empty and the parts are joined relative to
              // nothing.
              std::error_code ec;
              fs::path out = fs::current_path(ec);
              // An absolute part restarts the path. From /w, ["a", "/b", "c"] gives "/b/c".
              for (const auto& p : *paths) out /= p;
              return normal(out);
            }));
  table.add("plugin:path|normalize", row([](Application&, const json& args) -> OperationResult {
              auto path = op::text(args, "path");
              if (!path) return std::unexpected(path.error());
              return normal(*path);
            }));
  table.add("plugin:path|join", row([](Application&, const json& args) -> OperationResult {
              auto paths = op::texts(args, "paths");
              if (!paths) return std::unexpected(paths.error());
              // Every part is appended, an absolute one included ("a" + "/b" is "a/b").
              std::string joined;
              for (const auto& p : *paths) {
                // Empty parts add no separator, and an all-empty list normalizes to ".". ["a", "",
                // "/b/", "c"] builds "a//b//c", which normal turns into "a/b/c".
                if (p.empty()) continue;
                if (!joined.empty()) joined += '/';
                joined += p;
              }
              return normal(joined);
            }));
  table.add("plugin:path|is_absolute", row([](Application&, const json& args) -> OperationResult {
              auto path = op::text(args, "path");
              if (!path) return std::unexpected(path.error());
              // This test is purely lexical. On Linux it is true when the text starts with '/'.
              return fs::path(*path).is_absolute();
            }));
  table.add("plugin:path|basename", row([](Application&, const json& args) -> OperationResult {
              auto path = op::text(args, "path");
              if (!path) return std::unexpected(path.error());
              auto ext = op::optional_text(args, "ext");
              if (!ext) return std::unexpected(ext.error());
              // Normalizing first drops a trailing slash, so "dir/file.txt/" yields "file.txt".
              // "/" leaves an empty name and "a/../.." leaves "..", and the check below rejects
              // both.
              std::string base = fs::path(normal(*path)).filename().string();
              if (base.empty() || base == "." || base == "..")
                return std::unexpected("path has no base name: " + *path);
              // The suffix is cut only when something remains. ("x.txt", ".txt") gives "x", but
              // (".txt", ".txt") stays ".txt".
              if (ext->has_value() && base.size() > (*ext)->size() && base.ends_with(**ext)) {
                base.resize(base.size() - (*ext)->size());
              }
              return base;
            }));
  table.add("plugin:path|dirname", row([](Application&, const json& args) -> OperationResult {
              auto path = op::text(args, "path");
              if (!path) return std::unexpected(path.error());
              fs::path p(normal(*path));
              // After normalizing, only the bare root "/" lacks a relative part, so it is the one
              // path refused here.
              if (!p.has_relative_path()) return std::unexpected("path has no parent: " + *path);
              fs::path parent = p.parent_path();
              // "file" has an empty parent and answers ".", while "/a" answers "/" and "a/b"
              // answers "a".
              return parent.empty() ? std::string(".") : parent.string();
            }));
  // The extension without its dot.
  table.add("plugin:path|extname", row([](Application&, const json& args) -> OperationResult {
              auto path = op::text(args, "path");
              if (!path) return std::unexpected(path.error());
              std::string ext = fs::path(normal(*path)).extension().string();
              // std::filesystem counts a leading dot as part of the name, so ".bashrc" has no
              // extension. "file." has only "." (size 1). Both are refused, and "a.tar.gz" answers
              // "gz".
              if (ext.size() < 2) return std::unexpected("path has no extension: " + *path);
              return ext.substr(1);
            }));
}

}  // namespace tessary::platform::core
