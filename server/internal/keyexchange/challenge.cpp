/*
 * Issues and checks 32-byte challenges: a sequence number, an issue time and a truncated HMAC that
 * binds both to a device ID. Generate and Verify compute the MAC through the same tag method, so a
 * challenge needs a store with the same secret to pass. Redeem runs Verify first, then records the
 * sequence number under the lock.
 */
#include "server/internal/keyexchange/challenge.h"

#include <chrono>

#include "server/internal/keyexchange/crypto.h"

namespace kavrin::keyexchange {

namespace {

constexpr size_t kSecretSize = 32;

uint64_t unixNanos(base::WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A time before the epoch becomes 0, since the cast would wrap a negative count into the far
  // future.
  return ns < 0 ? 0 : uint64_t(ns);
}

base::ByteView idBytes(std::string_view id) {
  return base::ByteView(reinterpret_cast<const uint8_t*>(id.data()), id.size());
}

}  // namespace

ChallengeStore::ChallengeStore(base::ByteView secret, base::Duration ttl, base::Clock& clock)
    : secret_(secret), ttl_(ttl), clock_(clock) {
  // On failure mac_ stays empty, and tag computes the HMAC from secret_ instead.
  if (auto k = HMACSHA256Key::New(secret_.view())) mac_ = std::move(*k);
}

base::Result<std::unique_ptr<ChallengeStore>> newChallengeStoreWithTTL(base::Duration ttl,
                                                                       base::Clock& clock) {
  base::SecretBytes secret(kSecretSize);
  if (auto r = RandomBytes(std::span(secret.data(), secret.size())); !r) {
    return base::Fail(base::Wrap("generate challenge secret", r.error()));
  }
  return std::make_unique<ChallengeStore>(secret.view(), ttl, clock);
}

base::Result<std::unique_ptr<ChallengeStore>> NewChallengeStore(base::Clock& clock) {
  return newChallengeStoreWithTTL(challengeTTL, clock);
}

std::array<uint8_t, challengeMACLen> ChallengeStore::tag(std::string_view deviceID,
                                                         base::ByteView first16) const {
  // Verify passes the whole challenge, so the view is cut to the 16 bytes before the MAC. That
  // fixed length also keeps the boundary with the variable-length ID unambiguous.
  const std::initializer_list<base::ByteView> parts = {idBytes(deviceID), first16.first(challengeMACOffset)};
  base::Result<std::array<uint8_t, kHMACSHA256Size>> mac = base::Fail("no prepared key");
  if (mac_) mac = mac_->Sum(parts);
  if (!mac) mac = HMACSHA256(secret_.view(), parts);
  std::array<uint8_t, challengeMACLen> out;
  std::copy_n(mac->begin(), challengeMACLen, out.begin());
  return out;
}

Challenge ChallengeStore::Generate(std::string_view deviceID) {
  Challenge c{};
  // Numbers start at 1, which leaves 0 for Redeem to refuse.
  uint64_t seq = seq_.fetch_add(1) + 1;
  base::StoreBE64(c.data() + challengeSeqOffset, seq);
  base::StoreBE64(c.data() + challengeTSOffset, unixNanos(clock_.Now()));
  auto mac = tag(deviceID, c);
  std::copy(mac.begin(), mac.end(), c.begin() + challengeMACOffset);
  return c;
}

bool ChallengeStore::Verify(std::string_view deviceID, base::ByteView challenge) const {
  if (challenge.size() != kChallengeSize) return false;
  auto want = tag(deviceID, challenge);
  if (!ConstantTimeEqual(want, challenge.subspan(challengeMACOffset, challengeMACLen))) return false;
  uint64_t issued = base::LoadBE64(challenge.data() + challengeTSOffset);
  uint64_t now = unixNanos(clock_.Now());
  // Unsigned arithmetic: a challenge dated ahead of the clock is refused
  // without ever forming a negative age.
  if (issued > now) return false;
  return now - issued < uint64_t(ttl_.count());
}

bool ChallengeStore::Redeem(std::string_view deviceID, base::ByteView challenge) {
  if (!Verify(deviceID, challenge)) return false;
  uint64_t seq = base::LoadBE64(challenge.data() + challengeSeqOffset);
  // Lookup and update share one lock, so two calls with the same challenge can't both succeed.
  std::lock_guard lock(mu_);
  auto it = highest_.find(deviceID);
  if (it == highest_.end()) {
    if (seq == 0) return false;
    highest_.emplace(std::string(deviceID), seq);
    return true;
  }
  // The counter is shared by all devices, so gaps are normal. After 7 is redeemed, an unused 5 is
  // refused too.
  if (it->second >= seq) return false;
  it->second = seq;
  return true;
}

}  // namespace kavrin::keyexchange
