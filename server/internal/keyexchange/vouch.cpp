/*
 * Maps the text form of a source IP to the moment its vouch ends, under one mutex. Add and Vouched
 * build the key the same way, so ports make no difference. Expired entries are swept out in Add
 * alone; Vouched just compares times, so Len may still count vouches that have ended.
 */
#include "server/internal/keyexchange/vouch.h"

#include <memory>

#include "base/sysnet.h"

namespace kavrin::keyexchange {

std::optional<std::string> vouchKey(const base::NetAddr& addr) {
  if (!addr.valid()) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.is4or4in6()) {
    auto ip = addr.ip4();
    inet_ntop(AF_INET, ip.data(), text, sizeof text);
  } else {
    auto ip = addr.ip16();
    inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  }
  return std::string(text);
}

AddressVouch::AddressVouch(base::Duration ttl, base::Clock& clock) : ttl_(ttl), clock_(clock) {}

std::unique_ptr<AddressVouch> NewAddressVouch(base::Duration ttl, base::Clock& clock) {
  return std::make_unique<AddressVouch>(ttl, clock);
}

void AddressVouch::Add(const base::NetAddr& addr) {
  auto key = vouchKey(addr);
  if (!key) return;
  base::SteadyTime now = clock_.SteadyNow();
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second <= now; });
  // Runs after the sweep, so a live vouch is dropped only if 256 remain. Renewing a known key
  // needs no new slot.
  if (!entries_.contains(*key) && entries_.size() >= maxVouchedSources) dropEarliestLocked();
  entries_[*key] = now + ttl_;
}

bool AddressVouch::Vouched(const base::NetAddr& addr) const {
  auto key = vouchKey(addr);
  if (!key) return false;
  base::SteadyTime now = clock_.SteadyNow();
  std::lock_guard lock(mu_);
  auto it = entries_.find(*key);
  // The end is exclusive: added at 0 s with a 30 s ttl, it fails at exactly 30 s.
  return it != entries_.end() && now < it->second;
}

size_t AddressVouch::Len() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// The caller holds mu_.
void AddressVouch::dropEarliestLocked() {
  auto earliest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (earliest == entries_.end() || it->second < earliest->second) earliest = it;
  }
  if (earliest != entries_.end()) entries_.erase(earliest);
}

}  // namespace kavrin::keyexchange
