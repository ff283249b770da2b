// Session keys: the short-lived pre-shared keys that a completed key exchange
// hands to the DTLS layer, one per device identity.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "server/internal/keyexchange/ticker.h"

namespace kavrin::keyexchange {

inline constexpr base::Duration defaultTTL = std::chrono::seconds(30);
inline constexpr base::Duration defaultCleanupInterval = std::chrono::seconds(10);

struct sessionEntry {
  base::SecretBytes psk;
  base::SteadyTime expiry;
};

// Safe for concurrent use. The sweeper runs from construction until Stop (or
// destruction).
class SessionStore {
 public:
  SessionStore(base::Duration ttl, base::Duration cleanupInterval, base::Clock& clock);
  ~SessionStore() { Stop(); }
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Records `psk` for the device, valid for the store's lifetime from now,
  // replacing any earlier key of that device.
  void Store(std::string_view deviceID, base::ByteView psk);
  // The device's key while it has not expired; it stays stored.
  std::optional<base::SecretBytes> Peek(std::string_view deviceID) const;
  void Delete(std::string_view deviceID);
  // Ends the sweeper; idempotent.
  void Stop();

  // Entries held, expired ones not yet swept included.
  size_t Len() const;

 private:
  void cleanup();

  base::Duration ttl_;
  base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, sessionEntry, std::less<>> entries_;  // guarded by mu_
  Ticker sweeper_;  // last: stopped and joined before the entries go
};

// Lifetime defaultTTL, swept every defaultCleanupInterval.
std::unique_ptr<SessionStore> NewSessionStore(base::Clock& clock = base::Clock::Real());
std::unique_ptr<SessionStore> newSessionStoreWithCleanup(base::Duration ttl, base::Duration interval,
                                                         base::Clock& clock = base::Clock::Real());

}  // namespace kavrin::keyexchange
