#include "platform/gtk/window.hpp"

#include <gdk/gdkx.h>

#include "platform/gtk/app.hpp"
#include "platform/gtk/page_bridge.hpp"
#include "platform/page_protocol.hpp"

namespace tessary::platform::gtk {

namespace {

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* window = static_cast<WebWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The app shows its own pages; it never downloads what a page navigates to.
    if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && navigation_allowed(url)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Every web view stays on the app's origin; a link the user clicked goes to the
  // system's default handler instead.
  webkit_policy_decision_ignore(decision);
  bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                 webkit_navigation_action_is_user_gesture(action);
  if (clicked && is_external_link(url)) window->app().open_external(*window, url);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED)
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "page loaded: %s", static_cast<WebWindow*>(data)->label().c_str());
}

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  // Linux has no application menu to quit from: Control+Q in a window of the
  // configuration quits, as Quit would.
  constexpr guint kMods = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
  if ((event->state & kMods) == GDK_CONTROL_MASK && (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q)) {
    static_cast<WebWindow*>(data)->app().exit(0);
    return TRUE;
  }
  return FALSE;
}

// A window that is not closable refuses the window manager's close: it hides,
// and lives on to be shown again.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<WebWindow*>(data);
  window->app().on_window_destroyed(window);
}

guint32 server_time(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
  return GDK_CURRENT_TIME;
}

}  // namespace

WebWindow::WebWindow(GtkApp& app, std::string label, GtkWindow* window, WebKitWebView* view, bool configured)
    : app_(app), label_(std::move(label)), window_(window), view_(view), configured_(configured) {}

std::expected<bool, std::string> WebWindow::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

// Asks the X server, not GTK's own tracking: while a global shortcut's key grab is
// active GTK sees the window lose focus, though the keyboard focus never moved.
std::expected<bool, std::string> WebWindow::is_focused() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk) || !gtk_widget_get_visible(GTK_WIDGET(window_))) return false;
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  const ::Window ours = GDK_WINDOW_XID(gdk);
  ::Window focus = 0;
  int revert = 0;
  gdk_x11_display_error_trap_push(gdk_window_get_display(gdk));
  XGetInputFocus(display, &focus, &revert);
  // GTK may hand the focus to a child of the toplevel: walk up to the root.
  bool found = false;
  for (int depth = 0; focus != None && focus != PointerRoot && depth < 16; ++depth) {
    if (focus == ours) {
      found = true;
      break;
    }
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, focus, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    focus = parent;
  }
  if (gdk_x11_display_error_trap_pop(gdk_window_get_display(gdk)) != 0)
    return std::unexpected(std::string("focus query failed"));
  return found;
}

std::expected<void, std::string> WebWindow::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present_with_time(window_, server_time(window_));
  return {};
}

std::expected<void, std::string> WebWindow::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

std::expected<void, std::string> WebWindow::focus() {
  gtk_window_present_with_time(window_, server_time(window_));
  return {};
}

// An empty input shape lets every click through the window itself. A window
// manager that frames windows would still put its frame around it, and the frame
// takes those clicks (openbox does): so a window that ignores the cursor is also
// one the manager does not manage (override-redirect). It then stays above the
// managed windows by itself, and takes no focus.
std::expected<void, std::string> WebWindow::set_ignore_cursor_events(bool ignore) {
  GtkWidget* widget = GTK_WIDGET(window_);
  if (ignore) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(widget, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(widget, nullptr);
  }
  gtk_widget_realize(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk) return std::unexpected(std::string("the window has no native window"));
  // The attribute counts from the next map: a shown window is mapped again.
  const bool shown = gtk_widget_get_mapped(widget);
  if (shown) gtk_widget_hide(widget);
  gdk_window_set_override_redirect(gdk, ignore);
  if (shown) gtk_widget_show(widget);
  return {};
}

// ---------------------------------------------------------------- GtkApp: the windows

Window* GtkApp::find_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::expected<Window*, std::string> GtkApp::create_window(const WindowSpec& spec) {
  return create_window_impl(spec, false);
}

