// The device port's datagram plumbing.
//
// MuxListener reads the one UDP socket and splits datagrams by their first
// byte: 0xFE to the key-exchange lane (with a small priority queue for
// senders the key exchange already trusts), DTLS record types 20..25 to the
// DTLS lane, anything else is dropped.
//
// PacketListenerAdapter turns the DTLS lane into one PeerConn per remote
// address for the DTLS layer (a known peer's datagrams reach it straight from
// the socket's reader; only those that may open a peer cross the lane and the
// adapter's routing task), and bounds the handshakes pending at once (32 in
// all, 8 per /24 or /64 source network) by closing the oldest pending one to
// admit a new one. An established peer's reader may take its datagrams on the
// delivering thread itself (SetReceiver) instead of waking for each.
//
// A device that has just spent a hello token is vouched for by its address
// (the key exchange's address vouch), and a flood from elsewhere must not
// starve it: its DTLS datagrams take the DTLS lane's priority queue, its new
// peer the accept queue's priority lane, and a handshake from an unvouched
// address never evicts a vouched one (it is refused when only vouched ones
// could make room).
//
// Nothing on the receive path waits for room: every queue is bounded and a
// full queue drops the datagram. A peer's receiver runs on the socket's
// reader, so it must not wait long. Both objects are made anew for each
// listening period.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/net.h"

namespace kavrin::server {

inline constexpr uint8_t kKexFirstByte = 0xFE;
inline constexpr size_t kLaneQueue = 256;
inline constexpr size_t kLanePriorityQueue = 64;
inline constexpr size_t kPeerQueue = 256;
inline constexpr size_t kAcceptQueue = 128;
inline constexpr size_t kAcceptPriorityQueue = 16;
// The largest DTLS record on the wire: header, 2^14 bytes of plaintext and
// the most expansion the protocol allows. A longer datagram is no DTLS peer's.
inline constexpr size_t kMaxDTLSDatagram = 13 + (1u << 14) + 2048;
// Bytes a queue may hold, whatever its count: a flood of large datagrams must
// not pin more than this per lane or per peer.
inline constexpr size_t kLaneQueueBytes = 4u << 20;
inline constexpr size_t kPeerQueueBytes = 1u << 20;

// The bytes a queue holds, bounded. Taken by the one task that fills the
// queue, given back by its readers.
class queueBytes {
 public:
  explicit queueBytes(size_t limit) : limit_(limit) {}
  bool take(size_t n) {
    if (used_.load() + n > limit_) return false;
    used_.fetch_add(n);
    return true;
  }
  void give(size_t n) { used_.fetch_sub(n); }
  size_t used() const { return used_.load(); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};
inline constexpr int maxPendingHandshakes = 32;
inline constexpr int maxPendingPerPrefix = 8;

struct PacketEntry {
  base::Bytes data;
  base::NetAddr addr;
};

// Chooses the priority queue for a datagram and its sender.
using PriorityTest = std::function<bool(base::ByteView data, const base::NetAddr& from)>;
// Whether the key exchange vouches for a sender's address.
using VouchTest = std::function<bool(const base::NetAddr& from)>;

// Takes a datagram straight to an established receiver of its sender, on the
// delivering thread; false when the sender has none.
using DirectRoute = std::function<bool(base::Bytes& data, const base::NetAddr& from)>;

// One lane of the demultiplexer, readable as a packet connection. Writes go
// straight to the socket. A datagram the lane's direct route takes never
// enters its queues.
class VirtualConn final : public base::PacketConn {
 public:
  VirtualConn(base::PacketConn& real, PriorityTest priority, base::Clock& clock);

  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, base::NetAddr& from) override;
  base::Result<size_t> WriteTo(base::ByteView data, const base::NetAddr& to) override;
  // Closes both queues; readers drain them and then see ErrClosed.
  void Close() override { close(); }
  base::NetAddr LocalAddr() const override { return real_.LocalAddr(); }
  void SetReadDeadline(std::optional<base::SteadyTime> deadline) override;

  // Queues a datagram without waiting; drops it when closed or full.
  void deliver(base::Bytes data, const base::NetAddr& from);
  // Set (or cleared) before the route's owner goes: no call is running once
  // this returns. Not to be called from inside a route call.
  void SetDirectRoute(DirectRoute route);
  void close();
  // Bytes queued in both queues; for tests.
  size_t QueuedBytes() const { return bytes_.used(); }

