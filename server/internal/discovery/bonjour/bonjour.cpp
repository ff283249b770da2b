/*
 * Keeps a single registration behind a mutex and a flag, so the service gets Register only while
 * idle and Shutdown only after a Register that succeeded.
 */
#include "server/internal/discovery/bonjour/bonjour.h"

namespace kavrin::discovery::bonjour {

Backend::Backend(std::unique_ptr<dnssdService> s) : service(std::move(s)) {}

Backend::~Backend() { Stop(); }

base::Result<void> Backend::Advertise(std::string_view serverID, int port) {
  if (auto ok = checkAdvertiseArgs(serverID, port); !ok) return ok;
  std::lock_guard lock(mu);
  if (advertising) return base::Fail(std::string(kAlreadyStarted));
  // The flag is set only after this succeeds, so a failed registration leaves the backend idle and
  // Advertise can be tried again.
  if (auto r = service->Register(instanceNameFor(serverID), kServiceType, port); !r)
    return base::Fail(base::Wrap("dns-sd register", r.error()));
  advertising = true;
  return base::Ok();
}

void Backend::WatchDaemon(std::function<void(bool present)> hook) {
  std::lock_guard lock(mu);
  service->watchDaemon(std::move(hook));
}

void Backend::Stop() {
  std::lock_guard lock(mu);
  if (!advertising) return;
  service->Shutdown();
  advertising = false;
}

}  // namespace kavrin::discovery::bonjour
