#include "server/internal/server/mux.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/sysnet.h"
#include "base/text.h"
#include "base/threadset.h"
#include "server/internal/keyexchange/serve.h"

namespace kavrin::server {

namespace {

constexpr size_t kReadBuffer = 65536;

constexpr uint8_t kHandshakeRecord = 22;

// New peers from senders no vouch stands for, a second and at once: each
// costs a handshake task, so a flood's volume must not decide how many. A
// second's worth is what can be pending at once: past that every new one
// evicts a peer admitted moments before, a task started for nothing, while
// at this rate an evicted peer has had about a second, several round trips,
// to finish. The burst lets the pending set turn over once.
constexpr double kUnvouchedPeersPerSecond = maxPendingHandshakes;
constexpr double kUnvouchedPeersBurst = 2 * maxPendingHandshakes;

// A token bucket; its owner's thread or lock guards it.
class budgetBucket {
 public:
  budgetBucket(double perSecond, double burst) : perSecond_(perSecond), burst_(burst), tokens_(burst) {}
  // False when the budget is spent.
  bool take(base::SteadyTime now) {
    if (started_ && now > last_) {
      tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * perSecond_);
    }
    if (!started_ || now > last_) last_ = now;
    started_ = true;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  const double perSecond_, burst_;
  double tokens_;
  bool started_ = false;
  base::SteadyTime last_;
};

// What one pending peer no vouch stands for may send: a handshake takes a
// few datagrams, its retransmissions a few more.
constexpr double kPendingPeerPerSecond = 8;
constexpr double kPendingPeerBurst = 16;

// The budgets of pending unvouched peers, under the adapter's lock. A peer's
// entry is found by its address in memory and checked against the peer
// itself, so a new peer at a reused address starts afresh; entries of peers
// gone are swept when there are more than the pending peers could need.
class pendingBudgets {
 public:
  bool take(const std::shared_ptr<PeerConn>& peer, base::SteadyTime now) {
    auto it = buckets_.find(peer.get());
    if (it != buckets_.end() && it->second.owner.lock() != peer) {
      buckets_.erase(it);
      it = buckets_.end();
    }
    if (it == buckets_.end()) {
      if (buckets_.size() >= kSweepAbove)
        std::erase_if(buckets_, [](auto& e) { return e.second.owner.expired(); });
      it = buckets_.emplace(peer.get(), entry{peer, budgetBucket(kPendingPeerPerSecond, kPendingPeerBurst)})
               .first;
    }
    return it->second.bucket.take(now);
  }

 private:
  static constexpr size_t kSweepAbove = 4 * maxPendingHandshakes;
  struct entry {
    std::weak_ptr<PeerConn> owner;
    budgetBucket bucket;
  };
  std::map<const PeerConn*, entry> buckets_;
};

base::Error closedError() { return base::Wrap("read udp", base::Error(base::ErrClosed)); }
base::Error timeoutError() { return base::Wrap("read udp", base::Error(base::ErrTimeout)); }

// Copies an entry into the reader's buffer, cut to its length.
size_t copyOut(const PacketEntry& e, std::span<uint8_t> buf, base::NetAddr& from) {
  size_t n = std::min(buf.size(), e.data.size());
  std::memcpy(buf.data(), e.data.data(), n);
  from = e.addr;
  return n;
}

}  // namespace

// ---- VirtualConn ----

VirtualConn::VirtualConn(base::PacketConn& real, PriorityTest priority, base::Clock& clock)
    : real_(real), priority_(std::move(priority)), clock_(clock) {}

void VirtualConn::SetDirectRoute(DirectRoute route) {
  std::unique_lock lock(mu_);
  direct_ = std::move(route);
  routed_.wait(lock, [&] { return routing_ == 0; });
}

void VirtualConn::deliver(base::Bytes data, const base::NetAddr& from) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  if (direct_) {
    // A copy: the route may be replaced while it runs unlocked.
    DirectRoute route = direct_;
    routing_++;
    lock.unlock();
    bool taken = route(data, from);
    lock.lock();
    if (--routing_ == 0) routed_.notify_all();
    if (taken || closed_) return;
    // A lane that routes to peers queues only what may open one: any other
    // record from a sender no peer belongs to goes now, before it costs a
    // queue entry and the routing task's time.
    if (data.empty() || data[0] != kHandshakeRecord) return;
  }
  bool high = priority_ && priority_(data, from);
  auto& q = high ? hi_ : ch_;
  size_t n = data.size();
  if (!bytes_.take(n)) {
    base::log::Debug("mux: virtual conn buffer full, dropping packet",
                     {{"lane", high ? "priority" : "standard"}});
    return;
  }
  if (!q.TrySend(PacketEntry{std::move(data), from})) {
    bytes_.give(n);
    base::log::Debug("mux: virtual conn buffer full, dropping packet",
                     {{"lane", high ? "priority" : "standard"}});
  }
}

