// Registered so start-up keeps its order; the plugin's operations come with its body.
#include "platform/plugins.hpp"

namespace tessary::platform {
Plugin updater_plugin() { return Plugin{"updater", [](Application&) -> std::expected<void, std::string> { return {}; }, {}}; }
}  // namespace tessary::platform
