// Baseline for the start-up benchmark: a bare GTK window with one WebKitGTK web
// view loading a small static page with a script. Prints "page loaded" on standard
// error once the page has loaded and run its script, then runs until killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1160, 760);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       std::fputs("page loaded\n", stderr);
                       std::fflush(stderr);
                     }
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><title>bare</title><p id=p>static page</p>"
                            "<script>document.getElementById('p').textContent = 'script ran';</script>",
                            "http://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
}
