// The layer's own operations: application facts, events between windows, and the
// operation groups that Linux has no counterpart for.
#include "core.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "op_args.hpp"
#include "platform/plugins.hpp"

namespace tessary::platform {
namespace core {
namespace {

// Listener ids are unique for the life of the process, across windows.
std::atomic<std::uint64_t> next_listener_id{1};

// Reads args[key] as text and then applies valid_event_name; an error from reading passes through
// unchanged, so a missing key reports that rather than the naming rule.
std::expected<std::string, std::string> event_name(const json& args, std::string_view key) {
  auto name = op::text(args, key);
  if (!name) return name;
  if (!valid_event_name(*name)) {
    return std::unexpected("invalid " + std::string(key) +
                           " name: only letters, digits, `-`, `/`, `:` and `_` are allowed, and it may not be empty");
  }
  return name;
}

// A missing payload, or args that are not an object, emit JSON null rather than failing the call.
json payload_of(const json& args) {
  if (args.is_object()) {
    if (auto it = args.find("payload"); it != args.end()) return *it;
  }
  return nullptr;
}

// Registers a listener of `key` and answers its id. The listeners themselves live
// in the page (web/platform/event.ts); the native side only hands out ids.
OperationHandler listen_row(std::string key) {
  // The name is checked before an id is taken, so a refused call uses up no id; fetch_add returns
  // the old value, so the first listener gets 1 and the next 2.
  return [key](Application&, const Caller&, const json& args, Reply reply) {
    auto name = event_name(args, key);
    if (!name) return reply(std::unexpected(name.error()));
    reply(json(next_listener_id.fetch_add(1)));
  };
}

OperationHandler unlisten_row(std::string key) {
  // Nothing is removed here because no listener is kept natively; the call only checks that the
  // name is valid and that id is an unsigned number, then answers null, so a negative or
  // fractional id is refused.
  return [key](Application&, const Caller&, const json& args, Reply reply) {
    auto name = event_name(args, key);
    if (!name) return reply(std::unexpected(name.error()));
    if (!args.contains("id") || !args["id"].is_number_unsigned()) {
      return reply(std::unexpected(op::bad_arg("id", "a listener id")));
    }
    reply(nullptr);
  };
}

}  // namespace

// Non-empty and made only of letters, digits and -, /, : and _: "window/closed:1" passes, while ""
// and "a b" do not. The unsigned char parameter keeps bytes above 127 valid input to isalnum.
bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// Each answer reads the application's configuration at call time, and shell_version answers the
// same package version as version.
void register_app_operations(OperationTable& table) {
  // The application was not installed from a package format the layer knows of.
  table.add("plugin:app|bundle_type", [](Application&, const Caller&, const json&, Reply reply) { reply(nullptr); });
  table.add("plugin:app|identifier",
            [](Application& app, const Caller&, const json&, Reply reply) { reply(app.config().bundle_id); });
  table.add("plugin:app|name", [](Application& app, const Caller&, const json&, Reply reply) {
    reply(app.config().package.product_name);
  });
  table.add("plugin:app|version",
            [](Application& app, const Caller&, const json&, Reply reply) { reply(app.config().package.version); });
  // The layer ships inside the application, so its version is the application's.
  table.add("plugin:app|shell_version",
            [](Application& app, const Caller&, const json&, Reply reply) { reply(app.config().package.version); });
  table.add("plugin:app|supports_multiple_windows",
            [](Application&, const Caller&, const json&, Reply reply) { reply(true); });
  // The app group's listener rows use the same handlers and key as the event group's, so both hand
  // out ids from one counter.
  table.add("plugin:app|register_listener", listen_row("event"));
  table.add("plugin:app|remove_listener", unlisten_row("event"));
}

void register_event_operations(OperationTable& table) {
  table.add("plugin:event|listen", listen_row("event"));
  table.add("plugin:event|unlisten", unlisten_row("event"));
  table.add("plugin:event|emit", [](Application& app, const Caller&, const json& args, Reply reply) {
    auto name = event_name(args, "event");
    if (!name) return reply(std::unexpected(name.error()));
    app.emit(*name, payload_of(args));
    reply(nullptr);
  });
  // target is read before the event name, so a call missing both reports the target; the target
  // text goes to emit as given, unchecked here.
  table.add("plugin:event|emit_to", [](Application& app, const Caller&, const json& args, Reply reply) {
    auto target = op::text(args, "target");
    if (!target) return reply(std::unexpected(target.error()));
    auto name = event_name(args, "event");
    if (!name) return reply(std::unexpected(name.error()));
    app.emit(*name, payload_of(args), *target);
    reply(nullptr);
  });
}

void register_unavailable_operations(OperationTable& table) {
  // Menus, tray icons and native images stay in the table so that the access check
  // answers for them as everywhere; past it, Linux has nothing to do them with.
  static constexpr std::string_view kMenu[] = {"new",
                                               "create_default",
                                               "get",
                                               "items",
                                               "append",
                                               "prepend",
                                               "insert",
                                               "remove",
                                               "remove_at",
                                               "text",
                                               "set_text",
                                               "is_enabled",
                                               "set_enabled",
                                               "is_checked",
                                               "set_checked",
                                               "set_accelerator",
                                               "set_icon",
                                               "set_as_app_menu",
                                               "set_as_window_menu",
                                               "set_as_help_menu",
                                               "set_as_windows_menu",
                                               "popup"};
  static constexpr std::string_view kTray[] = {"new",
                                               "get_by_id",
                                               "remove_by_id",
                                               "set_icon",
                                               "set_icon_as_template",
                                               "set_icon_with_as_template",
                                               "set_menu",
                                               "set_show_menu_on_left_click",
                                               "set_temp_dir_path",
                                               "set_title",
                                               "set_tooltip",
                                               "set_visible"};
  static constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
  // Each listed name becomes one row whose handler always refuses, naming the operation:
  // "plugin:tray|set_title: tray icons are not available on Linux".
  auto add = [&table](std::string_view group, std::string_view what, std::span<const std::string_view> names) {
    for (auto name : names) {
      std::string op = "plugin:" + std::string(group) + "|" + std::string(name);
      std::string text = op + ": " + std::string(what) + " are not available on Linux";
      table.add(op, [text](Application&, const Caller&, const json&, Reply reply) { reply(std::unexpected(text)); });
    }
  };
  add("menu", "application and window menus", kMenu);
  add("tray", "tray icons", kTray);
  add("image", "native images", kImage);

  // The layer holds no resources for pages; updater releases are dropped by the updater.
  table.add("plugin:resources|close", [](Application&, const Caller&, const json& args, Reply reply) {
    // rid is echoed as JSON: 7 gives "resource id 7 is invalid", a string keeps its quotes, and a
    // missing rid or non-object args gives null; every call is refused.
    std::string rid = args.is_object() && args.contains("rid") ? args["rid"].dump() : "null";
    reply(std::unexpected("resource id " + rid + " is invalid"));
  });
}

}  // namespace core

// OperationTable::add assigns, so a later row with the same name replaces an earlier one; the
// order of these groups, and of any operations added after them, decides which handler a name ends
// with.
void register_core_operations(OperationTable& table) {
  core::register_app_operations(table);
  core::register_event_operations(table);
  core::register_path_operations(table);
  core::register_window_operations(table);
  core::register_unavailable_operations(table);
  core::register_keychain_operations(table);
}

}  // namespace tessary::platform