 private:
  base::PacketConn& real_;
  PriorityTest priority_;
  base::Clock& clock_;
  base::Chan<PacketEntry> ch_{kLaneQueue};
  base::Chan<PacketEntry> hi_{kLanePriorityQueue};
  queueBytes bytes_{kLaneQueueBytes};
  std::mutex mu_;
  bool closed_ = false;                       // guarded by mu_
  std::optional<base::SteadyTime> deadline_;  // guarded by mu_
  DirectRoute direct_;                        // guarded by mu_
  // Route calls in progress (they run without mu_, since a peer's receiver
  // may take a while); guarded by mu_, `routed_` tells when one ends.
  int routing_ = 0;
  std::condition_variable routed_;
};

class MuxListener {
 public:
  // `dtlsPriority`, when given, chooses the DTLS lane's priority queue.
  MuxListener(std::unique_ptr<base::PacketConn> conn, PriorityTest kexPriority,
              base::Clock& clock = base::Clock::Real(), PriorityTest dtlsPriority = nullptr);
  ~MuxListener();

  // The demultiplexing loop; returns when reading the socket fails (after Close).
  void Run();
  // Once: closes the socket, then the key-exchange lane, then the DTLS lane.
  void Close();

  VirtualConn& KEXConn() { return *kex_; }
  const std::shared_ptr<VirtualConn>& DTLSLane() { return dtls_; }
  base::PacketConn& Socket() { return *conn_; }

 private:
  std::unique_ptr<base::PacketConn> conn_;
  std::shared_ptr<VirtualConn> kex_;
  std::shared_ptr<VirtualConn> dtls_;
  std::once_flag closeOnce_;
};

class PacketListenerAdapter;

// One remote DTLS peer: its datagrams, routed by the adapter.
class PeerConn final : public base::PacketConn, public std::enable_shared_from_this<PeerConn> {
 public:
  PeerConn(std::weak_ptr<PacketListenerAdapter> adapter, std::shared_ptr<VirtualConn> src,
           base::NetAddr raddr, std::string prefix, base::Clock& clock, bool vouched = false);

  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, base::NetAddr& from) override;
  base::Result<size_t> WriteTo(base::ByteView data, const base::NetAddr& to) override;
  // The DTLS layer's close: releases the pending slot, signals, forgets the map entry.
  void Close() override;
  base::NetAddr LocalAddr() const override { return src_->LocalAddr(); }
  void SetReadDeadline(std::optional<base::SteadyTime> deadline) override;

  const base::NetAddr& RemoteAddr() const { return raddr_; }
  const std::string& Prefix() const { return prefix_; }
  // The key exchange vouched for its address when its first handshake record came.
  bool Vouched() const { return vouched_; }
  bool Closed() const { return closeCh_.Closed(); }

  void deliver(base::Bytes data, const base::NetAddr& from);
  // Bytes queued; for tests.
  size_t QueuedBytes() const { return bytes_.used(); }

  // Takes one datagram on the delivering thread.
  using Receiver = std::function<void(base::ByteView datagram)>;
  // From now on the peer's datagrams go to `receive` on the thread that
  // delivers them instead of waiting for ReadFrom: those already queued
  // first (on the calling thread), then each as it comes, one call at a time
  // and in arrival order. Set by the peer's reader once it no longer calls
  // ReadFrom. Cleared (nullptr) before what `receive` uses goes: that waits
  // for a call in progress on another thread.
  void SetReceiver(Receiver receive);
  // Ready once the peer is closed; a reader that left ReadFrom to a
  // receiver waits on it.
  base::Waitable& ClosedSignal() { return closeCh_; }
  // Eviction and adapter close, where the map entry has gone already.
  void closeInternal();

 private:
  friend class PacketListenerAdapter;
  void closeOnce(bool removeFromMap);
  // Gives the queued datagrams to the receiver until none is left; the
  // caller has set receiving_.
  void drainToReceiver();

