/*
 * Answers multicast DNS queries for one service from a background thread, and looks such a service
 * up. startResponder checks the name, opens a socket per family, joins the group on each interface
 * and hands the sockets to an mdnsResponder, whose thread sends and receives until Shutdown wakes
 * and joins it. A query passes from mcast::receive through mdns::parse and answer to mdns::write
 * and back out. lookupInstance shares none of this state: it uses sockets of its own and waits on
 * the caller's thread.
 */
#include "server/internal/discovery/embedded/responder.h"

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "base/log.h"
#include "server/internal/discovery/embedded/mcast.h"

namespace kavrin::discovery::embedded {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, since rounding 0.3 ms down to 0 would make the caller spin until the time comes. A
// past time gives 0 and not a negative number, because loop() passes -1 to mean that nothing is
// scheduled.
int millisUntil(Clock::time_point t) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return ms < 0 ? 0 : int(ms);
}

class mdnsResponder final : public responder {
 public:
  struct Link {
    Interface iface;
    HostAddrs addrs;
    std::vector<Addr> nets;       // with prefixes: who is on the link
    bool v4 = false, v6 = false;  // joined the group of that family
  };

  mdnsResponder(Service s, std::vector<Link> links, mcast::Handle h4, mcast::Handle h6,
                std::unique_ptr<mcast::Waker> stop)
      : svc_(std::move(s)), links_(std::move(links)), h4_(h4), h6_(h6), stop_(std::move(stop)) {
    // Started in the body, when every member it reads has been constructed.
    task_ = std::thread([this] { loop(); });
  }
  ~mdnsResponder() override { Shutdown(); }

  void Shutdown() override {
    std::call_once(once_, [this] {
      // The flag is set before the wake-up, so the woken loop finds it. The sockets close only
      // after the join, because the thread still sends its goodbye through them.
      stopping_ = true;
      stop_->wake();
      task_.join();
      mcast::close(h4_);
      mcast::close(h6_);
    });
  }

 private:
  // Probes three times 250 ms apart, announces twice a second apart, and
  // answers from the first announcement on; says goodbye when stopped.
  void loop() {
    // With the first probe at 0 ms the others fall at 250 and 500, the announcements at 750 and
    // 1750, and at 2750 the schedule ends.
    int probes = 0, announcements = 0;
    Clock::time_point next = Clock::now();
    bool scheduled = true;
    while (!stopping_) {
      if (scheduled && Clock::now() >= next) {
        if (probes < kProbes) {
          sendAll([&](const Link& l) { return probe(svc_, l.addrs); });
          probes++;
          // Counted from the planned time, not from now, so late wake-ups do not add up.
          next += kProbeInterval;
        } else if (announcements < kAnnouncements) {
          sendAll([&](const Link& l) { return announcement(svc_, l.addrs, false); });
          announcements++;
          next += kAnnounceInterval;
        } else {
          scheduled = false;
        }
        continue;
      }
      const mcast::Handle hs[3] = {stop_->handle(), h4_, h6_};
      bool ready[3] = {};
      if (!mcast::waitReadable(hs, scheduled ? millisUntil(next) : -1, ready)) break;
      if (ready[0] || stopping_) break;
      if (ready[1]) drain(h4_, AF_INET, announcements > 0);
      if (ready[2]) drain(h6_, AF_INET6, announcements > 0);
    }
    // There is nothing to withdraw if the stop came while still probing.
    if (announcements > 0) sendAll([&](const Link& l) { return announcement(svc_, l.addrs, true); });
  }

  template <typename Build>
  void sendAll(Build build) {
    for (const auto& l : links_) {
      // Built anew for each link, because the message is made from that link's own addresses.
      auto bytes = mdns::write(build(l));
      if (!bytes) continue;
      if (l.v4) mcast::sendGroup(h4_, AF_INET, l.iface.Index, *bytes);
      if (l.v6) mcast::sendGroup(h6_, AF_INET6, l.iface.Index, *bytes);
    }
  }

  // Reads the waiting datagrams; queries are answered once probing is over.
  void drain(mcast::Handle h, int family, bool answering) {
    mcast::Received r;
    for (int i = 0; i < kMaxPerWake && mcast::receive(h, buf_, r); i++) {
      if (r.len == 0) continue;
      const Link* link = nullptr;
      for (const auto& l : links_) {
        // One socket per family serves all links, so the arrival interface decides whose addresses
        // go into the answer.
        if (l.iface.Index == r.ifindex) link = &l;
      }
      if (!link) continue;  // not an interface we answer on
      auto msg = mdns::parse(std::span<const uint8_t>(buf_.data(), r.len));
      if (!msg) continue;
      if (msg->isResponse()) {
        // Before the first announcement a response that conflicts is logged once; probing goes on
        // with the same name.
        if (!answering && !conflictLogged_ && conflicts(*msg, svc_)) {
          conflictLogged_ = true;
          base::log::Warn("mDNS service name is claimed by another responder",
                          {{"instance", mdns::nameText(svc_.instance)}, {"interface", link->iface.Name}});
        }
        continue;
      }
      if (!answering) continue;
      if (!answersQueryFrom(r.toGroup, base::NetAddr(reinterpret_cast<const sockaddr*>(&r.from), r.fromLen),
                            link->nets))
        continue;  // a direct query from beyond the link
      // Queries from lookupInstance count as legacy too, as its sockets are opened with port 0
      // instead of 5353.
      const bool legacy = mcast::portOf(r.from) != kMDNSPort;
      auto ans = answer(*msg, svc_, link->addrs, legacy);
      if (!ans) continue;
      auto bytes = mdns::write(ans->message);
      if (!bytes) continue;
      if (ans->unicast) {
        mcast::sendTo(h, r.from, r.fromLen, *bytes);
      } else {
        mcast::sendGroup(h, family, link->iface.Index, *bytes);
      }
    }
  }