base::Result<size_t> VirtualConn::ReadFrom(std::span<uint8_t> buf, base::NetAddr& from) {
  std::optional<base::SteadyTime> deadline;
  {
    std::lock_guard lock(mu_);
    deadline = deadline_;
  }
  for (;;) {
    for (auto* q : {&hi_, &ch_}) {
      if (auto e = q->TryRecv()) {
        bytes_.give(e->data.size());
        return copyOut(*e, buf, from);
      }
    }
    if (hi_.Closed() && ch_.Closed()) return base::Fail(closedError());
    if (deadline && clock_.SteadyNow() >= *deadline) return base::Fail(timeoutError());
    if (base::WaitAnyUntil({&hi_, &ch_}, {}, &clock_, deadline) < 0) {
      return base::Fail(timeoutError());
    }
  }
}

base::Result<size_t> VirtualConn::WriteTo(base::ByteView data, const base::NetAddr& to) {
  return real_.WriteTo(data, to);
}

void VirtualConn::SetReadDeadline(std::optional<base::SteadyTime> deadline) {
  std::lock_guard lock(mu_);
  deadline_ = deadline;
}

void VirtualConn::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  ch_.Close();
  hi_.Close();
}

// ---- MuxListener ----

MuxListener::MuxListener(std::unique_ptr<base::PacketConn> conn, PriorityTest kexPriority, base::Clock& clock,
                         PriorityTest dtlsPriority)
    : conn_(std::move(conn)),
      kex_(std::make_shared<VirtualConn>(*conn_, std::move(kexPriority), clock)),
      dtls_(std::make_shared<VirtualConn>(*conn_, std::move(dtlsPriority), clock)) {}

MuxListener::~MuxListener() { Close(); }

void MuxListener::Run() {
  std::vector<uint8_t> buf(kReadBuffer);
  // A flood's junk is dropped here: the sender's text is made for a debug
  // record only.
  const bool debug = base::log::Enabled(base::log::Level::kDebug);
  for (;;) {
    base::NetAddr from;
    auto n = conn_->ReadFrom(buf, from);
    if (!n) return;
    if (*n == 0) continue;
    uint8_t first = buf[0];
    auto upTo = [&](size_t limit) { return base::Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(limit)); };
    if (first == kKexFirstByte) {
      // The serving loop reads no more than this of a datagram; only that
      // much is kept.
      kex_->deliver(upTo(std::min(*n, keyexchange::kexReadBufferSize)), from);
    } else if (first >= 20 && first <= 25) {
      if (*n > kMaxDTLSDatagram) {
        if (debug) {
          base::log::Debug("mux: dropping oversized DTLS datagram", {{"len", *n}, {"from", from.String()}});
        }
        continue;
      }
      dtls_->deliver(upTo(*n), from);
    } else if (debug) {
      base::log::Debug("mux: dropping unknown packet",
                       {{"first_byte", unsigned(first)}, {"from", from.String()}});
    }
  }
}

void MuxListener::Close() {
  std::call_once(closeOnce_, [&] {
    conn_->Close();
    kex_->close();
    dtls_->close();
  });
}

// ---- PeerConn ----

PeerConn::PeerConn(std::weak_ptr<PacketListenerAdapter> adapter, std::shared_ptr<VirtualConn> src,
                   base::NetAddr raddr, std::string prefix, base::Clock& clock, bool vouched)
    : adapter_(std::move(adapter)),
      src_(std::move(src)),
      raddr_(raddr),
      prefix_(std::move(prefix)),
      clock_(clock),
      vouched_(vouched) {}

