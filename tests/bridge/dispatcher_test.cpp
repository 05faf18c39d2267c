// The dispatcher without any window: how a command is chosen, how its arguments
// are read and refused, and the exact texts the page receives.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "bridge/args.hpp"
#include "bridge/command.hpp"

namespace tessary::bridge {
namespace {

// Built once, on first use, by a lambda inside a function-local static, so every test gets the
// same instance by reference; only `bundle_id` is set and every other field keeps its default.
const CommandContext& context() {
  static const CommandContext ctx = [] {
    CommandContext c;
    c.bundle_id = "app.tessary.dispatcher-test";
    return c;
  }();
  return ctx;
}

// Parses the argument text as JSON and wraps it in a `Payload`, then returns whatever
// `dispatch_command` gives. An empty optional means no command has that name; otherwise the inner
// result holds either the body's value or an error text.
std::optional<CommandResult> call(std::string_view name, const char* args) {
  return dispatch_command(context(), name, Payload{json::parse(args)});
}

// Name matching is exact: a different case, a leading or trailing space, a hyphen for the
// underscore, the empty name, a plugin-style name and a trailing newline are all declined.
TEST(DispatcherNames, UnknownNamesAreDeclinedWithTheNameAsSent) {
  for (std::string_view name : {"Cowork_bash", "cowork_bash ", " cowork_bash", "cowork-bash", "", "COWORK_READ",
                                "plugin:dialog|message", "edge_save\n"}) {
    SCOPED_TRACE(std::string(name));
    // The arguments would satisfy `cowork_bash`, so each decline here comes from the name alone.
    EXPECT_FALSE(call(name, R"({"command": "true"})").has_value());
    // The message repeats the name exactly as sent, with no trimming or escaping. For example,
    // "cowork_bash " becomes "Command cowork_bash  not found", with two spaces.
    EXPECT_EQ(args::command_not_found(name), "Command " + std::string(name) + " not found");
  }
}

// One table row: a command name, its arguments as JSON text, and the exact error text the page
// must receive.
struct Refusal {
  const char* command;
  const char* args;  // JSON
  const char* text;
};

class DispatcherRefusals : public ::testing::TestWithParam<Refusal> {};

// The outer optional must be present (the name was found) and the inner result must be an error.
// If the command succeeded instead, its value is dumped into the failure message.
TEST_P(DispatcherRefusals, RefusedBeforeTheBodyRunsWithTheExactText) {
  const Refusal& c = GetParam();
  auto result = call(c.command, c.args);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value()) << result->value().dump();
  EXPECT_EQ(result->error(), c.text);
}

// Every text has the form "invalid args `KEY` for command `CMD`: DETAIL". Keys are read in a fixed
// order and the first failure wins: `cowork_write` with only `content` fails on `path`, and the
// last row, with all four keys mistyped, reports only `method`. A JSON array counts as having no
// keys. Integers and floats appear in backticks, and floats keep their ".0". Strings are quoted
// with quote, backslash and newline escaped. A header entry must be a two-element array of
// strings: one element gives "invalid length 1", three give "invalid length 3".
INSTANTIATE_TEST_SUITE_P(
    Table, DispatcherRefusals,
    ::testing::Values(
        // Missing keys, in reading order.
        Refusal{"cowork_read", "{}",
                "invalid args `path` for command `cowork_read`: command cowork_read missing required key path"},
        Refusal{"cowork_write", R"({"path": "/tmp/x"})",
                "invalid args `content` for command `cowork_write`: command cowork_write missing required key "
                "content"},
        Refusal{"cowork_write", R"({"content": 5})",
                "invalid args `path` for command `cowork_write`: command cowork_write missing required key path"},
        Refusal{"cowork_bash", "[]",
                "invalid args `command` for command `cowork_bash`: command cowork_bash missing required key "
                "command"},
        Refusal{"edge_save", R"({"name": "a"})",
                "invalid args `data` for command `edge_save`: command edge_save missing required key data"},
        Refusal{"connector_fetch", R"({"method": "GET", "url": "https://example.com"})",
                "invalid args `headers` for command `connector_fetch`: command connector_fetch missing required "
                "key headers"},
        // Mistyped values where text is read.
        Refusal{"cowork_read", R"({"path": 5})",
                "invalid args `path` for command `cowork_read`: invalid type: integer `5`, expected a string"},
        Refusal{"cowork_read", R"({"path": -7})",
                "invalid args `path` for command `cowork_read`: invalid type: integer `-7`, expected a string"},
        Refusal{"cowork_read", R"({"path": 1.5})",
                "invalid args `path` for command `cowork_read`: invalid type: floating point `1.5`, expected a "
                "string"},
        Refusal{"cowork_read", R"({"path": 2.0})",
                "invalid args `path` for command `cowork_read`: invalid type: floating point `2.0`, expected a "
                "string"},
        Refusal{"cowork_read", R"({"path": null})",
                "invalid args `path` for command `cowork_read`: invalid type: null, expected a string"},
        Refusal{"cowork_read", R"({"path": false})",
                "invalid args `path` for command `cowork_read`: invalid type: boolean `false`, expected a string"},
        Refusal{"cowork_read", R"({"path": ["/tmp"]})",
                "invalid args `path` for command `cowork_read`: invalid type: sequence, expected a string"},
        Refusal{"cowork_read", R"({"path": {"p": 1}})",
                "invalid args `path` for command `cowork_read`: invalid type: map, expected a string"},
        Refusal{"edge_save", R"({"name": "a", "data": {"x": 1}})",
                "invalid args `data` for command `edge_save`: invalid type: map, expected a string"},
        // Booleans.
        Refusal{"cowork_overlay", R"({"show": "true"})",
                "invalid args `show` for command `cowork_overlay`: invalid type: string \"true\", expected a "
                "boolean"},
        Refusal{"cowork_overlay", R"({"show": 1})",
                "invalid args `show` for command `cowork_overlay`: invalid type: integer `1`, expected a boolean"},
        Refusal{"cowork_overlay", R"({"show": null})",
                "invalid args `show` for command `cowork_overlay`: invalid type: null, expected a boolean"},
        Refusal{"cowork_overlay", R"({"show": "a\"b\\c\n"})",
                "invalid args `show` for command `cowork_overlay`: invalid type: string \"a\\\"b\\\\c\\n\", "
                "expected a boolean"},
        // Optional text and header pairs.
        Refusal{"connector_fetch", R"({"method": "GET", "url": "https://e.com", "headers": [], "body": 0})",
                "invalid args `body` for command `connector_fetch`: invalid type: integer `0`, expected a string"},
        Refusal{"connector_fetch", R"({"method": "GET", "url": "https://e.com", "headers": "x"})",
                "invalid args `headers` for command `connector_fetch`: invalid type: string \"x\", expected a "
                "sequence"},
        Refusal{"connector_fetch", R"({"method": "GET", "url": "https://e.com", "headers": ["a"]})",
                "invalid args `headers` for command `connector_fetch`: invalid type: string \"a\", expected a "
                "tuple of size 2"},
        Refusal{"connector_fetch", R"({"method": "GET", "url": "https://e.com", "headers": [["a"]]})",
                "invalid args `headers` for command `connector_fetch`: invalid length 1, expected a tuple of "
                "size 2"},
        Refusal{"connector_fetch", R"({"method": "GET", "url": "https://e.com", "headers": [["a", "b", "c"]]})",
                "invalid args `headers` for command `connector_fetch`: invalid length 3, expected fewer elements "
                "in array"},
        Refusal{"connector_fetch", R"({"method": "GET", "url": "https://e.com", "headers": [["a", "b"], ["c", 1]]})",
                "invalid args `headers` for command `connector_fetch`: invalid type: integer `1`, expected a "
                "string"},
        Refusal{"connector_fetch", R"({"method": 3, "url": 4, "headers": 5, "body": 6})",
                "invalid args `method` for command `connector_fetch`: invalid type: integer `3`, expected a "
                "string"}));

