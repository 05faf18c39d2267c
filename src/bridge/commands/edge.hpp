#pragma once
// The edge archive store: named texts kept as files in the application's data folder.
#include <expected>
#include <string>
#include <string_view>

#include "bridge/command.hpp"

namespace tessary::bridge::edge {

// The file of archive `name` ("<data folder>/edge/<name>.json", the data folder
// being the context's), after creating the folder. Fails with "nome archivio non valido" unless the name is 1 to 64
// ASCII letters, digits, "_" or "-" (nothing is created then).
std::expected<std::string, std::string> edge_path(const CommandContext& ctx, std::string_view name);

}  // namespace tessary::bridge::edge
