#pragma once
// The layer's own operation groups; register_core_operations adds them all.
#include "platform/application.hpp"

namespace tessary::platform::core {

void register_app_operations(OperationTable& table);
void register_event_operations(OperationTable& table);
void register_path_operations(OperationTable& table);
void register_window_operations(OperationTable& table);
void register_unavailable_operations(OperationTable& table);
void register_keychain_operations(OperationTable& table);

// Event and listener names: letters, digits, "-", "/", ":" and "_", not empty.
bool valid_event_name(std::string_view name);

}  // namespace tessary::platform::core
