#pragma once
// The GTK toplevel of an application window, for operations that need one.
#include <gtk/gtk.h>

#include <string>

#include "platform/application.hpp"

namespace tessary::platform::core {

// nullptr when the application has no window of that label.
GtkWindow* toplevel_of(Application& app, const std::string& label);

}  // namespace tessary::platform::core
