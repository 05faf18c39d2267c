#pragma once
// A window of the Linux body: one GTK toplevel holding one WebKitGTK web view, both
// named by the window's label (the toplevel's role is the label too). Every method
// runs on the main thread. The app creates, finds and forgets them (window.cpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "platform/application.hpp"

namespace tessary::platform::gtk {

class GtkApp;

class WebWindow final : public Window {
 public:
  WebWindow(GtkApp& app, std::string label, GtkWindow* window, WebKitWebView* view, bool configured);
  const std::string& label() const override { return label_; }
  std::expected<bool, std::string> is_visible() const override;
  std::expected<bool, std::string> is_focused() const override;
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> focus() override;
  std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override;

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  GtkApp& app() const { return app_; }
  // Created from the configuration (not by a setup hook or command).
  bool configured() const { return configured_; }

 private:
  GtkApp& app_;
  std::string label_;
  GtkWindow* window_;    // owned by GTK as a toplevel; destroyed with the window
  WebKitWebView* view_;  // child of window_
  bool configured_;
};

}  // namespace tessary::platform::gtk