std::expected<Window*, std::string> GtkApp::create_window_impl(const WindowSpec& spec, bool configured) {
  if (spec.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (windows_.contains(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");

  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_role(win, spec.label.c_str());
  if (!spec.title.empty()) gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(spec.width), static_cast<int>(spec.height));
  if (spec.min_width || spec.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(spec.min_width.value_or(0));
    hints.min_height = static_cast<int>(spec.min_height.value_or(0));
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(win, spec.resizable);
  gtk_window_set_decorated(win, spec.decorations);
  gtk_window_set_keep_above(win, spec.always_on_top);
  gtk_window_set_focus_on_map(win, spec.focused);
  if (spec.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(win))))
      gtk_widget_set_visual(GTK_WIDGET(win), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
  }
  if (spec.centered) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  } else if (spec.x || spec.y) {
    int ox = 0, oy = 0;
    if (GdkMonitor* mon = gdk_display_get_primary_monitor(gdk_display_get_default())) {
      GdkRectangle geo;
      gdk_monitor_get_geometry(mon, &geo);
      ox = geo.x;
      oy = geo.y;
    }
    gtk_window_move(win, ox + static_cast<int>(spec.x.value_or(0)), oy + static_cast<int>(spec.y.value_or(0)));
  }

  GObjectPtr<WebKitUserContentManager> owned_content(webkit_user_content_manager_new());  // the view holds its own
  WebKitUserContentManager* content = owned_content.get();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kPageHandlerName, nullptr);
  // The first web view's process serves the later ones too: one page process for
  // the app instead of one per window.
  WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->web_view();
  WebKitWebView* view = related
                            ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                           "user-content-manager", content, "settings", settings_.get(),
                                                           "is-controlled-by-automation", config_.automation, nullptr))
                            : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                                           "user-content-manager", content, "settings", settings_.get(),
                                                           "is-controlled-by-automation", config_.automation, nullptr));
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

  auto owned = std::make_unique<WebWindow>(*this, spec.label, win, view, configured);
  WebWindow* w = owned.get();
  windows_.emplace(spec.label, std::move(owned));
  if (configured) ++configured_alive_;

  connect_page_messages(content, w);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w);
  if (configured) g_signal_connect(win, "key-press-event", G_CALLBACK(on_key_press), w);
  if (!spec.closable) g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), nullptr);

  webkit_web_view_load_uri(view, page_url(spec.page).c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (spec.visible) {
    gtk_widget_show(GTK_WIDGET(win));
    if (spec.focused) gtk_window_present(win);
  } else {
    gtk_widget_realize(GTK_WIDGET(win));
  }
  return w;
}

std::optional<Monitor> GtkApp::primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* mon = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!mon) return std::nullopt;
  GdkRectangle geo;
  gdk_monitor_get_geometry(mon, &geo);
  int scale = gdk_monitor_get_scale_factor(mon);
  if (scale < 1) scale = 1;
  return Monitor{static_cast<uint32_t>(geo.width * scale), static_cast<uint32_t>(geo.height * scale),
                 static_cast<double>(scale), geo.x * scale, geo.y * scale};
}

void GtkApp::open_external(WebWindow& window, const std::string& url) {
  const OperationHandler* open = operations_.find("plugin:opener|open_url");
  if (!open) {
    g_log(kLogDomain, G_LOG_LEVEL_WARNING, "no opener to open %s", url.c_str());
    return;
  }
  (*open)(*this, Caller{window.label(), std::string(app_origin)}, json{{"url", url}}, [url](OperationResult r) {
    if (!r) g_log(kLogDomain, G_LOG_LEVEL_WARNING, "cannot open %s: %s", url.c_str(), r.error().c_str());
  });
}

WebKitWebView* GtkApp::automation_view() {
  for (auto& [label, w] : windows_)
    if (w->configured()) return w->web_view();
  return nullptr;
}

void GtkApp::on_window_destroyed(WebWindow* window) {
  auto it = windows_.find(window->label());
  if (it == windows_.end() || it->second.get() != window) return;
  bool configured = window->configured();
  // The web view may outlive its window for a moment; nothing may reach the
  // window object after this.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window->web_view()), window);
  g_signal_handlers_disconnect_by_data(window->web_view(), window);
  g_signal_handlers_disconnect_by_data(window->gtk_window(), window);
  windows_.erase(it);
  // Linux has no menu bar to quit from: once the windows of the configuration are
  // closed, the application ends, as it does when no window is left.
  if ((configured && --configured_alive_ == 0) || windows_.empty()) request_exit(0);
}

}  // namespace tessary::platform::gtk
