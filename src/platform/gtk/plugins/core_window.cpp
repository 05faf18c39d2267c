// Window, web view and monitor queries (GTK). Positions and sizes are physical
// pixels: GDK's logical units times the scale factor. A query names its window by
// "label" or, without one, asks about the calling window.
#include <gtk/gtk.h>

#include <cstring>

#include "platform/gtk/plugins/window_lookup.hpp"
#include "platform/gtk/ref_ptr.hpp"
#include "platform/plugins/core.hpp"
#include "platform/plugins/op_args.hpp"

namespace tessary::platform::core {

// The layer gives each toplevel the role of its label, so the GTK window of a
// label is found among the toplevels without reaching into the layer's objects.
GtkWindow* toplevel_of(Application& app, const std::string& label) {
  // A label the app does not know answers null, even if some toplevel carries that role.
  if (!app.find_window(label)) return nullptr;
  GtkWindow* found = nullptr;
  // The list's windows are borrowed and not referenced. Only the list itself is freed below, and
  // the returned window carries no reference.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* role = gtk_window_get_role(w);
    // If several toplevels share the role, the first one in GTK's list wins.
    if (role && label == role) {
      found = w;
      break;
    }
  }
  g_list_free(all);
  return found;
}

namespace {

std::vector<std::string> window_labels(Application& app) {
  std::vector<std::string> labels;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
    // Toplevels without a role, or whose role names no window of the app, are left out.
    if (role && app.find_window(role)) labels.emplace_back(role);
  }
  g_list_free(all);
  // Sorting and then removing adjacent duplicates lists each label once, in byte order, whatever
  // order GTK returned.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

json point(double x, double y) { return json{{"x", x}, {"y", y}}; }
json size(double w, double h) { return json{{"width", w}, {"height", h}}; }

GdkMonitor* primary(GdkDisplay* display) {
  // With no primary monitor set, the first monitor is used. When there is none, the result is
  // null, which monitor_json reports as null.
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  return m ? m : gdk_display_get_monitor(display, 0);
}

json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo;
  gdk_monitor_get_geometry(m, &geo);
  // A factor below 1 is raised to 1. Geometry is logical, so 1280x720 at scale 2 reports
  // 2560x1440.
  const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
  // The monitor's model serves as its name, and the name is null when GDK has no model.
  const char* model = gdk_monitor_get_model(m);
  return json{{"name", model ? json(model) : json(nullptr)},
              {"position", point(geo.x * scale, geo.y * scale)},
              {"size", size(geo.width * scale, geo.height * scale)},
              {"scaleFactor", scale}};
}

// Runs `fn` on the GTK window the call is about.
using WindowFn = std::function<OperationResult(GtkWindow*, int scale)>;
OperationHandler window_row(WindowFn fn) {
  return [fn = std::move(fn)](Application& app, const Caller& caller, const json& args, Reply reply) {
    auto label = op::optional_text(args, "label");
    if (!label) return reply(std::unexpected(label.error()));
    // Without "label", the calling window is used. An error from reading "label" goes back as the
    // reply.
    const std::string name = label->value_or(caller.window_label);
    GtkWindow* w = toplevel_of(app, name);
    if (!w) return reply(std::unexpected("window not found: " + name));
    // The window widget's own factor, raised to at least 1, lets `fn` turn logical units into
    // physical pixels.
    reply(fn(w, std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)))));
  };
}

// Builds a query that tests a single GDK state bit of the window.
OperationHandler state_row(GdkWindowState bit) {
  return window_row([bit](GtkWindow* w, int) -> OperationResult {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    // A window not yet realized has no GdkWindow, so these state queries answer false for it.
    return g != nullptr && (gdk_window_get_state(g) & bit) != 0;
  });
}

OperationHandler unavailable(std::string op) {
  // The error text is built once, at registration, and reused for each call.
  return [text = op + ": not available on Linux"](Application&, const Caller&, const json&, Reply reply) {
    reply(std::unexpected(text));
  };
}

// Client area origin in root coordinates (logical), before or after the window is shown.
std::pair<int, int> inner_origin(GtkWindow* w) {
  int x = 0, y = 0;
  // Once realized, the client GdkWindow's root origin is used. Before that, GTK's stored window
  // position is used.
  if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w)))
    gdk_window_get_origin(g, &x, &y);
  else
    gtk_window_get_position(w, &x, &y);
  return {x, y};
}

}  // namespace

