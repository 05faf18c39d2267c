#include "bridge/commands.hpp"

namespace tessary::bridge {
CommandResult connector_fetch(const CommandContext&, const ConnectorFetchArgs&) {
  return std::unexpected(std::string("comando connector_fetch non ancora disponibile"));
}
}  // namespace tessary::bridge
