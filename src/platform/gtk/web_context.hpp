#pragma once
// What every web view of the Linux body shares: one web context (site data and
// cache in the application's folders, the asset scheme, automation when the
// configuration asks for it) and one set of settings (no developer tools, no pop-up
// windows, no file access, WebGPU where WebKitGTK offers it).
#include <webkit2/webkit2.h>

#include "platform/gtk/ref_ptr.hpp"

namespace tessary::platform::gtk {

class GtkApp;

// `app` outlives the context: the asset scheme and automation sessions call it.
GObjectPtr<WebKitWebContext> make_web_context(GtkApp& app);

// The settings of every web view; test builds may adjust `ctx` and them from the
// environment (a test certificate, another user agent).
GObjectPtr<WebKitSettings> make_web_settings(WebKitWebContext* ctx);

}  // namespace tessary::platform::gtk
