#pragma once
// The edge archive store: named texts kept as files in the application's data folder.
#include <expected>
#include <string>
#include <string_view>

#include "bridge/command.hpp"

namespace tessary::bridge::edge {

// The application's data folder: $XDG_DATA_HOME (when it is an absolute path) or
// <home>/.local/share, then the bundle identifier. The home folder is $HOME unless
// it is unset or empty, else the user database's entry. Fails with "unknown path"
// when no home folder can be found. Nothing is created.
std::expected<std::string, std::string> app_data_folder(std::string_view bundle_id);

// The file of archive `name` ("<data folder>/edge/<name>.json"), after creating the
// folder. Fails with "nome archivio non valido" unless the name is 1 to 64 ASCII
// letters, digits, "_" or "-" (nothing is created then).
std::expected<std::string, std::string> edge_path(const CommandContext& ctx, std::string_view name);

}  // namespace tessary::bridge::edge
