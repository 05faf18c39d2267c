// The opener plugin: opens URLs within the capability sets' URL scope with the
// system's default handler, and shows a file selected in the file manager.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "platform/invoke.hpp"
#include "op_args.hpp"
#include "platform/acl.hpp"
#include "platform/plugins.hpp"

namespace tessary::platform {
namespace {

// Heap-held state for one asynchronous launch, created before the call starts and freed by its
// completion callback, which is the only place the reply is answered.
struct Pending {
  Reply reply;
  std::string what;  // for the error text
};

// GIO may report failure with no error or no message, so both cases fall back to a fixed text.
std::string gerror_text(GError* error) { return error && error->message ? error->message : "unknown error"; }

// Launches the default handler of `uri` and answers when the launch is done.
void launch_default(const std::string& uri, Reply reply) {
  // Without a default display the launch goes ahead with no launch context.
  GAppLaunchContext* context = nullptr;
  if (GdkDisplay* display = gdk_display_get_default()) {
    context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
  }
  // The state must outlive this function until the launch completes, so it lives on the heap and
  // its pointer rides in the callback's user data.
  auto* pending = new Pending{std::move(reply), uri};
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), context, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Taking ownership first frees the state on every return path of the callback.
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
          p->reply(std::unexpected("cannot open " + p->what + ": " + gerror_text(error)));
          if (error) g_error_free(error);
          return;
        }
        p->reply(nullptr);
      },
      pending);
  // Only this function's reference is dropped here; the callback never touches the context.
  if (context) g_object_unref(context);
}

void open_url(Application& app, const Caller&, const json& args, Reply reply) {
  auto url = op::text(args, "url");
  if (!url) return reply(std::unexpected(url.error()));
  // A non-null "with" is refused even for an allowed URL, and before the scope check.
  if (args.contains("with") && !args["with"].is_null()) {
    return reply(std::unexpected(std::string("opening with a named program is not supported")));
  }
  // The URL must fall within the URL scope of the configured capability sets; anything else is
  // refused with the URL named.
  if (!opener_url_allowed(app.config().capabilities, *url)) {
    return reply(std::unexpected("Not allowed to open url " + *url));
  }
  launch_default(*url, std::move(reply));
}

// Asks the desktop's file manager to show the item selected; without one, opens the
// folder that holds it.
void reveal_item_in_dir(Application&, const Caller&, const json& args, Reply reply) {
  auto path = op::text(args, "path");
  if (!path) return reply(std::unexpected(path.error()));
  // c_str() would cut the path at an embedded NUL and stat a different file, so such a path is
  // refused first.
  if (path->find('\0') != std::string::npos) return reply(std::unexpected(std::string(kPathNulText)));
  struct stat st;
  // The stat only confirms that the item exists; its result is not used further.
  if (::stat(path->c_str(), &st) != 0) return reply(std::unexpected(system_error_text(errno)));

  GFile* file = g_file_new_for_path(path->c_str());
  gchar* uri = g_file_get_uri(file);
  GFile* parent = g_file_get_parent(file);
  // The root has no parent, so its own URI stands in as the folder to open.
  gchar* parent_uri = parent ? g_file_get_uri(parent) : g_strdup(uri);
  if (parent) g_object_unref(parent);
  g_object_unref(file);

  struct Reveal {
    Reply reply;
    std::string folder_uri;
  };
  // The folder URI is copied into a std::string so the gchar buffer can be freed at once.
  auto* pending = new Reveal{std::move(reply), parent_uri};
  g_free(parent_uri);

  GError* error = nullptr;
  // With no session bus there is no file manager to ask, so the folder is opened directly.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    // The Reveal is freed once its reply has been moved into launch_default.
    std::unique_ptr<Reveal> p(pending);
    launch_default(p->folder_uri, std::move(p->reply));
    g_free(uri);
    return;
  }
  // A NULL-terminated array, as the "^as" format needs; the empty string fills the call's second
  // parameter.
  const gchar* items[] = {uri, nullptr};
  // The call gives up after 5000 ms, which then counts as a failure.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Any failure here, such as no file manager owning the name or a timeout, falls back to
        // opening the holding folder.
        std::unique_ptr<Reveal> p(static_cast<Reveal*>(data));
        GError* err = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
        if (answer) {
          g_variant_unref(answer);
          p->reply(nullptr);
          return;
        }
        g_clear_error(&err);
        launch_default(p->folder_uri, std::move(p->reply));
      },
      pending);
  // Both are released after the call has started: g_variant_new has copied the URI and the pending
  // call holds its own use of the connection.
  g_object_unref(bus);
  g_free(uri);
}

}  // namespace

// The plugin needs no setup; it only adds the two opener operations.
Plugin opener_plugin() {
  Plugin plugin;
  plugin.name = "opener";
  plugin.init = [](Application&) -> std::expected<void, std::string> { return {}; };
  plugin.operations = [](OperationTable& table) {
    table.add("plugin:opener|open_url", open_url);
    table.add("plugin:opener|reveal_item_in_dir", reveal_item_in_dir);
  };
  return plugin;
}

}  // namespace tessary::platform
