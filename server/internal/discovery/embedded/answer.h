// What the built-in responder says: its records for the one service
// instance, the answer to a query, the probe, the announcement and the
// goodbye, and the test for a conflicting claim. Pure: messages in,
// messages out; the responder's sockets live in responder_*.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "server/internal/discovery/embedded/mdns.h"

namespace kavrin::discovery::embedded {

// Time-to-live values of RFC 6762: host-bound records short, the others long.
inline constexpr uint32_t kHostTTL = 120;
inline constexpr uint32_t kOtherTTL = 4500;
// Answers to a legacy (non-5353) querier carry at most this.
inline constexpr uint32_t kLegacyTTL = 10;

struct Service {
  mdns::Name instance;  // "kavrin-<id>._kavrin._udp.local."
  mdns::Name type;      // "_kavrin._udp.local."
  mdns::Name host;      // "<host>.local."
  uint16_t port = 0;
};

// The service of the instance label on the port, with a host name of its
// own, so that it never competes with the name another responder holds for
// this computer.
Service makeService(std::string_view instanceLabel, uint16_t port);

// The addresses one interface answers with.
struct HostAddrs {
  std::vector<std::array<uint8_t, 4>> v4;
  std::vector<std::array<uint8_t, 16>> v6;
};

struct Answer {
  mdns::Message message;
  bool unicast = false;  // to the querier's address rather than the group
};

// The answer to `query`, received on an interface with `addrs`; none when
// nothing of ours is asked for. `legacy`: it came from a port other than 5353.
std::optional<Answer> answer(const mdns::Message& query, const Service& s, const HostAddrs& addrs,
                             bool legacy);

// An unsolicited response with every record; TTL 0 for the goodbye.
mdns::Message announcement(const Service& s, const HostAddrs& addrs, bool goodbye);

// The probe for the instance and host names, with the proposed records.
mdns::Message probe(const Service& s, const HostAddrs& addrs);

// Whether a response from elsewhere gives the instance other data than ours.
bool conflicts(const mdns::Message& response, const Service& s);

// The query a lookup of the instance sends: its SRV record.
mdns::Message lookupQuery(const Service& s, uint16_t id);
// Whether a response holds the instance's SRV record on the port.
bool answersLookup(const mdns::Message& response, const Service& s);

}  // namespace kavrin::discovery::embedded
