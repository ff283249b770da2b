/*
 * Probes multicast readiness on Linux by joining the mDNS group, by interface index, on a
 * throwaway socket; closing it drops the membership, so no probe leaves one behind.
 */
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/internal/discovery/embedded/ifaces.h"

namespace kavrin::discovery::embedded {

bool joinMDNSGroup(const Interface& iface) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ip_mreqn req{};
  req.imr_multiaddr.s_addr = htonl(0xE00000FB);  // 224.0.0.251
  req.imr_ifindex = iface.Index;
  bool ok = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0;
  ::close(fd);
  return ok;
}

}  // namespace kavrin::discovery::embedded
