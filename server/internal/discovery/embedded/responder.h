// The built-in mDNS responder: one service instance, answered on exactly
// the given interfaces, over UDP port 5353 shared with any other responder
// of this computer. Starting probes the names three times 250 ms apart and
// then announces twice a second apart, answering queries from then on;
// Shutdown says goodbye on every interface. And the lookup the backend uses
// to confirm that the instance answers.
#pragma once

#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "server/internal/discovery/embedded/answer.h"
#include "server/internal/discovery/embedded/ifaces.h"

namespace kavrin::discovery::embedded {

inline constexpr uint16_t kMDNSPort = 5353;
inline constexpr base::Duration kProbeInterval = std::chrono::milliseconds(250);
inline constexpr int kProbes = 3;
inline constexpr base::Duration kAnnounceInterval = std::chrono::seconds(1);
inline constexpr int kAnnouncements = 2;
// A lookup asks again this often until its time is up.
inline constexpr base::Duration kLookupRequery = std::chrono::milliseconds(500);

// A registration with the responder; Shutdown withdraws it (repeatable).
class responder {
 public:
  virtual ~responder() = default;
  virtual void Shutdown() = 0;
};

// HostAddrs of an interface's address list.
HostAddrs hostAddrsOf(const std::vector<Addr>& addrs);

// Starts answering for "<instanceLabel>._kavrin._udp.local." on the port.
base::Result<std::unique_ptr<responder>> startResponder(std::string_view instanceLabel, int port,
                                                        const std::vector<Interface>& ifaces,
                                                        const AddrsOf& addrsOf);

// Asks for the instance's SRV record on the interfaces until an answer with
// the port arrives (true), `timeout` passes or `stop` is requested (false).
bool lookupInstance(std::stop_token stop, base::Duration timeout, std::string_view instanceLabel, int port,
                    const std::vector<Interface>& ifaces);

}  // namespace kavrin::discovery::embedded
