#pragma once
// The app's own origin in the Linux body: WebKitGTK asks the web context for every
// tessary:// request, and the embedded asset table answers it (page_protocol.hpp
// says what each path gets). Requests of another authority get 404. The scheme is
// secure and CORS-enabled, so its pages are a secure context.
#include <webkit2/webkit2.h>

namespace tessary::platform::gtk {

class GtkApp;

// Registers the scheme on `ctx`; `app` (its configuration's CSP) outlives the context.
void register_asset_scheme(WebKitWebContext* ctx, GtkApp& app);

}  // namespace tessary::platform::gtk
