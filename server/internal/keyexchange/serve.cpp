#include "server/internal/keyexchange/serve.h"

#include <algorithm>
#include <vector>

#include "base/log.h"

namespace kavrin::keyexchange {

namespace {

constexpr size_t kTokenHelloExtra = 3 + HelloTokenSize;  // bytes beyond the identity
constexpr size_t kAuthExtra = 3 + AuthPayloadSize;

}  // namespace

PriorityTest kexPriority(const HelloTokens& tokens, const AddressVouch& vouch) {
  return [&tokens, &vouch](base::ByteView packet, const base::NetAddr& from) {
    if (packet.size() <= 2 || packet.size() < packet[2]) return false;
    size_t rest = packet.size() - packet[2];
    if (rest == kTokenHelloExtra) return tokens.Known(packet.subspan(3 + packet[2], HelloTokenSize));
    if (rest == kAuthExtra) return vouch.Vouched(from);
    return false;
  };
}

std::string sourceKey(const base::NetAddr& addr) {
  // NetAddr's text always carries a port, so its host part is the IP text.
  if (addr.valid()) return addr.IPString();
  return addr.String();
}

void handleKeyExchange(base::PacketConn& conn, Handler& handler, RateLimiter& perSource,
                       AggregateLimiter& ceiling, const PriorityTest& priority) {
  std::vector<uint8_t> buf(kexReadBufferSize);
  for (;;) {
    base::NetAddr from;
    auto got = conn.ReadFrom(buf, from);
    if (!got) return;
    base::ByteView packet(buf.data(), std::min(*got, buf.size()));
    if (!perSource.Allow(sourceKey(from))) {
      base::log::Debug("key exchange rate limited", {{"addr", from.String()}});
      continue;
    }
    // The priority lane neither consults nor draws from the ceiling.
    if (!priority(packet, from) && !ceiling.Allow()) {
      base::log::Debug("key exchange over aggregate ceiling", {{"addr", from.String()}});
      continue;
    }
    auto reply = handler.HandleRequest(packet, from);
    if (!reply) {
      base::log::Warn("key exchange error", {{"addr", from.String()}, {"error", reply.error()}});
      continue;
    }
    if (auto w = conn.WriteTo(*reply, from); !w) {
      base::log::Warn("key exchange write error", {{"addr", from.String()}, {"error", w.error()}});
    }
  }
}

}  // namespace kavrin::keyexchange
