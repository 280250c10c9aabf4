// MetricsListener: the server's small HTTP listener for Prometheus. It answers GET /metrics
// with the text that render returns at that moment, 404 for any other path, 405 for any other
// method, and closes each connection after its one answer.
//
// Bounded like every other listener of the server: at most max_connections at a time (a
// connection past that is closed at once), requests of at most max_request bytes (431 past
// that), and every connection closed once timeout has passed since it was accepted. One task
// serves every connection; it never blocks on a client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/errors/error.h"

namespace vexlo::server {

class MetricsListener {
 public:
  struct Limits {
    std::size_t max_connections = 16;
    std::size_t max_request = 8192;
    std::chrono::milliseconds timeout{5000};
  };
  using Render = std::function<std::string()>;

  // Listens on address ("HOST:PORT", an IPv4 address or a bracketed IPv6 one; port 0 picks a
  // free one) and starts the task.
  static Result<std::unique_ptr<MetricsListener>> Start(const std::string& address, Render render, Limits limits);
  static Result<std::unique_ptr<MetricsListener>> Start(const std::string& address, Render render) {
    return Start(address, std::move(render), Limits{});
  }
  // Ends the task and closes every connection.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  class Task;
  explicit MetricsListener(std::unique_ptr<Task> task, std::uint16_t port);
  std::unique_ptr<Task> task_;
  std::uint16_t port_;
};

}  // namespace vexlo::server
