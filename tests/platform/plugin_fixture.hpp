#pragma once
// A stand-in application for running platform operations without the layer's
// windows: it records emitted events and runs the operations' replies on the
// test's own GLib main loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/application.hpp"
#include "platform/plugins.hpp"
#include "shell/capabilities.hpp"

namespace tessary::platform::testing {

class FakeApp final : public Application {
 public:
  FakeApp() {
    config_.bundle_id = "app.tessary.plugin-test";
    config_.package.product_name = "Doravel WORKLOFT";
    config_.package.version = "0.2.7";
    config_.capabilities = shell::compiled_capabilities();
  }
  struct Emitted {
    std::string event;
    json payload;
    std::optional<std::string> target;
  };
  std::vector<Emitted> emitted;
  AppConfig config_;

  const AppConfig& config() const override { return config_; }
  Window* find_window(std::string_view) override { return nullptr; }
  std::expected<Window*, std::string> create_window(const WindowSpec&) override {
    return std::unexpected(std::string("no windows here"));
  }
  std::optional<Monitor> primary_monitor() override { return std::nullopt; }
  void emit(std::string_view event, const json& payload, std::optional<std::string_view> target) override {
    emitted.push_back({std::string(event), payload, target ? std::optional<std::string>(*target) : std::nullopt});
  }
  void post_to_main(std::function<void()> fn) override { fn(); }
  int run(RunEventHandler) override { return 0; }
  void exit(int) override {}
  void run_in_background(std::function<void()> work, std::function<void()> done) override {
    work();
    if (done) done();
  }

 private:
};

// Every operation the layer's own code and the dialog and opener plugins offer.
inline OperationTable bridge_operations() {
  OperationTable table;
  register_core_operations(table);
  dialog_plugin().operations(table);
  opener_plugin().operations(table);
  return table;
}

inline bool have_display() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

// Calls `name` and spins the main loop until it answers; `while_waiting` runs on
// every turn of the loop (to answer a dialog, say). Fails the test after 20 s.
inline OperationResult call(FakeApp& app, std::string_view name, const json& args,
                            std::function<void()> while_waiting = {}, std::string window = "main") {
  static const OperationTable table = bridge_operations();
  const OperationHandler* row = table.find(name);
  if (!row) return std::unexpected("no row for " + std::string(name));
  std::optional<OperationResult> answer;
  (*row)(app, Caller{window, "tessary://localhost"}, args, [&](OperationResult r) { answer = std::move(r); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    if (while_waiting) while_waiting();
    g_usleep(1000);
  }
  if (!answer) {
    ADD_FAILURE() << name << " did not answer";
    return std::unexpected(std::string("timeout"));
  }
  return *answer;
}

}  // namespace tessary::platform::testing
