// The opener plugin: opens URLs within the capability sets' URL scope with the
// system's default handler, and shows a file selected in the file manager.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "platform/acl.hpp"
#include "platform/gtk/ref_ptr.hpp"
#include "platform/invoke.hpp"
#include "platform/plugins.hpp"
#include "platform/plugins/op_args.hpp"

namespace tessary::platform {
namespace {

struct Pending {
  Reply reply;
  std::string what;  // for the error text
};

std::string gerror_text(GError* error) { return error && error->message ? error->message : "unknown error"; }

// Launches the default handler of `uri` and answers when the launch is done.
void launch_default(const std::string& uri, Reply reply) {
  // Without a default display the context stays null and the launch goes ahead without one.
  gtk::GObjectPtr<GAppLaunchContext> context;
  if (GdkDisplay* display = gdk_display_get_default()) {
    context.reset(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)));
  }
  // The raw Pending belongs to the asynchronous call; the callback takes it back into a
  // unique_ptr, so it is freed on both the error and the success path.
  auto* pending = new Pending{std::move(reply), uri};
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), context.get(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        gtk::GErrorPtr error;
        if (!g_app_info_launch_default_for_uri_finish(result, error.out())) {
          // The text names the URI that was launched, which for a reveal fallback is the folder,
          // not the item.
          p->reply(std::unexpected("cannot open " + p->what + ": " + gerror_text(error.get())));
          return;
        }
        p->reply(nullptr);
      },
      pending);
}

void open_url(Application& app, const Caller&, const json& args, Reply reply) {
  auto url = op::text(args, "url");
  if (!url) return reply(std::unexpected(url.error()));
  // An absent or null "with" is accepted; any other value is refused before the URL scope is
  // checked.
  if (args.contains("with") && !args["with"].is_null()) {
    return reply(std::unexpected(std::string("opening with a named program is not supported")));
  }
  // The URL must fall inside the capability sets' scope before anything is launched.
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
  // An embedded NUL would cut the path short at c_str(), so stat and GFile would see a different
  // path.
  if (path->find('\0') != std::string::npos) return reply(std::unexpected(std::string(kPathNulText)));
  struct stat st;
  // The item must exist; the failing errno becomes the answer and nothing is shown.
  if (::stat(path->c_str(), &st) != 0) return reply(std::unexpected(system_error_text(errno)));

  gtk::GObjectPtr<GFile> file(g_file_new_for_path(path->c_str()));
  gtk::GCharPtr uri(g_file_get_uri(file.get()));
  gtk::GObjectPtr<GFile> parent(g_file_get_parent(file.get()));
  // The root folder has no parent, so the item's own URI stands in as the folder to open.
  gtk::GCharPtr parent_uri(parent ? g_file_get_uri(parent.get()) : g_strdup(uri.get()));

  struct Reveal {
    Reply reply;
    std::string folder_uri;
  };
  // The folder URI is copied into the Reveal, because parent_uri is freed when this function
  // returns while the D-Bus call is still pending.
  auto* pending = new Reveal{std::move(reply), parent_uri.get()};

  gtk::GErrorPtr error;
  // This session-bus lookup is synchronous; without a bus the folder is opened directly.
  gtk::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!bus) {
    // The unique_ptr frees the Reveal after its reply has been moved on to launch_default.
    std::unique_ptr<Reveal> p(pending);
    launch_default(p->folder_uri, std::move(p->reply));
    return;
  }
  // ShowItems takes a NULL-terminated array of URIs (^as) and a startup id, left empty here.
  const gchar* items[] = {uri.get(), nullptr};
  g_dbus_connection_call(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Reveal> p(static_cast<Reveal*>(data));
        gtk::GErrorPtr err;
        gtk::GVariantPtr answer(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, err.out()));
        // Any reply counts as success; an error, including the 5000 ms timeout or no file manager
        // service, falls back to opening the folder.
        if (answer) {
          p->reply(nullptr);
          return;
        }
        launch_default(p->folder_uri, std::move(p->reply));
      },
      pending);
}

}  // namespace

Plugin opener_plugin() {
  Plugin plugin;
  plugin.name = "opener";
  // Init has nothing to prepare and always succeeds.
  plugin.init = [](Application&) -> std::expected<void, std::string> { return {}; };
  plugin.operations = [](OperationTable& table) {
    table.add("plugin:opener|open_url", open_url);
    table.add("plugin:opener|reveal_item_in_dir", reveal_item_in_dir);
  };
  return plugin;
}

}  // namespace tessary::platform
