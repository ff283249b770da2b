/*
 * Keeps one pre-shared key per device in a map, each with a deadline on the steady clock. Peek
 * judges expiry itself, so a late sweep costs memory but never brings a key back. The sweeper
 * calls cleanup in the background, under the same mutex as the accessors.
 */
#include "server/internal/keyexchange/session.h"

#include <mutex>

namespace kavrin::keyexchange {

SessionStore::SessionStore(base::Duration ttl, base::Duration cleanupInterval, base::Clock& clock)
    : ttl_(ttl), clock_(clock), sweeper_(clock, cleanupInterval, [this] { cleanup(); }) {}

std::unique_ptr<SessionStore> newSessionStoreWithCleanup(base::Duration ttl, base::Duration interval,
                                                         base::Clock& clock) {
  return std::make_unique<SessionStore>(ttl, interval, clock);
}

std::unique_ptr<SessionStore> NewSessionStore(base::Clock& clock) {
  return newSessionStoreWithCleanup(defaultTTL, defaultCleanupInterval, clock);
}

void SessionStore::Store(std::string_view deviceID, base::ByteView psk) {
  sessionEntry e{base::SecretBytes(psk), clock_.SteadyNow() + ttl_};
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(std::string(deviceID), std::move(e));
}

std::optional<base::SecretBytes> SessionStore::Peek(std::string_view deviceID) const {
  base::SteadyTime now = clock_.SteadyNow();
  std::shared_lock lock(mu_);
  auto it = entries_.find(deviceID);
  // A key is still valid at the exact instant of its expiry, and the strict comparison in cleanup
  // agrees: stored at 0 s for 30 s, it is returned at 30 s.
  if (it == entries_.end() || now > it->second.expiry) return std::nullopt;
  return it->second.psk;
}

void SessionStore::Delete(std::string_view deviceID) {
  std::unique_lock lock(mu_);
  if (auto it = entries_.find(deviceID); it != entries_.end()) entries_.erase(it);
}

// Must not run with mu_ held: it waits for a running cleanup, which itself needs mu_.
void SessionStore::Stop() { sweeper_.Stop(); }

size_t SessionStore::Len() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

void SessionStore::cleanup() {
  base::SteadyTime tick = clock_.SteadyNow();
  std::unique_lock lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expiry < tick; });
}

}  // namespace kavrin::keyexchange
