#pragma once
// Replacing the installed executable, and starting it again.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::platform::updater {

// The executable this process was started from (/proc/self/exe) and its argument
// list (/proc/self/cmdline), read the first time either is asked for. The plugins
// ask at start, before an update can rename another file onto that path.
const std::filesystem::path& installed_executable();
const std::vector<std::string>& launch_arguments();

// Writes `image` to a new file beside `target`, flushes it to disk with the
// target's permission bits (0755 when there is no target yet), then renames it
// over `target`. Either the whole new file is in place or `target` is untouched
// and no temporary file is left behind.
std::expected<void, std::string> install_executable(const std::filesystem::path& target, std::string_view image);

// Starts `program` with `args` (args[0] included) once this process has ended, so
// the new instance never meets this one (the global shortcut can be grabbed by one
// process only). Returns once the waiting child exists.
std::expected<void, std::string> spawn_after_exit(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args);

}  // namespace tessary::platform::updater
