/*
 * Declares the command bodies the dispatcher calls. Each one takes the CommandContext first and
 * returns a CommandResult, which the bodies fill with a json reply or with std::unexpected holding
 * an error text. Plain arguments arrive as strings or a bool, and connector_fetch gets its whole
 * request as one struct.
 */
#pragma once
// The bodies of the twelve commands. The dispatcher reads the arguments and calls
// these; each answers as its command specifies.
#include <string>
#include <utility>
#include <vector>

#include "command.hpp"

namespace tessary::bridge {

CommandResult cowork_bash(const CommandContext& ctx, const std::string& command);
CommandResult cowork_read(const CommandContext& ctx, const std::string& path);
CommandResult cowork_write(const CommandContext& ctx, const std::string& path, const std::string& content);
CommandResult cowork_list(const CommandContext& ctx, const std::string& path);
CommandResult cowork_applescript(const CommandContext& ctx, const std::string& script);
CommandResult cowork_overlay(const CommandContext& ctx, bool show);
CommandResult cowork_screen_read(const CommandContext& ctx);
CommandResult bridge_read_file(const CommandContext& ctx, const std::string& path);
CommandResult bridge_read_binary(const CommandContext& ctx, const std::string& path);

using HeaderPair = std::pair<std::string, std::string>;
struct ConnectorFetchArgs {
  std::string method;
  std::string url;
  // A vector of pairs, not a map, keeps the headers in the order given and lets one name appear
  // more than once.
  std::vector<HeaderPair> headers;
  // An absent body stays distinct from an empty one.
  std::optional<std::string> body;
};
CommandResult connector_fetch(const CommandContext& ctx, const ConnectorFetchArgs& args);

CommandResult edge_save(const CommandContext& ctx, const std::string& name, const std::string& data);
CommandResult edge_load(const CommandContext& ctx, const std::string& name);

}  // namespace tessary::bridge
