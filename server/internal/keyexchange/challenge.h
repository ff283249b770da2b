// Challenges: stateless proofs that the server issued a HELLO answer to one
// device recently. A challenge carries its sequence number and issue time and
// a MAC under a secret of this process; only redemption keeps state (the
// highest sequence number redeemed per device).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "server/internal/keyexchange/crypto.h"

namespace kavrin::keyexchange {

inline constexpr size_t kChallengeSize = 32;
inline constexpr base::Duration challengeTTL = std::chrono::seconds(5);
inline constexpr size_t challengeSeqOffset = 0;
inline constexpr size_t challengeTSOffset = 8;
inline constexpr size_t challengeMACOffset = 16;
inline constexpr size_t challengeMACLen = 16;

using Challenge = std::array<uint8_t, kChallengeSize>;

// Safe for concurrent use.
class ChallengeStore {
 public:
  // A store with a fresh random secret; see NewChallengeStore.
  ChallengeStore(base::ByteView secret, base::Duration ttl, base::Clock& clock);

  Challenge Generate(std::string_view deviceID);
  // The MAC matches and 0 <= age < ttl.
  bool Verify(std::string_view deviceID, base::ByteView challenge) const;
  // Verify, then consume: true at most once per sequence number and device,
  // and never for a sequence number below one already redeemed.
  bool Redeem(std::string_view deviceID, base::ByteView challenge);

  std::array<uint8_t, challengeMACLen> tag(std::string_view deviceID, base::ByteView first16) const;

 private:
  base::SecretBytes secret_;
  std::optional<HMACSHA256Key> mac_;  // the secret set up once; none when that failed
  std::atomic<uint64_t> seq_{0};
  base::Duration ttl_;
  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> highest_;  // guarded by mu_; never shrinks
};

// A store with lifetime challengeTTL and a fresh secret from the random source.
base::Result<std::unique_ptr<ChallengeStore>> NewChallengeStore(base::Clock& clock = base::Clock::Real());
base::Result<std::unique_ptr<ChallengeStore>> newChallengeStoreWithTTL(
    base::Duration ttl, base::Clock& clock = base::Clock::Real());

}  // namespace kavrin::keyexchange
