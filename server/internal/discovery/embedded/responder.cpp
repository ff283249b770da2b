#include "server/internal/discovery/embedded/responder.h"

namespace kavrin::discovery::embedded {

HostAddrs hostAddrsOf(const std::vector<Addr>& addrs) {
  HostAddrs h;
  for (const auto& a : addrs) {
    if (a.kind == Addr::Kind::Other || !a.ip.valid()) continue;
    if (a.ip.is4or4in6()) {
      h.v4.push_back(a.ip.ip4());
    } else {
      h.v6.push_back(a.ip.ip16());
    }
  }
  return h;
}

}  // namespace kavrin::discovery::embedded
