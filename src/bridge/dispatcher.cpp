#include <cstring>

#include "commands.hpp"

namespace tessary::bridge {

// Placeholder until the argument readers land: knows no command.
std::optional<CommandResult> dispatch_command(const CommandContext&, std::string_view, const Payload&) {
  return std::nullopt;
}

std::string system_error_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace tessary::bridge
