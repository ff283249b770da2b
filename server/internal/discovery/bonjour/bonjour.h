// The system's DNS-SD service as the advertisement's backend: the
// registration is handed to the service, which announces it and follows
// network changes itself, so this backend runs no tasks of its own.
//
// On Linux the service is the Avahi daemon, reached through its own client
// library, which waits for a daemon that is gone and registers again when it
// is back; on Windows it is Bonjour's dnssd.dll, loaded at run time on first
// use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "server/internal/discovery/discovery.h"

namespace kavrin::discovery::bonjour {

// One registration with the system's DNS-SD service.
class dnssdService {
 public:
  virtual ~dnssdService() = default;
  virtual base::Result<void> Register(std::string_view name, std::string_view serviceType, int port) = 0;
  // Drops the registration, if any; repeatable.
  virtual void Shutdown() = 0;
  // Where the service can tell: `hook(false)` when its daemon went away,
  // `hook(true)` when it is back, before the registration is made again.
  // Called on the service's own thread.
  virtual void watchDaemon(std::function<void(bool present)> hook) { (void)hook; }
};

// The real service, through the system's DNS-SD library.
std::unique_ptr<dnssdService> newNativeService();

// Whether the system's DNS-SD library loads (and, on Linux, whether the
// Avahi daemon behind it answers).
bool Available();

class Backend final : public Discovery, public DaemonWatch {
 public:
  explicit Backend(std::unique_ptr<dnssdService> service);
  ~Backend() override;

  base::Result<void> Advertise(std::string_view serverID, int port) override;
  void Stop() override;
  void WatchDaemon(std::function<void(bool present)> hook) override;

 private:
  std::mutex mu;
  std::unique_ptr<dnssdService> service;  // guarded by mu
  bool advertising = false;               // guarded by mu
};

}  // namespace kavrin::discovery::bonjour
