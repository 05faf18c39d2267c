#pragma once
// The plugins the application registers, in this order: dialog, opener, updater,
// process, global shortcut. Each offers its operations to pages under
// "plugin:<name>|<operation>".
#include <functional>
#include <string>

#include "application.hpp"

namespace tessary::platform {

Plugin dialog_plugin();
Plugin opener_plugin();
Plugin updater_plugin();
Plugin process_plugin();

enum class ShortcutState { Pressed, Released };
using ShortcutHandler = std::function<void(Application&, const std::string& shortcut, ShortcutState)>;
// Parses `shortcut` ("CmdOrCtrl+Shift+Space"); an unparsable text is an error.
// Initialising the plugin grabs the key combination system-wide; a refusal fails
// the application's build.
std::expected<Plugin, std::string> global_shortcut_plugin(const std::string& shortcut, ShortcutHandler handler);

// The layer's own operations (application facts, events, paths, window and monitor
// queries, the keychain, and the menu, tray and image operations that Linux answers
// with an error). Registered by Builder::build before the plugins' operations.
void register_core_operations(OperationTable& table);

}  // namespace tessary::platform
