// Bodies that have not been written yet answer that they are not available.
// Each one moves to its own file when it is implemented.
#include "bridge/commands.hpp"

namespace tessary::bridge {
namespace {
// Builds the error reply, std::unexpected of "comando <name> non ancora disponibile", with the
// name supplied by each stub.
CommandResult pending(std::string_view name) {
  return std::unexpected("comando " + std::string(name) + " non ancora disponibile");
}
}  // namespace

// Each stub ignores its context and arguments and passes its own function name, so the reply names
// the command asked for. For example, cowork_bash answers "comando cowork_bash non ancora
// disponibile".
CommandResult cowork_bash(const CommandContext&, const std::string&) { return pending("cowork_bash"); }
CommandResult cowork_read(const CommandContext&, const std::string&) { return pending("cowork_read"); }
CommandResult cowork_write(const CommandContext&, const std::string&, const std::string&) {
  return pending("cowork_write");
}
CommandResult cowork_list(const CommandContext&, const std::string&) { return pending("cowork_list"); }
CommandResult cowork_applescript(const CommandContext&, const std::string&) {
  return pending("cowork_applescript");
}
// The show flag is ignored too, and nothing is shown or hidden.
CommandResult cowork_overlay(const CommandContext&, bool) { return pending("cowork_overlay"); }
CommandResult cowork_screen_read(const CommandContext&) { return pending("cowork_screen_read"); }
CommandResult bridge_read_file(const CommandContext&, const std::string&) { return pending("bridge_read_file"); }
CommandResult bridge_read_binary(const CommandContext&, const std::string&) {
  return pending("bridge_read_binary");
}
CommandResult edge_save(const CommandContext&, const std::string&, const std::string&) {
  return pending("edge_save");
}
CommandResult edge_load(const CommandContext&, const std::string&) { return pending("edge_load"); }

}  // namespace tessary::bridge