void PeerConn::deliver(base::Bytes data, const base::NetAddr& from) {
  if (closeCh_.Closed()) return;
  std::unique_lock lock(recvMu_);
  if (receiver_ && !receiving_) {
    std::shared_ptr<Receiver> receive = receiver_;
    receiving_ = true;
    receivingThread_ = std::this_thread::get_id();
    lock.unlock();
    (*receive)(data);
    drainToReceiver();
    return;
  }
  // Queued under recvMu_: a thread inside the receiver takes it before it
  // leaves, so it cannot be passed by a later datagram.
  size_t n = data.size();
  if (!bytes_.take(n)) {
    base::log::Debug("peer conn buffer full, dropping packet", {{"addr", raddr_.String()}});
    return;
  }
  if (!ch_.TrySend(PacketEntry{std::move(data), from})) {
    bytes_.give(n);
    base::log::Debug("peer conn buffer full, dropping packet", {{"addr", raddr_.String()}});
  }
}

void PeerConn::drainToReceiver() {
  for (;;) {
    std::shared_ptr<Receiver> receive;
    std::optional<PacketEntry> e;
    {
      std::lock_guard lock(recvMu_);
      receive = receiver_;
      if (receive) e = ch_.TryRecv();
      if (!e) {
        receiving_ = false;
        received_.notify_all();
        return;
      }
    }
    bytes_.give(e->data.size());
    (*receive)(e->data);
  }
}

void PeerConn::SetReceiver(Receiver receive) {
  std::unique_lock lock(recvMu_);
  if (!receive) {
    receiver_.reset();
    auto self = std::this_thread::get_id();
    received_.wait(lock, [&] { return !receiving_ || receivingThread_ == self; });
    return;
  }
  receiver_ = std::make_shared<Receiver>(std::move(receive));
  if (receiving_) return;  // the thread inside drains the queue into it
  receiving_ = true;
  receivingThread_ = std::this_thread::get_id();
  lock.unlock();
  drainToReceiver();
}

base::Result<size_t> PeerConn::ReadFrom(std::span<uint8_t> buf, base::NetAddr& from) {
  std::optional<base::SteadyTime> deadline;
  {
    std::lock_guard lock(mu_);
    deadline = deadline_;
  }
  for (;;) {
    if (closeCh_.Closed()) return base::Fail(closedError());
    if (auto e = ch_.TryRecv()) {
      bytes_.give(e->data.size());
      return copyOut(*e, buf, from);
    }
    if (deadline && clock_.SteadyNow() >= *deadline) return base::Fail(timeoutError());
    if (base::WaitAnyUntil({&closeCh_, &ch_}, {}, &clock_, deadline) < 0) {
      return base::Fail(timeoutError());
    }
  }
}

base::Result<size_t> PeerConn::WriteTo(base::ByteView data, const base::NetAddr& to) {
  return src_->WriteTo(data, to);
}

void PeerConn::SetReadDeadline(std::optional<base::SteadyTime> deadline) {
  std::lock_guard lock(mu_);
  deadline_ = deadline;
}

void PeerConn::Close() { closeOnce(true); }
void PeerConn::closeInternal() { closeOnce(false); }

void PeerConn::closeOnce(bool removeFromMap) {
  if (closed_.exchange(true)) return;
  auto adapter = adapter_.lock();
  if (adapter) adapter->releasePending(*this);
  closeCh_.Close();
  if (adapter && removeFromMap) adapter->removePeer(*this);
}

// ---- PacketListenerAdapter ----

