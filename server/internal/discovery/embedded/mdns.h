// The DNS message format as multicast DNS uses it: parsing (every packet
// comes from the network, so every length, count and compression pointer is
// checked against the packet) and writing with name compression. No I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrin::discovery::embedded::mdns {

// A domain name as its labels, without the root; labels may hold any byte.
using Name = std::vector<std::string>;

// Labels compared as DNS does: ASCII letters without regard to case.
bool nameEqual(const Name& a, const Name& b);
// "a.b.c." for log records.
std::string nameText(const Name& n);

enum : uint16_t { kTypeA = 1, kTypePTR = 12, kTypeTXT = 16, kTypeAAAA = 28, kTypeSRV = 33, kTypeANY = 255 };
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kClassANY = 255;
// In a question: a unicast reply is wanted. In a record: the cache-flush bit.
inline constexpr uint16_t kTopBit = 0x8000;
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;

// The largest message the responder reads or writes.
inline constexpr size_t kMaxMessage = 9000;
inline constexpr size_t kMaxNameWire = 255;

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;  // without the unicast-response bit
  bool unicastResponse = false;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;  // without the cache-flush bit
  bool cacheFlush = false;
  uint32_t ttl = 0;
  Name target;                                  // PTR and SRV
  uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<uint8_t> data;                    // A (4 bytes), AAAA (16), TXT and other types: the raw data
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;

  bool isResponse() const { return (flags & kFlagResponse) != 0; }
  uint8_t opcode() const { return uint8_t((flags >> 11) & 0xF); }
};

// Errors say what was malformed ("mdns: truncated header", ...).
base::Result<Message> parse(std::span<const uint8_t> packet);

// The wire form, names compressed. Fails when a name or the whole message is
// too long.
base::Result<std::vector<uint8_t>> write(const Message& m);

}  // namespace kavrin::discovery::embedded::mdns