void register_window_operations(OperationTable& table) {
  table.add("plugin:window|get_all_windows",
            [](Application& app, const Caller&, const json&, Reply reply) { reply(window_labels(app)); });
  table.add("plugin:window|inner_position", window_row([](GtkWindow* w, int s) -> OperationResult {
              auto [x, y] = inner_origin(w);
              return point(x * s, y * s);
            }));
  table.add("plugin:window|outer_position", window_row([](GtkWindow* w, int s) -> OperationResult {
              if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) {
                GdkRectangle r;
                // Frame extents include the window manager's decorations, so this is the outer
                // corner. An unrealized window falls back to the client origin.
                gdk_window_get_frame_extents(g, &r);
                return point(r.x * s, r.y * s);
              }
              auto [x, y] = inner_origin(w);
              return point(x * s, y * s);
            }));
  table.add("plugin:window|inner_size", window_row([](GtkWindow* w, int s) -> OperationResult {
              int width = 0, height = 0;
              // gtk_window_get_size gives the client size without decorations.
              gtk_window_get_size(w, &width, &height);
              return size(width * s, height * s);
            }));
  table.add("plugin:window|outer_size", window_row([](GtkWindow* w, int s) -> OperationResult {
              if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) {
                GdkRectangle r;
                gdk_window_get_frame_extents(g, &r);
                // The frame rectangle covers the decorations, so the outer size is at least the
                // inner size once realized.
                return size(r.width * s, r.height * s);
              }
              int width = 0, height = 0;
              gtk_window_get_size(w, &width, &height);
              return size(width * s, height * s);
            }));
  table.add("plugin:window|current_monitor", window_row([](GtkWindow* w, int) -> OperationResult {
              GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
              GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
              // An unrealized window has no position on screen, so the display's primary monitor
              // is reported instead.
              return monitor_json(g ? gdk_display_get_monitor_at_window(d, g) : primary(d));
            }));
  table.add("plugin:window|primary_monitor", [](Application&, const Caller&, const json&, Reply reply) {
    GdkDisplay* d = gdk_display_get_default();
    // Without a default display the answer is null, not an error.
    reply(d ? monitor_json(primary(d)) : json(nullptr));
  });
  table.add("plugin:window|available_monitors", [](Application&, const Caller&, const json&, Reply reply) {
    json list = json::array();
    if (GdkDisplay* d = gdk_display_get_default()) {
      // Each monitor carries its own scale, so entries in the list can use different factors.
      for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i)
        list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    }
    reply(std::move(list));
  });
  // The monitor containing a point given in physical pixels, or null.
  table.add("plugin:window|monitor_from_point", [](Application&, const Caller&, const json& args, Reply reply) {
    if (!args.is_object() || !args.contains("x") || !args["x"].is_number() || !args.contains("y") ||
        !args["y"].is_number()) {
      return reply(std::unexpected(op::bad_arg("x, y", "numbers")));
    }
    const double x = args["x"].get<double>(), y = args["y"].get<double>();
    GdkDisplay* d = gdk_display_get_default();
    for (int i = 0, n = d ? gdk_display_get_n_monitors(d) : 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle geo;
      gdk_monitor_get_geometry(m, &geo);
      const int s = std::max(1, gdk_monitor_get_scale_factor(m));
      // Each monitor's logical rectangle is scaled by its own factor and tested half-open. A
      // scale-1 monitor 1920 wide at x 0 holds x 1919 but not 1920, which belongs to a neighbour
      // starting at 1920.
      if (x >= geo.x * s && x < (geo.x + geo.width) * s && y >= geo.y * s && y < (geo.y + geo.height) * s) {
        return reply(monitor_json(m));
      }
    }
    // No display and no matching monitor both answer null.
    reply(nullptr);
  });
  // The pointer in physical pixels from the top-left corner of the main display.
  table.add("plugin:window|cursor_position", [](Application&, const Caller&, const json&, Reply reply) {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkMonitor* main = d ? primary(d) : nullptr;
    if (!pointer || !main) return reply(std::unexpected(std::string("no pointer or display to ask")));
    int x = 0, y = 0;
    // GDK reports the pointer in logical root coordinates spanning all monitors.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkRectangle geo;
    gdk_monitor_get_geometry(main, &geo);
    const int s = std::max(1, gdk_monitor_get_scale_factor(main));
    // The position is offset from the primary monitor's origin, then scaled by that monitor's
    // factor alone. A pointer at logical (100, 50) on a scale-2 primary at (0, 0) gives (200,
    // 100).
    reply(point((x - geo.x) * s, (y - geo.y) * s));
  });
  // Answers the window widget's factor, already raised to at least 1 by window_row.
  table.add("plugin:window|scale_factor", window_row([](GtkWindow*, int s) -> OperationResult { return s; }));
  table.add("plugin:window|theme", window_row([](GtkWindow* w, int) -> OperationResult {
              GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w));
              gboolean dark = FALSE;
              gtk::GCharPtr name;
              g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", name.out(), nullptr);
              // A theme whose name ends in "-dark" counts as dark even when the preference flag is
              // off.
              if (name && g_str_has_suffix(name.get(), "-dark")) dark = TRUE;
              return dark ? "dark" : "light";
            }));
  table.add("plugin:window|title", window_row([](GtkWindow* w, int) -> OperationResult {
              const char* title = gtk_window_get_title(w);
              return title ? title : "";
            }));
  // These two queries always reply with an error here.
  table.add("plugin:window|activity_name", unavailable("plugin:window|activity_name"));
  table.add("plugin:window|scene_identifier", unavailable("plugin:window|scene_identifier"));
  table.add("plugin:window|is_always_on_top", state_row(GDK_WINDOW_STATE_ABOVE));
  table.add("plugin:window|is_closable",
            window_row([](GtkWindow* w, int) -> OperationResult { return gtk_window_get_deletable(w) != FALSE; }));
  table.add("plugin:window|is_decorated",
            window_row([](GtkWindow* w, int) -> OperationResult { return gtk_window_get_decorated(w) != FALSE; }));
  table.add("plugin:window|is_enabled", window_row([](GtkWindow* w, int) -> OperationResult {
              return gtk_widget_get_sensitive(GTK_WIDGET(w)) != FALSE;
            }));
  table.add("plugin:window|is_focused",
            window_row([](GtkWindow* w, int) -> OperationResult { return gtk_window_is_active(w) != FALSE; }));
  table.add("plugin:window|is_fullscreen", state_row(GDK_WINDOW_STATE_FULLSCREEN));
  // Maximizable is read from the same resizable flag as is_resizable.
  table.add("plugin:window|is_maximizable",
            window_row([](GtkWindow* w, int) -> OperationResult { return gtk_window_get_resizable(w) != FALSE; }));
  table.add("plugin:window|is_maximized",
            window_row([](GtkWindow* w, int) -> OperationResult { return gtk_window_is_maximized(w) != FALSE; }));
  // Every GTK toplevel can be minimised by the window manager.
  table.add("plugin:window|is_minimizable", window_row([](GtkWindow*, int) -> OperationResult { return true; }));
  table.add("plugin:window|is_minimized", state_row(GDK_WINDOW_STATE_ICONIFIED));
  table.add("plugin:window|is_resizable",
            window_row([](GtkWindow* w, int) -> OperationResult { return gtk_window_get_resizable(w) != FALSE; }));
  table.add("plugin:window|is_visible", window_row([](GtkWindow* w, int) -> OperationResult {
              return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE;
            }));
  // The title-bar double click of a page that draws its own title bar.
  table.add("plugin:window|internal_toggle_maximize", window_row([](GtkWindow* w, int) -> OperationResult {
              // A fixed-size window is left as it is. The answer is null either way.
              if (!gtk_window_get_resizable(w)) return nullptr;
              if (gtk_window_is_maximized(w))
                gtk_window_unmaximize(w);
              else
                gtk_window_maximize(w);
              return nullptr;
            }));

  // Each window holds one web view of the same label, filling it.
  table.add("plugin:webview|get_all_webviews", [](Application& app, const Caller&, const json&, Reply reply) {
    json list = json::array();
    // Each view shares its window's label, so both fields repeat the same window label.
    for (const auto& label : window_labels(app)) list.push_back(json{{"label", label}, {"windowLabel", label}});
    reply(std::move(list));
  });
  table.add("plugin:webview|webview_position", window_row([](GtkWindow* w, int s) -> OperationResult {
              // The web view is taken as the window's single child. Without one, the position is
              // (0, 0).
              GtkWidget* view = gtk_bin_get_child(GTK_BIN(w));
              int x = 0, y = 0;
              // Translates the view's top-left corner into window coordinates, so anything above
              // or left of it shows as an offset.
              if (view) gtk_widget_translate_coordinates(view, GTK_WIDGET(w), 0, 0, &x, &y);
              return point(x * s, y * s);
            }));
  table.add("plugin:webview|webview_size", window_row([](GtkWindow* w, int s) -> OperationResult {
              GtkWidget* view = gtk_bin_get_child(GTK_BIN(w));
              // Before the view is realized its allocation is not yet meaningful, so the window's
              // client size is reported.
              if (!view || !gtk_widget_get_realized(view)) {
                int width = 0, height = 0;
                gtk_window_get_size(w, &width, &height);
                return size(width * s, height * s);
              }
              return size(gtk_widget_get_allocated_width(view) * s, gtk_widget_get_allocated_height(view) * s);
            }));
  table.add("plugin:webview|internal_toggle_devtools", [](Application&, const Caller&, const json&, Reply reply) {
    // Always replies with the same error, whatever the arguments.
    reply(std::unexpected(std::string("developer tools are not available in this build")));
  });
}

}  // namespace tessary::platform::core