  // Bounds the work of one wake-up so that a flood cannot hold off a stop.
  static constexpr int kMaxPerWake = 64;

  // Constant after construction and so read by the thread without a lock; buf_ and conflictLogged_
  // are touched by that thread alone.
  const Service svc_;
  const std::vector<Link> links_;
  mcast::Handle h4_, h6_;
  std::unique_ptr<mcast::Waker> stop_;
  std::atomic<bool> stopping_{false};
  std::array<uint8_t, mdns::kMaxMessage> buf_{};
  bool conflictLogged_ = false;
  std::once_flag once_;
  std::thread task_;
};

}  // namespace

HostAddrs hostAddrsOf(const std::vector<Addr>& addrs) {
  HostAddrs h;
  for (const auto& a : addrs) {
    if (a.kind == Addr::Kind::Other || !a.ip.valid()) continue;
    // An IPv4 address in its IPv6-mapped form is listed as IPv4.
    if (a.ip.is4or4in6()) {
      h.v4.push_back(a.ip.ip4());
    } else {
      h.v6.push_back(a.ip.ip16());
    }
  }
  return h;
}

base::Result<std::unique_ptr<responder>> startResponder(std::string_view instanceLabel, int port,
                                                        const std::vector<Interface>& ifaces,
                                                        const AddrsOf& addrsOf) {
  Service svc = makeService(instanceLabel, uint16_t(port));
  // A trial write without addresses: a label too long for the wire is reported here, whereas
  // sendAll would skip the message silently.
  if (auto named = mdns::write(announcement(svc, {}, false)); !named)
    return base::Fail(base::Wrap("service name", named.error()));
  // Made before the sockets, so that failing here leaves none to close.
  auto stop = std::make_unique<mcast::Waker>();
  if (!stop->ok()) return base::Fail("make the responder's wake-up");
  mcast::Handle h4 = mcast::open(AF_INET, kMDNSPort);
  mcast::Handle h6 = mcast::open(AF_INET6, kMDNSPort);
  if (h4 == mcast::kNone && h6 == mcast::kNone)
    return base::Fail("open UDP port 5353: no socket could be bound");
  std::vector<mdnsResponder::Link> links;
  for (const auto& i : ifaces) {
    mdnsResponder::Link l;
    l.iface = i;
    l.nets = addrsOf(i);
    l.addrs = hostAddrsOf(l.nets);
    l.v4 = h4 != mcast::kNone && mcast::join(h4, AF_INET, i.Index);
    l.v6 = h6 != mcast::kNone && mcast::join(h6, AF_INET6, i.Index);
    if (l.v4 || l.v6) links.push_back(std::move(l));
  }
  if (links.empty()) {
    mcast::close(h4);
    mcast::close(h6);
    return base::Fail("join the mDNS group: no interface accepted it");
  }
  return std::unique_ptr<responder>(
      std::make_unique<mdnsResponder>(std::move(svc), std::move(links), h4, h6, std::move(stop)));
}

bool lookupInstance(std::stop_token stop, base::Duration timeout, std::string_view instanceLabel, int port,
                    const std::vector<Interface>& ifaces) {
  const Service svc = makeService(instanceLabel, uint16_t(port));
  mcast::Waker wake;
  if (!wake.ok()) return false;
  // Declared after wake, so it is destroyed first and cannot reach a Waker that is gone. If stop
  // was already requested, it runs at once.
  std::stop_callback onStop(stop, [&wake] { wake.wake(); });
  mcast::Handle hs[3] = {wake.handle(), mcast::open(AF_INET, 0), mcast::open(AF_INET6, 0)};
  static std::atomic<uint16_t> nextID{uint16_t(std::random_device{}())};
  // Setting the low bit keeps the ID from being zero: 6 and 7 both become 7.
  auto query = mdns::write(lookupQuery(svc, uint16_t(nextID.fetch_add(1) | 1)));
  bool found = false;
  const auto end = Clock::now() + timeout;
  auto nextQuery = Clock::now();
  std::vector<uint8_t> buf(mdns::kMaxMessage);
  while (query && !found && !stop.stop_requested()) {
    const auto now = Clock::now();
    // A timeout of zero ends here before any query is sent.
    if (now >= end) break;
    if (now >= nextQuery) {
      for (const auto& i : ifaces) {
        if (hs[1] != mcast::kNone) mcast::sendGroup(hs[1], AF_INET, i.Index, *query);
        if (hs[2] != mcast::kNone) mcast::sendGroup(hs[2], AF_INET6, i.Index, *query);
      }
      nextQuery = now + kLookupRequery;
    }
    bool ready[3] = {};
    if (!mcast::waitReadable(hs, millisUntil(std::min(end, nextQuery)), ready)) break;
    for (int k = 1; k < 3 && !found; k++) {
      if (!ready[k]) continue;
      mcast::Received r;
      while (!found && mcast::receive(hs[k], buf, r)) {
        if (r.len == 0) continue;
        auto msg = mdns::parse(std::span<const uint8_t>(buf.data(), r.len));
        found = msg && answersLookup(*msg, svc);
      }
    }
  }
  mcast::close(hs[1]);
  mcast::close(hs[2]);
  return found;
}

}  // namespace kavrin::discovery::embedded
