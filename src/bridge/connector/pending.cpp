/*
 * Provides a connector_fetch command that returns an error string on every call, and a
 * seams_from_environment that always returns null, so no overrides apply.
 */
#include "bridge/commands.hpp"

namespace tessary::bridge {
CommandResult connector_fetch(const CommandContext&, const ConnectorFetchArgs&) {
  return std::unexpected(std::string("comando connector_fetch non ancora disponibile"));
}
}  // namespace tessary::bridge

#include "seams.hpp"
namespace tessary::bridge::connector {
struct Seams {};
std::shared_ptr<const Seams> seams_from_environment() { return nullptr; }
}  // namespace tessary::bridge::connector
