#include <cstring>

#include "base/log.h"
#include "server/internal/sdbus/sdbus_linux.h"
#include "server/internal/systheme/portal_linux.h"

namespace kavrin::systheme {

namespace {

// A portal that D-Bus has to start first may take a moment; one that hangs
// must not hold up the program's start.
constexpr uint64_t kReadTimeoutUsec = 3'000'000;

// Reads a "u" that may sit inside one or two variants (older portals' Read
// wraps the value twice).
int readScheme(sd_bus_message* m, Scheme& out) {
  for (int depth = 0; depth < 3; ++depth) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    if (type == SD_BUS_TYPE_UINT32) {
      uint32_t v = 0;
      if ((r = sd_bus_message_read_basic(m, SD_BUS_TYPE_UINT32, &v)) < 0) return r;
      out = fromColorScheme(v);
      return 0;
    }
    if (type != SD_BUS_TYPE_VARIANT) return -EBADMSG;
    if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents)) < 0) return r;
  }
  return -EBADMSG;
}

base::Result<Scheme> readOnce(sd_bus* bus) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, portalName, portalPath, settingsInterface, "ReadOne", &err, &reply, "ss",
                             appearanceNamespace, colorSchemeKey);
  if (r < 0 && sd_bus_error_has_name(&err, SD_BUS_ERROR_UNKNOWN_METHOD)) {
    // Portals before ReadOne have only Read.
    sd_bus_error_free(&err);
    r = sd_bus_call_method(bus, portalName, portalPath, settingsInterface, "Read", &err, &reply, "ss",
                           appearanceNamespace, colorSchemeKey);
  }
  if (r < 0) {
    base::Error e = sdbus::Fail("read the portal's color-scheme", r, &err);
    sd_bus_error_free(&err);
    return base::Fail(e);
  }
  sdbus::Message owned(reply);
  Scheme s = SchemeUnknown;
  if ((r = readScheme(reply, s)) < 0) return base::Fail(sdbus::Fail("read the portal's color-scheme", r));
  return s;
}

class portalDetector final : public Detector {
 public:
  portalDetector(sdbus::Bus bus, systheme::Scheme initial) : bus_(std::move(bus)), state_(initial) {}
  ~portalDetector() override { (void)Close(); }

  base::Result<void> start() {
    // Subscribed before the first read, so that no change falls between.
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_match_signal(bus_.get(), &slot, nullptr, portalPath, settingsInterface, "SettingChanged",
                                &portalDetector::onSignal, this);
    if (r < 0) return base::Fail(sdbus::Fail("watch the portal's settings", r));
    match_.reset(slot);
    sd_bus_set_method_call_timeout(bus_.get(), kReadTimeoutUsec);
    auto s = readOnce(bus_.get());
    if (!s) return base::Fail(s.error());
    state_.initial(*s);
    loop_ = std::make_unique<sdbus::Loop>(bus_.get(), [](const base::Error& e) {
      base::log::Debug("colour scheme: portal watch ended", {{"error", e}});
    });
    return loop_->Start();
  }

  base::Result<void> Close() override {
    if (!state_.close()) return base::Ok();
    if (loop_) loop_->Stop();
    match_.reset();
    bus_.reset();
    return base::Ok();
  }
  systheme::Scheme Scheme() override { return state_.get(); }
  void Watch(std::function<void(systheme::Scheme)> onChange) override { state_.watch(std::move(onChange)); }

 private:
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<portalDetector*>(userdata);
    const char* ns = nullptr;
    const char* key = nullptr;
    if (sd_bus_message_read(m, "ss", &ns, &key) < 0) return 0;
    if (std::strcmp(ns, appearanceNamespace) != 0 || std::strcmp(key, colorSchemeKey) != 0) return 0;
    systheme::Scheme s = SchemeUnknown;
    if (readScheme(m, s) < 0) return 0;
    self->state_.set(s);
    return 0;
  }

  sdbus::Bus bus_;
  sdbus::Slot match_;
  watched state_;
  std::unique_ptr<sdbus::Loop> loop_;
};

}  // namespace

Scheme fromColorScheme(uint32_t value) { return value == 1 ? SchemeDark : SchemeLight; }

base::Result<std::unique_ptr<Detector>> newPortal(const std::string& address) {
  auto bus = sdbus::Open(address);
  if (!bus) return base::Fail(bus.error());
  auto d = std::make_unique<portalDetector>(std::move(*bus), SchemeUnknown);
  if (auto r = d->start(); !r) return base::Fail(r.error());
  return std::unique_ptr<Detector>(std::move(d));
}

std::unique_ptr<Detector> New() {
  auto d = newPortal("");
  if (!d) {
    base::log::Debug("system colour scheme unavailable", {{"error", d.error()}});
    return newNoop();
  }
  return std::move(*d);
}

}  // namespace kavrin::systheme