// A bytes payload carries no keys, so the refusal names the first key the command reads, which is
// `path`, matching the reading order in the table above.
TEST(DispatcherPayload, BytesPayloadIsRefusedForTheFirstKeyRead) {
  auto result = dispatch_command(context(), "cowork_write", Payload{BytesPayload{}});
  // The command was found and its result is an error.
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(),
            "invalid args `path` for command `cowork_write`: command cowork_write expected a value for key path "
            "but the IPC call used a bytes payload");
}

// True when the name is unknown or the error starts with the argument-refusal prefix. Any other
// error, such as one the body raises for a missing file or an unsupported URL, counts as accepted,
// because argument reading already succeeded.
bool refused_for_arguments(const std::optional<CommandResult>& r) {
  return !r.has_value() || (!r->has_value() && r->error().starts_with("invalid args `"));
}

TEST(DispatcherAccepted, ValidArgumentsReachTheBody) {
  struct Case {
    const char* command;
    const char* args;
  };
  // The cases show what argument reading lets through: empty strings, keys the command does not
  // read, any object for a command that reads no keys, a null optional `body`, and an empty header
  // value.
  const Case cases[] = {
      {"cowork_overlay", R"({"show": false})"},
      {"cowork_bash", R"({"command": ""})"},
      {"cowork_read", R"({"path": "/nonexistent/tessary", "extra": [1, 2]})"},
      {"cowork_screen_read", "{}"},
      {"cowork_screen_read", R"({"anything": {"at": "all"}})"},
      {"connector_fetch", R"({"method": "GET", "url": "ftp://127.0.0.1/", "headers": [["A", ""]]})"},
      {"connector_fetch", R"({"method": "GET", "url": "ftp://127.0.0.1/", "headers": [], "body": null})"},
      {"edge_load", R"({"name": ""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_FALSE(refused_for_arguments(call(c.command, c.args)));
  }
  // A command that reads nothing runs on a bytes payload too.
  EXPECT_FALSE(refused_for_arguments(dispatch_command(context(), "cowork_screen_read", Payload{BytesPayload{}})));
}

// The expected texts hard-code ENOENT as 2 and EACCES as 13, with English system messages, as on
// Linux with glibc.
TEST(SystemErrorText, SystemMessageThenTheNumber) {
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(system_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace tessary::bridge
