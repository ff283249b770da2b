#include "server/internal/keyexchange/serve.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"

namespace kavrin::keyexchange {

namespace {

constexpr size_t kTokenHelloExtra = 3 + HelloTokenSize;  // bytes beyond the identity
constexpr size_t kAuthExtra = 3 + AuthPayloadSize;

// Whether answering this datagram may wait on a durable write of the
// configuration: an AUTH (its new hello tokens are stored before the answer)
// or a HELLO spending a live token (the spent token is stored before the
// challenge goes out); `priority` is the priority test's verdict, which for
// a HELLO with a token is whether the token is live.
bool mayStore(base::ByteView packet, bool priority) {
  if (packet.size() <= 2 || packet.size() < packet[2]) return false;
  const size_t rest = packet.size() - packet[2];
  return rest == kAuthExtra || (rest == kTokenHelloExtra && priority);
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
//
// A device that hears nothing for a while sends its AUTH again. Answered on
// its own, that copy would find the challenge redeemed by the original, still
// waiting on its write, and its refusal would overtake the session reply. So
// a datagram that is queued or being answered is remembered, by sender and
// bytes, until its answer has gone out; a copy arriving meanwhile gets no
// answer of its own (the original's answers both). A copy arriving after that
// is answered as any AUTH. Only jobs in the queue or in a worker are
// remembered, so the set stays as small as they are.
class StoreWorkers {
 public:
  enum class AddResult { kQueued, kPending, kBusy };

  StoreWorkers(base::PacketConn& conn, Handler& handler) {
    for (int i = 0; i < kexStoreWorkers; i++) {
      workers_.emplace_back([this, &conn, &handler] {
        StoreJob job;
        while (next(job)) {
          answer(conn, handler, job.packet, job.from);
          forget(job);
        }
      });
    }
  }
  ~StoreWorkers() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    queued_.notify_all();
    workers_.clear();
  }
  StoreWorkers(const StoreWorkers&) = delete;
  StoreWorkers& operator=(const StoreWorkers&) = delete;

  // kPending when the same datagram from the same sender is not answered
  // yet, kBusy when the queue is full.
  AddResult Add(base::ByteView packet, const base::NetAddr& from) {
    {
      std::lock_guard lock(mu_);
      if (std::ranges::any_of(pending_, [&](const StoreJob& j) { return sameJob(j, packet, from); })) {
        return AddResult::kPending;
      }
      if (jobs_.size() >= kexStoreQueue) return AddResult::kBusy;
      // Remembered and queued under one lock: a worker that takes the job at
      // once forgets it only after it is remembered.
      StoreJob job{base::Bytes(packet.begin(), packet.end()), from};
      jobs_.push_back(job);
      pending_.push_back(std::move(job));
    }
    // One job wakes one worker: waking them all would only have the others,
    // which find the queue empty, compete with it for a processor.
    queued_.notify_one();
    return AddResult::kQueued;
  }

 private:
  // The next job, in arrival order; false once closed and drained.
  bool next(StoreJob& job) {
    std::unique_lock lock(mu_);
    queued_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    return true;
  }

  static bool sameJob(const StoreJob& j, base::ByteView packet, const base::NetAddr& from) {
    return j.from == from && std::ranges::equal(j.packet, packet);
  }

  void forget(const StoreJob& job) {
    std::lock_guard lock(mu_);
    auto it =
        std::ranges::find_if(pending_, [&](const StoreJob& j) { return sameJob(j, job.packet, job.from); });
    if (it != pending_.end()) pending_.erase(it);
  }

  std::mutex mu_;
  std::condition_variable queued_;     // a job was queued, or the workers are closed
  std::deque<StoreJob> jobs_;          // guarded by mu_; at most kexStoreQueue
  bool closed_ = false;                // guarded by mu_
  std::vector<StoreJob> pending_;      // guarded by mu_; at most kexStoreQueue + kexStoreWorkers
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
    // A flood is dropped here: the sender's text is made for a debug record only.
    if (!perSource.Allow(sourceKey(from))) {
      if (base::log::Enabled(base::log::Level::kDebug)) {
        base::log::Debug("key exchange rate limited", {{"addr", from.String()}});
      }
      continue;
    }
    // The priority lane neither consults nor draws from the ceiling.
    const bool high = priority(packet, from);
    if (!high && !ceiling.Allow()) {
      if (base::log::Enabled(base::log::Level::kDebug)) {
        base::log::Debug("key exchange over aggregate ceiling", {{"addr", from.String()}});
      }
      continue;
    }
    if (!mayStore(packet, high)) {
      answer(conn, handler, packet, from);
      continue;
    }
    switch (storing.Add(packet, from)) {
      case StoreWorkers::AddResult::kQueued:
        break;
      case StoreWorkers::AddResult::kPending:
        base::log::Debug("key exchange request sent again while being answered", {{"addr", from.String()}});
        break;
      case StoreWorkers::AddResult::kBusy:
        base::log::Debug("key exchange busy", {{"addr", from.String()}});
        break;
    }
  }
}

}  // namespace kavrin::keyexchange