base::Result<std::shared_ptr<PacketListenerAdapter>> PacketListenerAdapter::New(std::shared_ptr<VirtualConn> src,
                                                                                base::Clock& clock, int maxPending,
                                                                                int maxPerPrefix, VouchTest vouched) {
  std::shared_ptr<PacketListenerAdapter> a(
      new PacketListenerAdapter(std::move(src), clock, maxPending, maxPerPrefix, std::move(vouched)));
  // Cleared first thing in the destructor, so the raw pointer never outlives
  // it. A known peer's datagram goes straight to it; a handshake that no
  // vouch stands for draws from a budget of its own while it is pending,
  // which a flood's copies to it spend here instead of waking its task.
  auto budgets = std::make_shared<pendingBudgets>();
  a->src_->SetDirectRoute([raw = a.get(), budgets](base::Bytes& data, const base::NetAddr& from) {
    std::shared_ptr<PeerConn> peer;
    {
      std::lock_guard lock(raw->mu_);
      if (raw->closed_) return false;
      auto it = raw->conns_.find(from.String());
      if (it == raw->conns_.end()) return false;
      peer = it->second;
      if (peer->pendingElem_ && !peer->vouched_ && !budgets->take(peer, raw->clock_.SteadyNow())) return true;
    }
    peer->deliver(std::move(data), from);
    return true;
  });
  try {
    a->loop_ = base::StartThread([raw = a.get()] { raw->readLoop(); });
  } catch (const std::system_error& err) {
    base::log::Error("DTLS peers cannot be routed: no thread for it", {{"error", err.what()}});
    return base::Fail(base::Error::WithCause("no thread to route the DTLS peers", base::ErrNoThread));
  }
  return a;
}

PacketListenerAdapter::PacketListenerAdapter(std::shared_ptr<VirtualConn> src, base::Clock& clock,
                                             int maxPending, int maxPerPrefix, VouchTest vouched)
    : src_(std::move(src)),
      clock_(clock),
      maxPending_(maxPending),
      maxPerPrefix_(maxPerPrefix),
      vouched_(std::move(vouched)) {}

PacketListenerAdapter::~PacketListenerAdapter() {
  src_->SetDirectRoute(nullptr);
  // The routing task reads the source lane; it ends once the lane is closed.
  src_->close();
  if (loop_.joinable()) loop_.join();
  Close();
}

int PacketListenerAdapter::pendingLimit() const {
  return maxPending_ > 0 ? maxPending_ : maxPendingHandshakes;
}

int PacketListenerAdapter::perPrefixLimit() const {
  if (maxPerPrefix_ > 0) return maxPerPrefix_;
  return std::max(1, pendingLimit() / 4);
}

int PacketListenerAdapter::PendingCount() const {
  std::lock_guard lock(mu_);
  return int(pending_.size());
}

int PacketListenerAdapter::PendingFor(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  auto it = pendingByPrefix_.find(prefix);
  return it == pendingByPrefix_.end() ? 0 : it->second;
}

void PacketListenerAdapter::readLoop() {
  std::vector<uint8_t> buf(kReadBuffer);
  budgetBucket unvouchedPeers(kUnvouchedPeersPerSecond, kUnvouchedPeersBurst);
  for (;;) {
    base::NetAddr from;
    auto n = src_->ReadFrom(buf, from);
    if (!n) break;
    if (*n == 0) continue;
    std::string key = from.String();
    std::shared_ptr<PeerConn> peer;
    std::shared_ptr<PeerConn> victim;
    bool fresh = false;
    bool refused = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) break;
      auto it = conns_.find(key);
      if (it != conns_.end()) {
        peer = it->second;
      } else {
        if (buf[0] != kHandshakeRecord) continue;  // only a handshake record opens a peer
        const bool vouched = vouched_ && vouched_(from);
        if (!vouched && !unvouchedPeers.take(clock_.SteadyNow())) {
          if (base::log::Enabled(base::log::Level::kDebug)) {
            base::log::Debug("mux: handshake over budget, dropping packet", {{"from", key}});
          }
          continue;
        }
        std::string prefix = sourcePrefix(from);
        room r = makeRoomLocked(prefix, vouched);
        if (r.admit) {
          victim = std::move(r.victim);
          peer = std::make_shared<PeerConn>(weak_from_this(), src_, from, prefix, clock_, vouched);
          conns_[key] = peer;
          pending_.push_back(peer);
          peer->pendingElem_ = std::prev(pending_.end());
          pendingByPrefix_[prefix]++;
          fresh = true;
        } else {
          refused = true;
        }
      }
    }
    if (refused) {
      base::log::Debug("mux: handshake refused, only vouched handshakes pending",
                       {{"from", key}, {"limit", pendingLimit()}, {"per_prefix_limit", perPrefixLimit()}});
      continue;
    }
    if (victim) {
      base::log::Debug("mux: pending handshake evicted under pressure",
                       {{"evicted", victim->RemoteAddr().String()},
                        {"admitted", key},
                        {"limit", pendingLimit()},
                        {"per_prefix_limit", perPrefixLimit()}});
      victim->closeInternal();
    }
    if (fresh && !(peer->Vouched() && accepts_.TrySend(AcceptResult{peer, from}, true)) &&
        !accepts_.TrySend(AcceptResult{peer, from}, false)) {
      peer->Close();
      continue;
    }
    peer->deliver(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), from);
  }
  accepts_.Close();
}

