// The key-exchange serving loop and its rate limits. Datagrams reach it before
// any authentication, so every one first passes a per-source token bucket and,
// outside the priority lane, an aggregate ceiling; only then is the costly
// handling (signature check, X25519) done.
#pragma once

#include <chrono>
#include <functional>

#include "base/bytes.h"
#include "base/net.h"
#include "server/internal/keyexchange/keyexchange.h"
#include "server/internal/keyexchange/ratelimit.h"

namespace kavrin::keyexchange {

// The per-source limit: a burst of 10, then 5 per second; buckets idle for
// 60 s are dropped.
inline constexpr double kexSourceBurst = 10;
inline constexpr double kexSourceRate = 5;
inline constexpr base::Duration kexSourceStaleAfter = std::chrono::seconds(60);
// Capacity, and refill per second, of the aggregate ceiling.
inline constexpr double kexCeilingBurst = 32;
// Datagrams longer than this are cut to it.
inline constexpr size_t kexReadBufferSize = 1024;
// Workers that answer the datagrams waiting on a durable write (AUTHs, and
// HELLOs spending a live token), and how many such datagrams may wait for
// one; beyond that they are dropped, as a lost datagram the device sends
// again.
inline constexpr int kexStoreWorkers = 8;
inline constexpr size_t kexStoreQueue = 64;

// Whether a datagram from this sender belongs to the priority lane.
using PriorityTest = std::function<bool(base::ByteView packet, const base::NetAddr& from)>;

// The priority test: a HELLO carrying a live hello token (not spent by the
// test), or an AUTH from an address that spent a token within the vouch's
// lifetime.
PriorityTest kexPriority(const HelloTokens& tokens, const AddressVouch& vouch);

// The rate limiters' key for a sender: the host part of its address text, or
// the whole text when it has no port.
std::string sourceKey(const base::NetAddr& addr);

// Serves key-exchange datagrams from `conn` until a read fails. The limits
// are applied in arrival order on the calling thread, which also answers
// plain HELLOs; a datagram whose answer waits on a durable write is answered
// by a worker once that write is done, while the loop reads on; a copy of
// such a datagram (same sender, same bytes) that arrives before the answer
// has gone out gets no answer of its own. Returns once every accepted
// datagram has been answered.
void handleKeyExchange(base::PacketConn& conn, Handler& handler, RateLimiter& perSource,
                       AggregateLimiter& ceiling, const PriorityTest& priority);

}  // namespace kavrin::keyexchange
