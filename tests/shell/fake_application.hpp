#pragma once
// An Application without a display: windows are records of what was asked of them.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/application.hpp"

namespace tessary::testing {

using platform::AppConfig;
using platform::Monitor;
using platform::WindowSpec;

class FakeWindow : public platform::Window {
 public:
  explicit FakeWindow(WindowSpec spec) : spec(std::move(spec)) {}
  const std::string& label() const override { return spec.label; }
  std::expected<bool, std::string> is_visible() const override {
    ++queries;
    if (visible_error) return std::unexpected(std::string("visibility unknown"));
    return visible;
  }
  std::expected<bool, std::string> is_focused() const override {
    ++queries;
    if (focused_error) return std::unexpected(std::string("focus unknown"));
    return focused;
  }
  std::expected<void, std::string> show() override { return record("show"); }
  std::expected<void, std::string> hide() override { return record("hide"); }
  std::expected<void, std::string> focus() override { return record("focus"); }
  std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override {
    return record(ignore ? "ignore-cursor" : "take-cursor");
  }

  WindowSpec spec;
  bool visible = false, focused = false, visible_error = false, focused_error = false;
  bool operations_fail = false;  // every operation answers an error (still recorded)
  mutable int queries = 0;
  std::vector<std::string> calls;

 private:
  std::expected<void, std::string> record(std::string what) {
    calls.push_back(std::move(what));
    if (operations_fail) return std::unexpected(std::string("window operation failed"));
    return {};
  }
};

class FakeApplication : public platform::Application {
 public:
  const AppConfig& config() const override { return config_; }
  platform::Window* find_window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second.get();
  }
  std::expected<platform::Window*, std::string> create_window(const WindowSpec& spec) override {
    created.push_back(spec.label);
    if (spec.label == fail_label) return std::unexpected("cannot build " + spec.label);
    auto& w = windows[spec.label] = std::make_unique<FakeWindow>(spec);
    w->operations_fail = new_windows_fail;
    return w.get();
  }
  std::optional<Monitor> primary_monitor() override { return monitor; }
  void emit(std::string_view, const platform::json&, std::optional<std::string_view>) override {}
  void post_to_main(std::function<void()> fn) override { fn(); }
  int run(platform::RunEventHandler) override { return 0; }
  void exit(int) override {}
  void run_in_background(std::function<void()> work, std::function<void()> done) override {
    work();
    if (done) done();
  }

  FakeWindow& add(const std::string& label) {
    auto& w = windows[label] = std::make_unique<FakeWindow>(WindowSpec{.label = label});
    return *w;
  }

  std::map<std::string, std::unique_ptr<FakeWindow>> windows;
  std::vector<std::string> created;
  std::string fail_label;
  bool new_windows_fail = false;  // windows it creates answer every operation with an error
  std::optional<Monitor> monitor;

 private:
  AppConfig config_;
};

}  // namespace tessary::testing
