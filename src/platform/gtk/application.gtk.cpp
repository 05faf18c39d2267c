#include "application.gtk.hpp"

#include <gdk/gdkx.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <tessary/settings.hpp>

#include "page_protocol.hpp"
#include "platform/plugins.hpp"

namespace tessary::platform::gtk {

namespace {

constexpr const char* kHandlerName = "tessary";
constexpr const char* kLogDomain = "tessary";

std::thread::id g_main_thread;

using AppInfoPtr = ref_ptr<WebKitApplicationInfo, webkit_application_info_ref, webkit_application_info_unref>;

// Runs a closure on the main loop; owns it until then.
void post_closure(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Works for the layer's JSON and the bridge's ordered JSON alike, so a command's
// object keeps the member order its body wrote.
template <typename Json>
std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  (void)app;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  AssetResponse r;
  if (origin_of(uri ? uri : "") != app_origin) {
    r = AssetResponse{404, "text/plain", "Not Found", std::nullopt};
  } else {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    GCharPtr path(g_uri_unescape_string(raw_path ? raw_path : "", nullptr));
    r = path ? serve_asset(path.get(), app->config().csp.to_string())
             : AssetResponse{404, "text/plain", "Not Found", std::nullopt};
  }
  auto* heap = new std::string(std::move(r.body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), r.status, r.status == 200 ? "OK" : "Not Found");
  // The header set replaces every header of the response, the content type included.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
  if (r.content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", r.content_security_policy->c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<WebWindow*>(data);
  window->app().on_page_message(*window, value, reply);
  return TRUE;
}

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

// WebGPU is a preview feature of WebKitGTK (2.50): turned on where this WebKitGTK
// offers it, so the page's WebGPU test answers for the machine it runs on.
void enable_webgpu(WebKitSettings* web_settings) {
  ref_ptr<WebKitFeatureList, webkit_feature_list_ref, webkit_feature_list_unref> features(
      webkit_settings_get_all_features());
  for (gsize i = 0; features && i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "WebGPU") == 0)
      webkit_settings_set_feature_enabled(web_settings, feature, TRUE);
  }
}

// Test builds only: the loopback services of the tests serve HTTPS with a test
// certificate, which the web views accept for the loopback hosts when
// TESSARY_TEST_TLS_CERT names it; and TESSARY_TEST_USER_AGENT makes the page
// see another user agent (a phone's). Any other build reads neither.
void apply_test_user_agent(WebKitSettings* web_settings) {
  if constexpr (settings::test_seams) {
    if (const char* agent = std::getenv("TESSARY_TEST_USER_AGENT"); agent && *agent) {
      webkit_settings_set_user_agent(web_settings, agent);
    }
  } else {
    (void)web_settings;
  }
}

void apply_test_certificate(WebKitWebContext* ctx) {
  if constexpr (settings::test_seams) {
    if (const char* path = std::getenv("TESSARY_TEST_TLS_CERT"); path && *path) {
      GError* raw = nullptr;
      GObjectPtr<GTlsCertificate> cert(g_tls_certificate_new_from_file(path, &raw));
      if (cert) {
        for (const char* host : {"127.0.0.1", "localhost"}) {
          webkit_web_context_allow_tls_certificate_for_host(ctx, cert.get(), host);
        }
      } else {
        GErrorPtr err(raw);
        g_log(kLogDomain, G_LOG_LEVEL_WARNING, "test certificate not loaded: %s", error_text(err.get()).c_str());
      }
    }
  } else {
    (void)ctx;
  }
}

// A web view settings object as every window of the app has it.
GObjectPtr<WebKitSettings> new_web_settings() {
  GObjectPtr<WebKitSettings> web_settings(webkit_settings_new());
  g_object_set(web_settings.get(), "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, nullptr);
  apply_test_user_agent(web_settings.get());
  enable_webgpu(web_settings.get());
  return web_settings;
}

guint32 server_time(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
  return GDK_CURRENT_TIME;
}

}  // namespace

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// The page's pending promise. Answers exactly once, on the main thread; a reply
// dropped without an answer still settles the promise, with an error.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(ReplyPtr::ref(reply)), context_(GObjectPtr<JSCContext>::ref(context)) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  ~PageReply() {
    if (!done_) webkit_script_message_reply_return_error_message(reply_.get(), "the operation ended without an answer");
  }
  void answer(const std::unexpected<std::string>& error) { answer(InvokeResult(error)); }
  // An InvokeResult or an OperationResult.
  template <typename Result>
  void answer(const Result& result) {
    if (done_) return;
    done_ = true;
    if (result) {
      auto text = to_json_text(*result);
      GObjectPtr<JSCValue> value(jsc_value_new_string(context_.get(), text.c_str()));
      webkit_script_message_reply_return_value(reply_.get(), value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply_.get(), result.error().c_str());
    }
  }

 private:
  using ReplyPtr =
      ref_ptr<WebKitScriptMessageReply, webkit_script_message_reply_ref, webkit_script_message_reply_unref>;
  ReplyPtr reply_;
  GObjectPtr<JSCContext> context_;
  bool done_ = false;
};

