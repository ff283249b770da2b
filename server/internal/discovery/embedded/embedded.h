// The built-in advertisement backend: an mDNS responder of our own on the
// interfaces that ifaces.h chooses. After registering it confirms, by a
// lookup of its own, that the instance answers queries (publishing it again
// when it does not), and registers again when the computer's addresses
// change, coalescing a burst of changes into one re-registration.
//
// Tasks per advertisement: the confirmation task and the network task, both
// ended and joined by Stop; the watcher has its own. The backend's lock is
// held across interface choice, registration and responder shutdown, never
// across a lookup, a wait or the joining of the tasks.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "server/internal/discovery/discovery.h"
#include "server/internal/discovery/embedded/ifaces.h"
#include "server/internal/discovery/embedded/responder.h"

namespace kavrin::discovery::embedded {

using namespace std::chrono_literals;

// Limit of one self-lookup.
inline constexpr base::Duration verifyTimeout = 2s;
// Waits before the first, second and third republish.
inline constexpr std::array<base::Duration, 3> confirmBackoff = {250ms, 1s, 3s};
// Quiet time after an address-change signal, and the retry interval of a
// re-registration that has to wait for the network.
inline constexpr base::Duration coalesceDelay = 1s;
// Unforced re-registration attempts after which the next one is forced.
inline constexpr int maxSettleRetries = 8;
// An advertisement that never answered is published again after this, then
// after twice as long each time, up to the maximum.
inline constexpr base::Duration reconfirmDelay = 60s;
inline constexpr base::Duration maxReconfirmDelay = 15min;
// A re-registration that failed is tried again after coalesceDelay, doubling
// up to this.
inline constexpr base::Duration maxRegisterRetryDelay = 60s;

// The backend's replaceable effects; the defaults do the real work.
struct Hooks {
  std::function<base::Result<std::vector<Interface>>()> netInterfaces = systemInterfaces;
  AddrsOf ifaceAddrs = systemAddrs;
  std::function<bool(const std::vector<Interface>&, const AddrsOf&)> canCarryMDNS =
      [](const std::vector<Interface>& i, const AddrsOf& a) { return embedded::canCarryMDNS(i, a); };
  std::function<base::Result<std::unique_ptr<netWatcher>>()> newNetWatcher = newPlatformWatcher;
  // One self-lookup; none: the real lookup over the chosen interfaces.
  std::function<bool(std::stop_token, base::Duration timeout, const std::string& instance, int port)>
      verifyAdvertised;
  // Registers the instance with a responder on exactly these interfaces;
  // none: the built-in responder.
  std::function<base::Result<std::unique_ptr<responder>>(const std::string& instance, int port,
                                                         const std::vector<Interface>&)>
      registerService;
  base::Clock* clock = &base::Clock::Real();
};

class Backend final : public Discovery {
 public:
  Backend() = default;
  explicit Backend(Hooks h) : hooks(std::move(h)) {}
  ~Backend() override;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  base::Result<void> Advertise(std::string_view serverID, int port) override;
  void Stop() override;

 private:
  enum class Outcome { kDone, kNotReady, kFailed };

  base::Result<std::vector<Interface>> selectInterfaces() const;
  base::Result<std::unique_ptr<responder>> registerOn(const std::vector<Interface>& ifaces);
  bool lookupSelf(std::stop_token st, base::Duration timeout, const std::string& instance, int port) const;

  void confirmAdvertisement(std::stop_token st);
  bool verifyOnce(const std::string& instance, int port, std::stop_token st);
  bool republish();
  void watchNetwork(base::Chan<Unit>* events, std::stop_token st, bool startArmed);
  Outcome reregister(bool force);

  const Hooks hooks;

  std::mutex mu;
  std::unique_ptr<responder> server;     // guarded by mu
  std::string instanceName;              // guarded by mu
  int port = 0;                          // guarded by mu
  bool advertising = false;              // guarded by mu
  std::string fingerprint;               // guarded by mu
  std::unique_ptr<netWatcher> watcher;   // guarded by mu
  std::optional<std::stop_source> stop;  // guarded by mu
  std::thread confirmTask, networkTask;  // guarded by mu; joined by Stop
  // Asks the network task to register again: a failed republish hands its
  // retry over this way. Its own lock.
  base::Chan<Unit> retry{1};
  // Stands in for the watcher's signals when there is no watcher.
  base::Chan<Unit> noEvents{1};
};

}  // namespace kavrin::discovery::embedded
