// The dialog plugin: message boxes (also the yes/no and ok/cancel questions) and
// the open and save file choosers, as GTK dialogs over the calling window. Each
// answers when the user does; the event loop runs on meanwhile.
#include <gtk/gtk.h>

#include <memory>

#include "platform/gtk/plugins/window_lookup.hpp"
#include "platform/gtk/ref_ptr.hpp"
#include "platform/plugins.hpp"
#include "platform/plugins/op_args.hpp"

namespace tessary::platform {
namespace {

// GTK's own translation of a stock button label, so the buttons follow the locale.
const char* gtk_text(const char* text) { return g_dgettext("gtk30", text); }

// The window a dialog belongs to: the caller's, when it is on screen.
GtkWindow* parent_for(Application& app, const Caller& caller) {
  GtkWindow* w = core::toplevel_of(app, caller.window_label);
  return w && gtk_widget_get_visible(GTK_WIDGET(w)) ? w : nullptr;
}

// Shows `dialog` and answers `reply` with `answer(dialog, response)` when the user
// responds; the dialog is destroyed afterwards.
void run_dialog(GtkWidget* dialog, Reply reply, std::function<OperationResult(GtkWidget*, int)> answer) {
  struct Pending {
    Reply reply;
    std::function<OperationResult(GtkWidget*, int)> answer;
  };
  auto* pending = new Pending{std::move(reply), std::move(answer)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        // Answer once: a second response (a stray key press) finds nothing to do.
        if (p->reply) {
          auto reply = std::move(p->reply);
          p->reply = nullptr;
          reply(p->answer(GTK_WIDGET(d), response));
        }
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      pending, +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

std::expected<GtkMessageType, std::string> message_type(const json& args) {
  auto kind = op::optional_text(args, "kind");
  if (!kind) return std::unexpected(kind.error());
  const std::string k = kind->value_or("info");
  if (k == "info") return GTK_MESSAGE_INFO;
  if (k == "warning") return GTK_MESSAGE_WARNING;
  if (k == "error") return GTK_MESSAGE_ERROR;
  return std::unexpected(op::bad_arg("kind", "\"info\", \"warning\" or \"error\""));
}

std::expected<GtkButtonsType, std::string> buttons_type(const json& args) {
  auto buttons = op::optional_text(args, "buttons");
  if (!buttons) return std::unexpected(buttons.error());
  const std::string b = buttons->value_or("ok");
  if (b == "ok") return GTK_BUTTONS_OK;
  if (b == "ok-cancel") return GTK_BUTTONS_OK_CANCEL;
  if (b == "yes-no") return GTK_BUTTONS_YES_NO;
  return std::unexpected(op::bad_arg("buttons", "\"ok\", \"ok-cancel\" or \"yes-no\""));
}

// True for Yes or OK; false for No, Cancel or a dialog closed without an answer.
void message(Application& app, const Caller& caller, const json& args, Reply reply) {
  auto text = op::text(args, "message");
  if (!text) return reply(std::unexpected(text.error()));
  auto title = op::optional_text(args, "title");
  if (!title) return reply(std::unexpected(title.error()));
  auto type = message_type(args);
  if (!type) return reply(std::unexpected(type.error()));
  auto buttons = buttons_type(args);
  if (!buttons) return reply(std::unexpected(buttons.error()));

  GtkWindow* parent = parent_for(app, caller);
  // "%s": the message is shown as text, never as a format or markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent, parent ? GTK_DIALOG_MODAL : GtkDialogFlags(0), *type, *buttons,
                                             "%s", text->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title->value_or(app.config().package.product_name).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  run_dialog(dialog, std::move(reply), [](GtkWidget*, int response) -> OperationResult {
    return response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
  });
}

void file_chooser(Application& app, const Caller& caller, const json& args, Reply reply, bool save) {
  auto title = op::optional_text(args, "title");
  if (!title) return reply(std::unexpected(title.error()));
  auto multiple = op::flag(args, "multiple", false);
  if (!multiple) return reply(std::unexpected(multiple.error()));
  auto directory = op::flag(args, "directory", false);
  if (!directory) return reply(std::unexpected(directory.error()));
  auto default_path = op::optional_text(args, "defaultPath");
  if (!default_path) return reply(std::unexpected(default_path.error()));

  const GtkFileChooserAction action = save         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWindow* parent = parent_for(app, caller);
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title->value_or("").c_str(), parent, action, gtk_text("_Cancel"), GTK_RESPONSE_CANCEL,
                                  gtk_text(save ? "_Save" : "_Open"), GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (parent) gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, !save && *multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (default_path->has_value() && !(*default_path)->empty()) {
    const std::string& p = **default_path;
    if (g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (save) {
      gtk::GCharPtr dir(g_path_get_dirname(p.c_str()));
      gtk::GCharPtr base(g_path_get_basename(p.c_str()));
      if (g_path_is_absolute(p.c_str())) gtk_file_chooser_set_current_folder(chooser, dir.get());
      gtk_file_chooser_set_current_name(chooser, base.get());
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }

  const bool many = !save && *multiple;
  run_dialog(dialog, std::move(reply), [many](GtkWidget* d, int response) -> OperationResult {
    if (response != GTK_RESPONSE_ACCEPT) return nullptr;
    GtkFileChooser* c = GTK_FILE_CHOOSER(d);
    if (many) {
      json paths = json::array();
      GSList* names = gtk_file_chooser_get_filenames(c);
      for (GSList* l = names; l; l = l->next) paths.push_back(gtk::GCharPtr(static_cast<char*>(l->data)).get());
      g_slist_free(names);  // the list itself; each name was owned and freed above
      return paths;
    }
    gtk::GCharPtr name(gtk_file_chooser_get_filename(c));
    if (!name) return nullptr;
    return json(name.get());
  });
}

}  // namespace

Plugin dialog_plugin() {
  Plugin plugin;
  plugin.name = "dialog";
  plugin.init = [](Application&) -> std::expected<void, std::string> { return {}; };
  plugin.operations = [](OperationTable& table) {
    table.add("plugin:dialog|message", message);
    table.add("plugin:dialog|open", [](Application& app, const Caller& caller, const json& args, Reply reply) {
      file_chooser(app, caller, args, std::move(reply), false);
    });
    table.add("plugin:dialog|save", [](Application& app, const Caller& caller, const json& args, Reply reply) {
      file_chooser(app, caller, args, std::move(reply), true);
    });
  };
  return plugin;
}

}  // namespace tessary::platform
