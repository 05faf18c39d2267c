#pragma once
// The page bridge of the Linux body: a page posts {"cmd", "args"} to the script
// message handler "tessary" and awaits the reply. Platform operations ("plugin:…")
// answer through the access check and the operation table; every other name goes
// to the application's command handler, one call at a time off the main thread.
// Each call is answered exactly once, on the main thread. Events travel the other
// way, as scripts run in the windows' pages. GtkApp's members for all this are in
// page_bridge.cpp, with run_in_background's workers.
#include <webkit2/webkit2.h>

namespace tessary::platform::gtk {

class WebWindow;

// The name of the script message handler the pages post their calls to.
inline constexpr const char* kPageHandlerName = "tessary";

// Hands the messages `content` receives for kPageHandlerName to the window's app.
void connect_page_messages(WebKitUserContentManager* content, WebWindow* window);

}  // namespace tessary::platform::gtk
