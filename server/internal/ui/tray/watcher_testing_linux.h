// For tests (Linux): the desktop's StatusNotifierWatcher on a bus of the
// test's own, as a panel runs it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/sdbus/sdbus_linux.h"
#include "server/internal/ui/tray/sni_linux.h"

namespace kavrin::tray::testing {

// The desktop's StatusNotifierWatcher, as a panel runs it: it records the
// items that register, and says whether a host (the panel that draws the
// icons) is registered: one is unless `withHost` is false, as on a desktop
// that runs a watcher without any panel.
class fakeWatcher {
 public:
  explicit fakeWatcher(const std::string& address, bool withHost = true) : host_(withHost) {
    auto bus = sdbus::Open(address);
    if (!bus) {
      ADD_FAILURE() << bus.error().message();
      return;
    }
    bus_ = std::move(*bus);
    sd_bus_slot* slot = nullptr;
    EXPECT_GE(sd_bus_add_object_vtable(bus_.get(), &slot, watcherPath, watcherInterface, kVtable, this), 0);
    slot_.reset(slot);
    EXPECT_GE(sd_bus_request_name(bus_.get(), watcherName, 0), 0);
    loop_ = std::make_unique<sdbus::Loop>(bus_.get());
    EXPECT_TRUE(loop_->Start());
  }
  ~fakeWatcher() {
    if (loop_) loop_->Stop();
  }

  // A host registers or goes, with the watcher's signal.
  void setHost(bool present) {
    if (!loop_) return;
    std::mutex done;
    std::condition_variable cv;
    bool sent = false;
    loop_->Post([&] {
      host_ = present;
      EXPECT_GE(
          sd_bus_emit_signal(bus_.get(), watcherPath, watcherInterface,
                             present ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", ""),
          0);
      std::lock_guard lock(done);
      sent = true;
      cv.notify_all();
    });
    std::unique_lock lock(done);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return sent; });
  }

  // The first service that registered.
  std::string waitForItem() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !items_.empty(); });
    return items_.empty() ? std::string() : items_.front();
  }

 private:
  static int registerItem(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* service = nullptr;
    int r = sd_bus_message_read(m, "s", &service);
    if (r < 0) return r;
    auto* w = static_cast<fakeWatcher*>(self);
    {
      std::lock_guard lock(w->mu_);
      w->items_.push_back(service);
    }
    w->cv_.notify_all();
    return sd_bus_reply_method_return(m, "");
  }

  static int hostProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                          sd_bus_error*) {
    // Read on the loop's thread, where setHost changes it.
    return sd_bus_message_append(reply, "b", int(static_cast<fakeWatcher*>(self)->host_));
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", hostProperty, 0, 0),
      SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
      SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
      SD_BUS_SIGNAL("StatusNotifierHostUnregistered", "", 0),
      SD_BUS_VTABLE_END};

  sdbus::Bus bus_;
  sdbus::Slot slot_;
  std::unique_ptr<sdbus::Loop> loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;  // guarded by mu_
  bool host_;                       // the loop's thread only, once it runs
};

// A tray on its own thread, counting what its callbacks were asked.
}  // namespace kavrin::tray::testing