namespace {

// An operation's Reply: may be called from any thread; the answer reaches the page
// on the main thread.
Reply make_reply(std::shared_ptr<PageReply> page) {
  return [page = std::move(page)](OperationResult result) mutable {
    if (!page) return;  // answered already
    if (on_main_thread()) {
      page->answer(result);
    } else {
      // The last reference must go on the main thread too: hand ours over.
      post_closure([page = std::move(page), result = std::move(result)] { page->answer(result); });
    }
  };
}

}  // namespace

// ---------------------------------------------------------------- WebWindow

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

void WebWindow::settings_at_first_show(WebKitSettings* settings) {
  settings_at_first_show_ = GObjectPtr<WebKitSettings>::ref(settings);
}

void WebWindow::before_show() {
  if (!settings_at_first_show_) return;
  webkit_web_view_set_settings(view_, settings_at_first_show_.get());
  settings_at_first_show_ = {};
}

std::expected<void, std::string> WebWindow::show() {
  before_show();
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present_with_time(window_, server_time(window_));
  return {};
}

std::expected<void, std::string> WebWindow::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

std::expected<void, std::string> WebWindow::focus() {
  before_show();  // presenting shows a hidden window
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

// ---------------------------------------------------------------- GtkApp

namespace {

// One piece of run_in_background's work, owned by the worker pool until it runs.
struct BackgroundTask {
  std::function<void()> work, done;
};

void run_background_task(gpointer data, gpointer) {
  std::unique_ptr<BackgroundTask> task(static_cast<BackgroundTask*>(data));
  try {
    task->work();
  } catch (const std::exception& e) {
    g_log(kLogDomain, G_LOG_LEVEL_WARNING, "background work failed: %s", e.what());
  }
  // Moved out, so whatever `done` holds is released on the main thread.
  if (task->done) post_closure(std::move(task->done));
}

}  // namespace

GtkApp::GtkApp(AppConfig config, BuildParts parts) : config_(std::move(config)), parts_(std::move(parts)) {}

GtkApp::~GtkApp() {
  if (pool_) g_thread_pool_free(pool_, FALSE, FALSE);
}

std::expected<void, std::string> GtkApp::init() {
  g_main_thread = std::this_thread::get_id();
  csp_ = config_.csp.to_string();

  if (!config_.icon_png.empty()) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    GError* raw = nullptr;
    if (gdk_pixbuf_loader_write(loader.get(), config_.icon_png.data(), config_.icon_png.size(), &raw) &&
        gdk_pixbuf_loader_close(loader.get(), &raw)) {
      gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader.get()));
    } else {
      GErrorPtr err(raw);
      g_log(kLogDomain, G_LOG_LEVEL_WARNING, "application icon not loaded: %s", error_text(err.get()).c_str());
    }
  }

  // Site data (local storage) lives in the application's data folder.
  auto data_dir = app_data_dir(config_.bundle_id) + "/webkit";
  auto cache_dir = app_cache_dir(config_.bundle_id) + "/webkit";
  GObjectPtr<WebKitWebsiteDataManager> data(
      WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                               data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr)));
  web_context_ = GObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data.get()));
  WebKitWebContext* ctx = web_context_.get();
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(ctx, std::string(app_scheme).c_str(), serve_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());

  if (config_.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* app = static_cast<GtkApp*>(data);
                       AppInfoPtr owned_info(webkit_application_info_new());
                       WebKitApplicationInfo* info = owned_info.get();
                       webkit_application_info_set_name(info, app->config().package.product_name.c_str());
                       // "major.minor.micro" of the configuration's version.
                       unsigned major = 0;
                       unsigned minor = 0;
                       unsigned micro = 0;
                       std::sscanf(app->config().package.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
                       webkit_application_info_set_version(info, static_cast<guint64>(major),
                                                           static_cast<guint64>(minor), static_cast<guint64>(micro));
                       webkit_automation_session_set_application_info(session, info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          return static_cast<GtkApp*>(d)->automation_view();
                                        }),
                                        app);
                     }),
                     this);
  }

  apply_test_certificate(ctx);
  settings_ = new_web_settings();
  // GPU compositing gives each web view a compositor of its own (a GL context, its
  // buffers and threads) in the shared web process, about 10 MiB with a software
  // GL. A window created hidden (the auxiliary windows, shown only while the agent
  // works) draws nothing until shown, so its view takes on compositing then.
  hidden_settings_ = new_web_settings();
  webkit_settings_set_hardware_acceleration_policy(hidden_settings_.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // Slow work leaves the main thread here, a worker per piece in flight (threads
  // are reused), so that a shell command without a time limit never holds the
  // windows, a download or another plugin's work.
  GError* raw = nullptr;
  pool_ = g_thread_pool_new(run_background_task, nullptr, -1, FALSE, &raw);
  if (!pool_) {
    GErrorPtr err(raw);
    return std::unexpected("cannot start the worker threads: " + error_text(err.get()));
  }

  acl_ = std::make_unique<AccessControl>(config_.capabilities);
  register_core_operations(operations_);
  for (auto& plugin : parts_.plugins) {
    if (plugin.operations) plugin.operations(operations_);
  }
  for (auto& plugin : parts_.plugins) {
    if (!plugin.init) continue;
    if (auto r = plugin.init(*this); !r) return std::unexpected(r.error());
  }
  return {};
}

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
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  // The first web view's process serves the later ones too: one page process for
  // the app instead of one per window.
  WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->web_view();
  WebKitSettings* view_settings = spec.visible ? settings_.get() : hidden_settings_.get();
  WebKitWebView* view = related
                            ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                           "user-content-manager", content, "settings", view_settings,
                                                           "is-controlled-by-automation", config_.automation, nullptr))
                            : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                                           "user-content-manager", content, "settings", view_settings,
                                                           "is-controlled-by-automation", config_.automation, nullptr));
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

  auto owned = std::make_unique<WebWindow>(*this, spec.label, win, view, configured);
  WebWindow* w = owned.get();
  if (!spec.visible) w->settings_at_first_show(settings_.get());
  windows_.emplace(spec.label, std::move(owned));
  if (configured) ++configured_alive_;

  g_signal_connect(content, "script-message-with-reply-received::tessary", G_CALLBACK(on_script_message), w);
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

