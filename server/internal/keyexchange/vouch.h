// Address vouch: a source address that recently spent a live hello token is
// trusted a little more, so that its AUTH may take the priority lane.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/net.h"

namespace kavrin::keyexchange {

inline constexpr base::Duration VouchTTL = std::chrono::seconds(30);
inline constexpr size_t maxVouchedSources = 256;

// The key a vouch is kept under: the address's IP in canonical text form (an
// IPv4-mapped address as IPv4), without port or zone; none without an IP.
std::optional<std::string> vouchKey(const base::NetAddr& addr);

// Safe for concurrent use.
class AddressVouch {
 public:
  AddressVouch(base::Duration ttl, base::Clock& clock);

  // Vouches for the address for ttl from now (extending an earlier vouch).
  void Add(const base::NetAddr& addr);
  bool Vouched(const base::NetAddr& addr) const;

  size_t Len() const;

 private:
  void dropEarliestLocked();

  base::Duration ttl_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, base::SteadyTime> entries_;  // guarded by mu_: key -> end of the vouch
};

std::unique_ptr<AddressVouch> NewAddressVouch(base::Duration ttl, base::Clock& clock = base::Clock::Real());

}  // namespace kavrin::keyexchange
