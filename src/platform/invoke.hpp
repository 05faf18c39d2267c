#pragma once
// What passes between a page and the application's own commands: the payload of
// a call, its result, and the handler the application gives the layer. The layer
// only carries calls to the handler and answers back; it never learns what a
// command does. Also the texts of system failures that the layer and the
// commands word alike.
#include <nlohmann/json.hpp>

#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessary::platform {

// Ordered, so an object reaches the page with its members in the order a command wrote them.
using InvokeJson = nlohmann::ordered_json;

// A command's answer: one JSON value, or the one error text the page's promise
// rejects with (a plain string).
using InvokeResult = std::expected<InvokeJson, std::string>;

// What the page sent: a JSON object of named arguments, or raw bytes.
struct BytesPayload {};
using Payload = std::variant<InvokeJson, BytesPayload>;

// Answers the application command `name`; nullopt when there is no such command.
// The layer calls it off the main thread, one call at a time in the order the
// pages made them, and delivers the answer on the main thread.
using InvokeHandler = std::function<std::optional<InvokeResult>(std::string_view name, const Payload& payload)>;

// "Command {} not found": the answer for a name that nothing answers.
inline std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// "{} (os error {})" for an error number of the system.
inline std::string system_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r: thread-safe, returns the message (possibly not in buf).
  const char* message = strerror_r(errnum, buf, sizeof buf);
  return std::string(message) + " (os error " + std::to_string(errnum) + ")";
}

// The fixed texts of system failures that carry no error number.
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";
inline constexpr std::string_view kPathNulText = "file name contained an unexpected NUL byte";
inline constexpr std::string_view kArgumentNulText = "nul byte found in provided data";
inline constexpr std::string_view kUnknownPathText = "unknown path";  // no home folder to be found

}  // namespace tessary::platform
