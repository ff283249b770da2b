#include "server/internal/systheme/portal_linux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "server/internal/sdbus/sdbus_linux.h"
#include "server/internal/sdbus/testbus_linux.h"

namespace kavrin::systheme {
namespace {

// The desktop portal's Settings interface on the test's private bus, with
// one value for the colour scheme; `readOne` false plays a portal from
// before ReadOne, whose Read wraps the value in a second variant.
class fakePortal {
 public:
  fakePortal(const std::string& address, uint32_t value, bool readOne) : value_(value) {
    auto bus = sdbus::Open(address);
    if (!bus) {
      ADD_FAILURE() << bus.error().message();
      return;
    }
    bus_ = std::move(*bus);
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_add_object_vtable(bus_.get(), &slot, portalPath, settingsInterface,
                                     readOne ? kWithReadOne : kReadOnly, this);
    EXPECT_GE(r, 0);
    slot_.reset(slot);
    EXPECT_GE(sd_bus_request_name(bus_.get(), portalName, 0), 0);
    loop_ = std::make_unique<sdbus::Loop>(bus_.get());
    EXPECT_TRUE(loop_->Start());
  }
  ~fakePortal() {
    if (loop_) loop_->Stop();
  }

  // Changes the value and announces it, as the portal does.
  void change(const char* ns, const char* key, uint32_t value) {
    if (std::string_view(key) == colorSchemeKey) value_ = value;
    std::string n = ns, k = key;
    loop_->Post([this, n, k, value] {
      EXPECT_GE(sd_bus_emit_signal(bus_.get(), portalPath, settingsInterface, "SettingChanged", "ssv",
                                   n.c_str(), k.c_str(), "u", value),
                0);
    });
  }
  void change(uint32_t value) { change(appearanceNamespace, colorSchemeKey, value); }

 private:
  static bool known(sd_bus_message* m, sd_bus_error* err) {
    const char* ns = nullptr;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "ss", &ns, &key) < 0) return false;
    if (std::string_view(ns) == appearanceNamespace && std::string_view(key) == colorSchemeKey) return true;
    sd_bus_error_set(err, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
    return false;
  }
  static int readOne(sd_bus_message* m, void* self, sd_bus_error* err) {
    if (!known(m, err)) return -ENOENT;
    return sd_bus_reply_method_return(m, "v", "u", static_cast<fakePortal*>(self)->value_.load());
  }
  static int read(sd_bus_message* m, void* self, sd_bus_error* err) {
    if (!known(m, err)) return -ENOENT;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    sdbus::Message owned(reply);
    if ((r = sd_bus_message_open_container(reply, 'v', "v")) < 0) return r;
    if ((r = sd_bus_message_append(reply, "v", "u", static_cast<fakePortal*>(self)->value_.load())) < 0)
      return r;
    if ((r = sd_bus_message_close_container(reply)) < 0) return r;
    return sd_bus_send(nullptr, reply, nullptr);
  }

  static constexpr sd_bus_vtable kWithReadOne[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_METHOD("ReadOne", "ss", "v", readOne, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Read", "ss", "v", read, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("SettingChanged", "ssv", 0), SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kReadOnly[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Read", "ss", "v", read, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("SettingChanged", "ssv", 0), SD_BUS_VTABLE_END};

  std::atomic<uint32_t> value_;
  sdbus::Bus bus_;
  sdbus::Slot slot_;
  std::unique_ptr<sdbus::Loop> loop_;
};

// What a detector's callback saw.
struct seenSchemes {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Scheme> got;

  std::function<void(Scheme)> callback() {
    return [this](Scheme s) {
      std::lock_guard lock(mu);
      got.push_back(s);
      cv.notify_all();
    };
  }
  // Waits for the portal's signals to arrive, not for time to pass: the
  // limit only ends a broken run.
  std::vector<Scheme> waitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() >= n; });
    return got;
  }
};

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  }
  sdbus::TestBus bus_;
};

TEST(ColorSchemeTest, Values) {
  EXPECT_EQ(fromColorScheme(0), SchemeLight);
  EXPECT_EQ(fromColorScheme(1), SchemeDark);
  EXPECT_EQ(fromColorScheme(2), SchemeLight);
  EXPECT_EQ(fromColorScheme(9), SchemeLight);
}

TEST_F(PortalTest, ReadsAndFollowsChanges) {
  fakePortal portal(bus_.address(), 1, true);
  auto d = newPortal(bus_.address());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->Scheme(), SchemeDark);
  seenSchemes seen;
  (*d)->Watch(seen.callback());
  portal.change(2);
  // The same value again and another key of the namespace call nothing:
  // the next change is the second callback.
  portal.change(2);
  portal.change(appearanceNamespace, "contrast", 1);
  portal.change("org.gnome.desktop.interface", colorSchemeKey, 1);
  portal.change(1);
  EXPECT_EQ(seen.waitFor(2), (std::vector<Scheme>{SchemeLight, SchemeDark}));
  EXPECT_EQ((*d)->Scheme(), SchemeDark);
  EXPECT_TRUE((*d)->Close());
}

TEST_F(PortalTest, WatchAfterCloseNeverFires) {
  fakePortal portal(bus_.address(), 2, true);
  auto d = newPortal(bus_.address());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->Scheme(), SchemeLight);
  EXPECT_TRUE((*d)->Close());
  EXPECT_TRUE((*d)->Close());
  bool called = false;
  (*d)->Watch([&](Scheme) { called = true; });
  portal.change(1);
  // The portal holds the new value (a fresh reader sees it); the closed
  // detector neither calls back nor changes.
  auto other = newPortal(bus_.address());
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->Scheme(), SchemeDark);
  EXPECT_FALSE(called);
  EXPECT_EQ((*d)->Scheme(), SchemeLight);
}

TEST_F(PortalTest, OlderPortalsRead) {
  fakePortal portal(bus_.address(), 1, false);
  auto d = newPortal(bus_.address());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->Scheme(), SchemeDark);
}

TEST_F(PortalTest, NoPortalIsAnError) {
  auto d = newPortal(bus_.address());
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
      << d.error().message();
}

TEST(PortalNoBusTest, NoBusIsAnError) { EXPECT_FALSE(newPortal("unix:path=/nonexistent/kavrin-no-bus")); }

}  // namespace
}  // namespace kavrin::systheme
