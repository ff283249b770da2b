// Test helpers shared by the server's end-to-end tests: callbacks that record
// connections and disconnections, and a bounded wait for a condition.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/server/server.h"

namespace kavrin::server::testing {

// Only a guard against a hang in the waits below, which are for effects
// that follow at once, not for time limits.
inline constexpr base::Duration kEventHang = std::chrono::seconds(60);

// Records the connection callbacks and lets a test wait for them.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> connected, disconnected;

  EventCallbacks callbacks() {
    EventCallbacks e;
    e.OnDeviceConnected = [this](const std::string& id) {
      std::lock_guard l(mu);
      connected.push_back(id);
      cv.notify_all();
    };
    e.OnDeviceDisconnected = [this](const std::string& id) {
      std::lock_guard l(mu);
      disconnected.push_back(id);
      cv.notify_all();
    };
    return e;
  }
  bool waitDisconnected(size_t n, base::Duration limit = kEventHang) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return disconnected.size() >= n; });
  }
  size_t disconnectCount() {
    std::lock_guard l(mu);
    return disconnected.size();
  }
};

// Waits (on real time, bounded) until `pred` holds; for effects of other
// threads on the real network, not for time limits.
template <typename F>
bool eventually(F pred, base::Duration limit = kEventHang) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace kavrin::server::testing
