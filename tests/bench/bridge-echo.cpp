// The baseline of the bridge benchmark: a bare WebKitGTK window whose "tessary"
// script message handler answers at once, with the message itself, or with a
// prepared 32 MiB JSON text for the big request. It runs the same page script as
// the application measurement and prints its figures as one JSON line.
//   tessary-bench-bridge-echo <bridge-invoke-page.js> <big message> <rounds> <big rounds> <small message>...
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string big_reply;
std::string big_message;

void on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  gchar* text = jsc_value_to_string(value);
  JSCContext* ctx = jsc_value_get_context(value);
  JSCValue* answer =
      big_message == text ? jsc_value_new_string(ctx, big_reply.c_str()) : jsc_value_new_string(ctx, text);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(text);
}

void on_result(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("%s\n", text);
  std::fflush(stdout);
  g_free(text);
  gtk_main_quit();
}

// A script string literal of the text (JSON's string syntax is the script's).
std::string js_string(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s PAGE.js BIG ROUNDS BIG_ROUNDS SMALL...\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  std::ifstream in(argv[1]);
  std::stringstream page;
  page << in.rdbuf();
  big_message = argv[2];
  std::string smalls = "[";
  for (int i = 5; i < argc; ++i) smalls += (i > 5 ? ", " : "") + js_string(argv[i]);
  smalls += "]";
  // The JSON text of a 32 MiB string, as the application sends for a 32 MiB archive.
  big_reply = "\"\\\"" + std::string(32 * 1024 * 1024 - 2, 'x') + "\\\"\"";

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::tessary", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tessary", nullptr);
  g_signal_connect(manager, "script-message-received::result", G_CALLBACK(on_result), nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "result");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_widget_show_all(window);

  const std::string html =
      "<!doctype html><html><body><script>" + page.str() + "\ntessaryBridgeBench(" + smalls + ", " +
      js_string(argv[2]) + ", " + argv[3] + ", " + argv[4] +
      ").then((r) => window.webkit.messageHandlers.result.postMessage(JSON.stringify(r)),"
      " (e) => window.webkit.messageHandlers.result.postMessage(JSON.stringify({error: String(e)})));"
      "</script></body></html>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), "http://127.0.0.1/");
  gtk_main();
  return 0;
}