  std::weak_ptr<PacketListenerAdapter> adapter_;
  std::shared_ptr<VirtualConn> src_;
  const base::NetAddr raddr_;
  const std::string prefix_;
  base::Clock& clock_;
  const bool vouched_;
  base::Chan<PacketEntry> ch_{kPeerQueue};
  queueBytes bytes_{kPeerQueueBytes};
  base::Chan<char> closeCh_{1};  // closed when the peer is closed
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<base::SteadyTime> deadline_;  // guarded by mu_
  // The receiver, and whether a thread is inside it (that thread drains the
  // queue before it leaves, so while receiving_ is clear nothing waits in
  // the queue). Guarded by recvMu_, taken before the queue's own lock.
  std::mutex recvMu_;
  std::shared_ptr<Receiver> receiver_;
  bool receiving_ = false;
  std::thread::id receivingThread_;
  std::condition_variable received_;  // receiving_ cleared
  // Place in the adapter's pending list; guarded by the adapter's mu_.
  std::optional<std::list<std::shared_ptr<PeerConn>>::iterator> pendingElem_;
};

struct AcceptResult {
  std::shared_ptr<PeerConn> conn;
  base::NetAddr raddr;
};

// The new peers waiting to be accepted: vouched ones first, each queue
// bounded. A peer queued wakes one waiting Accept, so that several tasks may
// wait in Accept at once without all waking for each peer.
class acceptQueue {
 public:
  // Queues `r` in the priority queue or the other one; false when that one
  // is full, or closed.
  bool TrySend(AcceptResult r, bool priority);
  // The next peer, a vouched one first; none once closed and drained, or
  // when `st` is stopped and none is queued.
  std::optional<AcceptResult> Recv(std::stop_token st);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable_any ready_;  // a peer was queued, or the queue closed
  std::deque<AcceptResult> hi_, lo_;   // guarded by mu_
  bool closed_ = false;                // guarded by mu_
};

class PacketListenerAdapter : public std::enable_shared_from_this<PacketListenerAdapter> {
 public:
  // Starts the peer-routing task at once. `vouched`, when given, tells the
  // senders whose handshakes the limits protect. Fails (base::ErrNoThread)
  // when the system has no thread for the task; `src` is closed then.
  static base::Result<std::shared_ptr<PacketListenerAdapter>> New(std::shared_ptr<VirtualConn> src,
                                                                  base::Clock& clock = base::Clock::Real(),
                                                                  int maxPending = 0, int maxPerPrefix = 0,
                                                                  VouchTest vouched = nullptr);
  ~PacketListenerAdapter();

  // The next new peer; ErrClosed once the adapter's routing has ended.
  base::Result<AcceptResult> Accept(std::stop_token st = {});
  // Marks the adapter closed and closes every peer. Idempotent.
  void Close();
  // The peer stops counting as a pending handshake.
  void HandshakeDone(const base::NetAddr& addr);

  int pendingLimit() const;
  int perPrefixLimit() const;
  // For tests and logs.
  int PendingCount() const;
  int PendingFor(const std::string& prefix) const;

 private:
  PacketListenerAdapter(std::shared_ptr<VirtualConn> src, base::Clock& clock, int maxPending,
                        int maxPerPrefix, VouchTest vouched);
  void readLoop();
  struct room {
    std::shared_ptr<PeerConn> victim;  // to be closed by the caller
    bool admit = true;
  };
  room makeRoomLocked(const std::string& prefix, bool vouched);
  void releasePendingLocked(PeerConn& p);
  void releasePending(PeerConn& p);
  void removePeer(PeerConn& p);

  friend class PeerConn;

  std::shared_ptr<VirtualConn> src_;
  base::Clock& clock_;
  acceptQueue accepts_;
  const int maxPending_;
  const int maxPerPrefix_;
  const VouchTest vouched_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<PeerConn>> conns_;  // guarded by mu_
  bool closed_ = false;                                     // guarded by mu_
  std::list<std::shared_ptr<PeerConn>> pending_;            // guarded by mu_, oldest first
  std::map<std::string, int> pendingByPrefix_;              // guarded by mu_
  std::jthread loop_;
};

// The source network of a sender: "192.0.2.0/24" for IPv4 (also when mapped
// into IPv6), "2001:db8:1:2::/64" for other IPv6.
std::string sourcePrefix(const base::NetAddr& addr);

}  // namespace kavrin::server
