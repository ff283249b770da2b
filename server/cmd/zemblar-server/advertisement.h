// The hub's advertisement of each listening period, over the discovery
// package: the system's DNS-SD service when it is there, else the built-in
// mDNS responder.
#pragma once

#include <functional>
#include <memory>

#include "server/cmd/zemblar-server/seams.h"
#include "server/internal/discovery/discovery.h"

namespace kavrin {

// The setting that turns advertising off: KAVRIN_ADVERTISE=off. The program's
// own tests and runs on shared machines set it, since an advertisement is
// multicast to every host of the local network.
inline constexpr const char* kAdvertiseVariable = "KAVRIN_ADVERTISE";

// An Advertisement that hands its calls to a Discovery.
std::unique_ptr<Advertisement> wrapDiscovery(std::unique_ptr<discovery::Discovery> d);

// The hub's constructor of advertisements for the given value of
// KAVRIN_ADVERTISE (null when unset): empty for "off", so that none is made.
std::function<std::unique_ptr<Advertisement>()> advertisementMaker(const char* setting);

}  // namespace kavrin
