#include "server/internal/discovery/discovery.h"

#include <mutex>

#include "base/log.h"
#include "server/internal/discovery/bonjour/bonjour.h"
#include "server/internal/discovery/embedded/embedded.h"

namespace kavrin::discovery {

std::function<bool()> bonjourDetector = [] { return bonjour::Available(); };
std::function<std::unique_ptr<Discovery>()> bonjourConstructor = [] {
  return std::make_unique<bonjour::Backend>(bonjour::newNativeService());
};

namespace {

// What the daemon's hooks and the stand-in's timer share with the
// advertisement; they may outlive it by a moment.
struct standInState {
  std::mutex mu;
  std::function<std::unique_ptr<Discovery>()> newBuiltIn;
  base::Clock* clock = nullptr;
  bool advertising = false;            // guarded by mu
  std::string serverID;                // guarded by mu
  int port = 0;                        // guarded by mu
  base::TimerHandle timer;             // guarded by mu; pending while the daemon is gone
  std::unique_ptr<Discovery> builtIn;  // guarded by mu; serving while the daemon is gone

  void daemonGone() {
    std::lock_guard lock(mu);
    if (!advertising || timer || builtIn) return;
    timer = clock->AfterFunc(daemonGoneLimit, [this] { standIn(); });
  }

  // On the clock's timer thread: registering with the responder is quick.
  void standIn() {
    std::lock_guard lock(mu);
    timer.reset();
    if (!advertising || builtIn) return;
    auto b = newBuiltIn();
    if (auto r = b->Advertise(serverID, port); !r) {
      base::log::Warn("mDNS: the Avahi daemon is gone and the built-in responder could not stand in",
                      {{"error", r.error()}});
      return;
    }
    base::log::Info(
        "mDNS: the Avahi daemon is gone; the built-in responder announces the server until it is back");
    builtIn = std::move(b);
  }

  // Before the daemon registers again: the stand-in's records must be gone,
  // or the daemon would take them for another computer's.
  void daemonBack() {
    std::unique_ptr<Discovery> b;
    {
      std::lock_guard lock(mu);
      if (timer) timer->Stop();
      timer.reset();
      b = std::move(builtIn);
    }
    if (!b) return;
    b->Stop();
    base::log::Info("mDNS: the Avahi daemon is back; the built-in responder stopped");
  }
};

class standInDiscovery final : public Discovery {
 public:
  standInDiscovery(std::unique_ptr<Discovery> system, DaemonWatch& watch,
                   std::function<std::unique_ptr<Discovery>()> newBuiltIn, base::Clock& clock)
      : system_(std::move(system)), st_(std::make_shared<standInState>()) {
    st_->newBuiltIn = std::move(newBuiltIn);
    st_->clock = &clock;
    watch.WatchDaemon([st = st_](bool present) {
      if (present) {
        st->daemonBack();
      } else {
        st->daemonGone();
      }
    });
  }
  ~standInDiscovery() override { Stop(); }

  base::Result<void> Advertise(std::string_view serverID, int port) override {
    if (auto r = system_->Advertise(serverID, port); !r) return r;
    std::lock_guard lock(st_->mu);
    st_->advertising = true;
    st_->serverID = std::string(serverID);
    st_->port = port;
    return base::Ok();
  }

  void Stop() override {
    std::unique_ptr<Discovery> b;
    {
      std::lock_guard lock(st_->mu);
      st_->advertising = false;
      if (st_->timer) st_->timer->Stop();
      st_->timer.reset();
      b = std::move(st_->builtIn);
    }
    if (b) b->Stop();
    system_->Stop();
  }

 private:
  std::unique_ptr<Discovery> system_;
  std::shared_ptr<standInState> st_;
};

}  // namespace

std::unique_ptr<Discovery> withStandIn(std::unique_ptr<Discovery> system,
                                       std::function<std::unique_ptr<Discovery>()> newBuiltIn,
                                       base::Clock& clock) {
  auto* watch = dynamic_cast<DaemonWatch*>(system.get());
  if (!watch) return system;
  return std::make_unique<standInDiscovery>(std::move(system), *watch, std::move(newBuiltIn), clock);
}

std::unique_ptr<Discovery> NewWindowsDiscovery() {
  if (bonjourDetector()) {
    return withStandIn(bonjourConstructor(), [] { return std::make_unique<embedded::Backend>(); });
  }
  return std::make_unique<embedded::Backend>();
}

}  // namespace kavrin::discovery
