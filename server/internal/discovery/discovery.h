// Announcing the device server on the local network by DNS-SD over
// multicast DNS, so that a phone finds this computer's address and the
// server's UDP port without typing them.
//
// Discovery is the contract both backends meet: the system's DNS-SD service
// (package bonjour) or the built-in responder (package embedded).
// NewWindowsDiscovery picks one for each advertisement; the hub makes a new
// one for every listening period. Implementations are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kavrin::discovery {

// The advertised service: "kavrin-<server_id>" of type "_kavrin._udp" with an
// empty TXT record.
inline constexpr std::string_view kServiceType = "_kavrin._udp";
inline constexpr std::string_view kDomain = "local.";
inline constexpr std::string_view kInstancePrefix = "kavrin-";

class Discovery {
 public:
  virtual ~Discovery() = default;
  // Starts announcing the server; fails when already announcing.
  virtual base::Result<void> Advertise(std::string_view serverID, int port) = 0;
  // Withdraws the announcement; harmless when there is none, and repeatable.
  virtual void Stop() = 0;
};

// The argument checks every backend makes first, without its lock.
inline base::Result<void> checkAdvertiseArgs(std::string_view serverID, int port) {
  if (serverID.empty()) return base::Fail("server_id cannot be empty");
  if (port < 1 || port > 65535) return base::Fail(base::Errorf("invalid port {}: must be 1-65535", port));
  return base::Ok();
}

inline std::string instanceNameFor(std::string_view serverID) {
  return std::string(kInstancePrefix) + std::string(serverID);
}

inline constexpr std::string_view kAlreadyStarted = "mDNS advertising already started";

// A system DNS-SD service that tells when its daemon goes away and comes
// back (asked for by type).
class DaemonWatch {
 public:
  virtual ~DaemonWatch() = default;
  // Set before Advertise; see dnssdService::watchDaemon.
  virtual void WatchDaemon(std::function<void(bool present)> hook) = 0;
};

// How long the system's daemon may be gone before the built-in responder
// announces the server in its place (until the daemon is back).
inline constexpr base::Duration daemonGoneLimit = std::chrono::seconds(15);

// `system`, with a stand-in from `newBuiltIn` while its daemon has been gone
// for daemonGoneLimit on `clock`; `system` itself when it cannot tell.
std::unique_ptr<Discovery> withStandIn(std::unique_ptr<Discovery> system,
                                       std::function<std::unique_ptr<Discovery>()> newBuiltIn,
                                       base::Clock& clock = base::Clock::Real());

// Replaceable for tests: whether the system's DNS-SD service can be used,
// and the constructor of its backend.
extern std::function<bool()> bonjourDetector;
extern std::function<std::unique_ptr<Discovery>()> bonjourConstructor;

// The system's DNS-SD service when it is there (with the built-in responder
// standing in while its daemon is gone for long), else the built-in
// responder; chosen once for the returned advertisement.
std::unique_ptr<Discovery> NewWindowsDiscovery();

}  // namespace kavrin::discovery
