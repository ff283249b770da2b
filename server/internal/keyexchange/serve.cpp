#include "server/internal/keyexchange/serve.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/log.h"

namespace kavrin::keyexchange {

namespace {

constexpr size_t kTokenHelloExtra = 3 + HelloTokenSize;  // bytes beyond the identity
constexpr size_t kAuthExtra = 3 + AuthPayloadSize;

// Whether answering this datagram may wait on a durable write of the
// configuration: an AUTH (its new hello tokens are stored before the answer).
// A HELLO spending a token does not wait: the spent token goes to the file
// with the next write.
bool mayStore(base::ByteView packet) {
  if (packet.size() <= 2 || packet.size() < packet[2]) return false;
  return packet.size() - packet[2] == kAuthExtra;
}

void answer(base::PacketConn& conn, Handler& handler, base::ByteView packet, const base::NetAddr& from) {
  auto reply = handler.HandleRequest(packet, from);
  if (!reply) {
    base::log::Warn("key exchange error", {{"addr", from.String()}, {"error", reply.error()}});
    return;
  }
  if (auto w = conn.WriteTo(*reply, from); !w) {
    base::log::Warn("key exchange write error", {{"addr", from.String()}, {"error", w.error()}});
  }
}

struct StoreJob {
  base::Bytes packet;
  base::NetAddr from;
};

// The workers that answer datagrams whose answer waits on a durable write,
// so the loop goes on reading meanwhile and concurrent answers share writes.
// Closing drains what is queued, then joins the workers.
class StoreWorkers {
 public:
  StoreWorkers(base::PacketConn& conn, Handler& handler) {
    for (int i = 0; i < kexStoreWorkers; i++) {
      workers_.emplace_back([this, &conn, &handler] {
        StoreJob job;
        while (jobs_.Recv(job) == base::RecvStatus::kOk) answer(conn, handler, job.packet, job.from);
      });
    }
  }
  ~StoreWorkers() {
    jobs_.Close();
    workers_.clear();
  }
  StoreWorkers(const StoreWorkers&) = delete;
  StoreWorkers& operator=(const StoreWorkers&) = delete;

  // False when the queue is full.
  bool Add(base::ByteView packet, const base::NetAddr& from) {
    return jobs_.TrySend({base::Bytes(packet.begin(), packet.end()), from});
  }

 private:
  base::Chan<StoreJob> jobs_{kexStoreQueue};
  std::vector<std::jthread> workers_;  // last: joined before the queue goes
};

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
  StoreWorkers storing(conn, handler);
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
    if (!mayStore(packet)) {
      answer(conn, handler, packet, from);
    } else if (!storing.Add(packet, from)) {
      base::log::Debug("key exchange busy", {{"addr", from.String()}});
    }
  }
}

}  // namespace kavrin::keyexchange
