// Registered so start-up keeps its order; the plugin's operations come with its body.
#include "platform/plugins.hpp"

namespace tessary::platform {
Plugin dialog_plugin() { return Plugin{"dialog", [](Application&) -> std::expected<void, std::string> { return {}; }, {}}; }
}  // namespace tessary::platform