PacketListenerAdapter::room PacketListenerAdapter::makeRoomLocked(const std::string& prefix, bool vouched) {
  // The oldest pending peer of the prefix (or of all), an unvouched one
  // first; only a vouched newcomer may take a vouched peer's place.
  auto pick = [&](bool samePrefix) -> room {
    std::shared_ptr<PeerConn> oldestVouched;
    for (auto& p : pending_) {
      if (samePrefix && p->prefix_ != prefix) continue;
      if (!p->vouched_) return {p, true};
      if (!oldestVouched) oldestVouched = p;
    }
    if (!vouched) return {nullptr, false};
    return {oldestVouched, true};
  };
  room r;
  auto pc = pendingByPrefix_.find(prefix);
  if (pc != pendingByPrefix_.end() && pc->second >= perPrefixLimit()) {
    r = pick(true);
  } else if (int(pending_.size()) >= pendingLimit()) {
    r = pick(false);
  }
  if (!r.victim) return r;
  releasePendingLocked(*r.victim);
  auto it = conns_.find(r.victim->raddr_.String());
  if (it != conns_.end() && it->second == r.victim) conns_.erase(it);
  return r;
}

void PacketListenerAdapter::releasePendingLocked(PeerConn& p) {
  if (!p.pendingElem_) return;
  pending_.erase(*p.pendingElem_);
  p.pendingElem_.reset();
  auto it = pendingByPrefix_.find(p.prefix_);
  if (it != pendingByPrefix_.end() && --it->second <= 0) pendingByPrefix_.erase(it);
}

void PacketListenerAdapter::releasePending(PeerConn& p) {
  std::lock_guard lock(mu_);
  releasePendingLocked(p);
}

void PacketListenerAdapter::removePeer(PeerConn& p) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(p.raddr_.String());
  if (it != conns_.end() && it->second.get() == &p) conns_.erase(it);
}

void PacketListenerAdapter::HandshakeDone(const base::NetAddr& addr) {
  std::shared_ptr<PeerConn> p;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(addr.String());
    if (it == conns_.end()) return;
    p = it->second;
  }
  releasePending(*p);
}

base::Result<AcceptResult> PacketListenerAdapter::Accept(std::stop_token st) {
  auto r = accepts_.Recv(st);
  if (!r) return base::Fail(base::Wrap("accept", base::Error(base::ErrClosed)));
  return std::move(*r);
}

void PacketListenerAdapter::Close() {
  std::vector<std::shared_ptr<PeerConn>> peers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [k, p] : conns_) peers.push_back(p);
    conns_.clear();
  }
  for (auto& p : peers) p->closeInternal();
}

// ---- acceptQueue ----

bool acceptQueue::TrySend(AcceptResult r, bool priority) {
  {
    std::lock_guard lock(mu_);
    auto& q = priority ? hi_ : lo_;
    if (closed_ || q.size() >= (priority ? kAcceptPriorityQueue : kAcceptQueue)) return false;
    q.push_back(std::move(r));
  }
  ready_.notify_one();
  return true;
}

std::optional<AcceptResult> acceptQueue::Recv(std::stop_token st) {
  std::unique_lock lock(mu_);
  ready_.wait(lock, st, [&] { return !hi_.empty() || !lo_.empty() || closed_; });
  for (auto* q : {&hi_, &lo_}) {
    if (!q->empty()) {
      AcceptResult r = std::move(q->front());
      q->pop_front();
      return r;
    }
  }
  return std::nullopt;
}

void acceptQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::string sourcePrefix(const base::NetAddr& addr) {
  if (!addr.valid()) return addr.String();
  if (addr.is4or4in6()) {
    auto ip = addr.ip4();
    return fmt::format("{}.{}.{}.0/24", ip[0], ip[1], ip[2]);
  }
  auto ip = addr.ip16();
  std::fill(ip.begin() + 8, ip.end(), 0);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace kavrin::server
