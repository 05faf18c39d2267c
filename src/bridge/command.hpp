#pragma once
// What every native command shares: its result type, the payload it is called
// with, and the context through which it reaches the application and the system.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/invoke.hpp"

namespace tessary::bridge {

// Ordered, so an object reaches the page with its members in the order a body wrote them.
using json = platform::InvokeJson;

// A command's reply: one JSON value, or the one error text the page's promise
// rejects with (a plain string).
using CommandResult = platform::InvokeResult;

// What the page sent: a JSON object of named arguments, or raw bytes.
using platform::BytesPayload;
using platform::Payload;

namespace connector {
struct Seams;  // test-build overrides of the connector proxy (resolver, trust, time-outs)
}

// The parts of the running application that command bodies touch. A test points
// them elsewhere; the platform layer fills them in for the real application.
struct CommandContext {
  // Reverse-domain identifier of the application.
  std::string bundle_id;
  // The application's data folder (platform::app_folder of the bundle id in the
  // application; a scratch folder in a test), or why it cannot be found. Called on
  // the command's thread; nothing is created. Unset: every call fails with
  // "unknown path".
  std::function<std::expected<std::string, std::string>()> data_folder;
  // Shows (true) or hides (false) "cowork-overlay" and then "cowork-stop".
  // Empty when the application has no such windows: the command then does nothing.
  // Safe to call from any thread; returns once the windows have changed.
  std::function<void(bool)> set_overlay_visible;
  // Only a test build sets this; null means the real network and the system's roots.
  std::shared_ptr<const connector::Seams> connector_seams;
};

// Runs the command `name` with `payload`. nullopt means the name is none of the
// twelve commands: the caller answers "Command {} not found".
// REQUIRES: may run on any thread; bodies share no state.
std::optional<CommandResult> dispatch_command(const CommandContext& ctx, std::string_view name, const Payload& payload);

// "{} (os error {})" and the fixed texts of system failures, worded as the layer words them.
using platform::kArgumentNulText;
using platform::kInvalidUtf8Text;
using platform::kPathNulText;
using platform::kUnknownPathText;
using platform::system_error_text;

}  // namespace tessary::bridge
