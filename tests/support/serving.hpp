#pragma once
// A server bound by server_common, served on a thread of its own until the object
// goes: for tests and benchmarks that run a service's handlers in-process.

#include "common/http.hpp"

#include <chrono>
#include <thread>

namespace tessary::test_support {

class Serving {
 public:
  explicit Serving(server_common::BoundServer bound) : bound_(std::move(bound)) {
    thread_ = std::thread([this] { bound_.server->listen_after_bind(); });
  }
  ~Serving() {
    // stop() does nothing before the accept loop runs.
    while (!bound_.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bound_.server->stop();
    thread_.join();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  int port() const { return bound_.port; }

 private:
  server_common::BoundServer bound_;
  std::thread thread_;
};

}  // namespace tessary::test_support
