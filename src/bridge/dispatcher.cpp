// The one door from page to native commands: a table of the twelve commands,
// each with the reader of its arguments. A name is matched exactly; arguments are
// read in order and the first that cannot be read ends the call before the body runs.
#include <array>
#include <cstring>

#include "args.hpp"
#include "commands.hpp"

namespace tessary::bridge {
namespace {

using args::Reader;
using Row = CommandResult (*)(const CommandContext&, const Reader&);

// Unwraps a read argument or returns its refusal from the enclosing row.
#define TESSARY_READ(var, expr)                                \
  auto var##_read = (expr);                                    \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto& var = *var##_read

// A table row. run is a plain function pointer, which the captureless lambdas below convert to, so
// the whole table can be constexpr.
struct Command {
  std::string_view name;
  Row run;
};

// The count must equal the number of rows: a row beyond 12 fails to compile, so adding a command
// means raising it.
constexpr std::array<Command, 12> kCommands{{
    {"cowork_bash",
     [](const CommandContext& ctx, const Reader& in) -> CommandResult {
       // The macro declares command_read and a reference command into it. If the read fails, the
       // reader's error text is returned as the result and the command is never called.
       TESSARY_READ(command, in.text("command"));
       return cowork_bash(ctx, command);
     }},
    {"cowork_read",
     [](const CommandContext& ctx, const Reader& in) -> CommandResult {
       TESSARY_READ(path, in.text("path"));
       return cowork_read(ctx, path);
     }},
    {"cowork_write",
     [](const CommandContext& ctx, const Reader& in) -> CommandResult {
       TESSARY_READ(path, in.text("path"));
       // path is read before content, so when both are bad the refusal names path.
       TESSARY_READ(content, in.text("content"));
       return cowork_write(ctx, path, content);
     }},
    {"cowork_list",
     [](const CommandContext& ctx, const Reader& in) -> CommandResult {
       TESSARY_READ(path, in.text("path"));
       return cowork_list(ctx, path);
     }},
    {"cowork_applescript",
     [](const CommandContext& ctx, const Reader& in) -> CommandResult {
       TESSARY_READ(script, in.text("script"));
       return cowork_applescript(ctx, script);
     }},
    {"cowork_overlay",
     [](const CommandContext& ctx, const Reader& in) -> CommandResult {
       TESSARY_READ(show, in.boolean("show"));
       return cowork_overlay(ctx, show);
     }},
    {"cowork_screen_read",
     [](const CommandContext& ctx, const Reader&) -> CommandResult { return cowork_screen_read(ctx); }},
    {"bridge_read_file",
     [](const CommandContext& ctx, const Reader& in) -> CommandResult {
       TESSARY_READ(path, in.text("path"));
       return bridge_read_file(ctx, path);
     }},
    {"bridge_read_binary",
     [](const CommandContext& ctx, const Reader& in) -> CommandResult {
       TESSARY_READ(path, in.text("path"));
       return bridge_read_binary(ctx, path);
     }},
    {"connector_fetch",
     [](const CommandContext& ctx, const Reader& in) -> CommandResult {
       // The reads run in the order method, url, headers, body. The first one that fails is the
       // only refusal reported.
       TESSARY_READ(method, in.text("method"));
       TESSARY_READ(url, in.text("url"));
       TESSARY_READ(headers, in.header_pairs("headers"));
       TESSARY_READ(body, in.optional_text("body"));
       // These moves take the strings out of the read results. Those results are not touched again
       // before the row returns.
       return connector_fetch(
           ctx, ConnectorFetchArgs{std::move(method), std::move(url), std::move(headers), std::move(body)});
     }},
    {"edge_save",
     [](const CommandContext& ctx, const Reader& in) -> CommandResult {
       TESSARY_READ(name, in.text("name"));
       TESSARY_READ(data, in.text("data"));
       return edge_save(ctx, name, data);
     }},
    {"edge_load",
     [](const CommandContext& ctx, const Reader& in) -> CommandResult {
       TESSARY_READ(name, in.text("name"));
       return edge_load(ctx, name);
     }},
}};

#undef TESSARY_READ

}  // namespace

// A linear scan that compares bytes exactly, so case matters. At most one row can match, because
// the names are distinct.
std::optional<CommandResult> dispatch_command(const CommandContext& ctx, std::string_view name,
                                              const Payload& payload) {
  for (const Command& command : kCommands) {
    // The Reader is given the table's name, which has static storage, rather than the caller's
    // view. The two are equal, since the match was exact.
    if (command.name == name) return command.run(ctx, Reader(command.name, payload));
  }
  // An unknown name gives nullopt. This keeps "no such command" apart from a command that ran and
  // returned an error.
  return std::nullopt;
}

}  // namespace tessary::bridge
