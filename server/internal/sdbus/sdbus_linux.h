// Package sdbus: the little the program's D-Bus services (the tray and the
// desktop colour scheme) share over sd-bus: a connection of their own to the
// session bus, and a thread that dispatches it until told to stop.
//
// An sd_bus connection is not safe for concurrent use: once its Loop runs,
// only the loop's thread touches it (other threads hand work over with
// Post); before Start and after Stop the owner may use it directly.
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace kavrin::sdbus {

struct busUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, busUnref>;

struct slotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Slot = std::unique_ptr<sd_bus_slot, slotUnref>;

struct messageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, messageUnref>;

// A connection of its own: to the bus at `address`, or to the user's
// session bus when it is empty.
base::Result<Bus> Open(const std::string& address);

// "what: text" for a failed call, with the bus error's name and message
// when there is one, else the errno text of `r`.
base::Error Fail(std::string_view what, int r, const sd_bus_error* e = nullptr);

// Dispatches a connection on a thread of its own.
class Loop {
 public:
  // `onEnd` runs on the loop's thread when the connection fails (not on Stop).
  explicit Loop(sd_bus* bus, std::function<void(const base::Error&)> onEnd = nullptr);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  base::Result<void> Start();
  // Ends the thread and waits for it; work posted and not yet run is dropped.
  // A second call does nothing. Not from the loop's own thread.
  void Stop();
  // Runs `fn` on the loop's thread, soon.
  void Post(std::function<void()> fn);
  bool OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();
  void wake();

  sd_bus* bus_;
  std::function<void(const base::Error&)> onEnd_;
  int wakeFd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;  // guarded by mu_
  bool stop_ = false;                          // guarded by mu_
};

}  // namespace kavrin::sdbus