void GtkApp::emit(std::string_view event, const json& payload, std::optional<std::string_view> target) {
  std::string script = "window.__tessaryEvent && window.__tessaryEvent(" +
                       to_json_text(json{{"event", event}, {"payload", payload}}) + ")";
  std::optional<std::string> label;
  if (target) label = std::string(*target);
  auto deliver = [this, script = std::move(script), label = std::move(label)] {
    for (auto& [l, w] : windows_) {
      if (label && l != *label) continue;
      webkit_web_view_evaluate_javascript(w->web_view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  };
  if (on_main_thread())
    deliver();
  else
    post_closure(std::move(deliver));
}

void GtkApp::post_to_main(std::function<void()> fn) { post_closure(std::move(fn)); }

void GtkApp::on_page_message(WebWindow& window, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  auto reply = std::make_shared<PageReply>(raw_reply, jsc_value_get_context(value));
  // Only the app's own pages, in the app's own windows, reach native code.
  const char* uri = webkit_web_view_get_uri(window.web_view());
  Caller caller{window.label(), origin_of(uri ? uri : "")};
  if (!jsc_value_is_string(value)) {
    reply->answer(std::unexpected(std::string("invalid message: expected a JSON text")));
    return;
  }
  GCharPtr text(jsc_value_to_string(value));
  auto message = parse_page_message(text ? text.get() : "");
  if (!message) {
    reply->answer(std::unexpected(message.error()));
    return;
  }
  if (caller.origin != app_origin) {
    reply->answer(std::unexpected("Command " + message->cmd + " not allowed from origin " + caller.origin));
    return;
  }

  if (message->cmd.starts_with("plugin:")) {
    if (auto granted = acl_->check(message->cmd, caller); !granted) {
      reply->answer(std::unexpected(granted.error()));
      return;
    }
    const OperationHandler* row = operations_.find(message->cmd);
    if (!row) {
      reply->answer(std::unexpected(command_not_found(message->cmd)));
      return;
    }
    const InvokeJson* args = std::get_if<InvokeJson>(&message->payload);
    const json operation_args = args ? json(*args) : json::object();
    try {
      (*row)(*this, caller, operation_args, make_reply(reply));
    } catch (const std::exception& e) {
      reply->answer(std::unexpected(std::string(e.what())));
    }
    return;
  }

  if (!parts_.handler) {
    reply->answer(std::unexpected(command_not_found(message->cmd)));
    return;
  }
  commands_.push_back(PendingCommand{std::move(message->cmd), std::move(message->payload), std::move(reply)});
  run_next_command();
}

// Command bodies run off the main thread, one at a time and in the order the pages
// made the calls: a later save of an archive or write of a file always lands after
// an earlier one, and a read after a write sees it. The answer (and the last
// reference to the page's reply) comes back on the main thread.
void GtkApp::run_next_command() {
  if (command_running_ || commands_.empty()) return;
  command_running_ = true;
  struct Call {
    std::string name;
    Payload payload;
    InvokeResult result;
  };
  auto call = std::make_shared<Call>(std::move(commands_.front().name), std::move(commands_.front().payload));
  auto reply = std::move(commands_.front().reply);
  commands_.pop_front();
  run_in_background(
      [this, call] {
        try {
          auto answer = parts_.handler(call->name, call->payload);
          call->result = answer ? std::move(*answer) : std::unexpected(command_not_found(call->name));
        } catch (const std::exception& e) {
          call->result = std::unexpected(std::string(e.what()));
        }
      },
      [this, call, reply = std::move(reply)] {
        reply->answer(call->result);
        command_running_ = false;
        run_next_command();
      });
}

void GtkApp::run_in_background(std::function<void()> work, std::function<void()> done) {
  GError* raw = nullptr;
  // A failure to start a thread still leaves the task queued for a running worker.
  if (!g_thread_pool_push(pool_, new BackgroundTask{std::move(work), std::move(done)}, &raw)) {
    GErrorPtr err(raw);
    g_log(kLogDomain, G_LOG_LEVEL_WARNING, "no new worker thread: %s", error_text(err.get()).c_str());
  }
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

void GtkApp::on_ready() {
  for (const auto& spec : config_.windows) {
    if (!spec.create_at_start) continue;
    if (auto w = create_window_impl(spec, true); !w) {
      std::fprintf(stderr, "Failed to setup app: %s\n", w.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  if (parts_.setup) {
    if (auto r = parts_.setup(*this); !r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  if (run_handler_) run_handler_(*this, RunEvent::Ready);
}

int GtkApp::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  post_closure([this] { on_ready(); });
  running_ = true;
  if (!exit_requested_) gtk_main();
  running_ = false;
  if (run_handler_) run_handler_(*this, RunEvent::Exit);
  return exit_code_;
}

void GtkApp::request_exit(int code) {
  if (exit_requested_) return;
  exit_requested_ = true;
  exit_code_ = code;
  if (run_handler_) run_handler_(*this, RunEvent::ExitRequested);
  if (running_) gtk_main_quit();
}

void GtkApp::exit(int code) {
  if (on_main_thread())
    request_exit(code);
  else
    post_closure([this, code] { request_exit(code); });
}

}  // namespace tessary::platform::gtk
