// The spend log: changes of a device's hello tokens, one line each, appended
// to "server.spends" beside "server.json" and flushed, so that spending a
// token costs one small append instead of rewriting the whole settings file.
// Load applies the records to what "server.json" holds and folds them into
// it; so does a save made to fold the log (when it has grown, and when the
// store closes).
//
// A line is the record's checksum (16 hex digits: the first 8 bytes of its
// SHA-256), one space, the record as a JSON array [device_id, [tokens
// before], [tokens after]] and a line feed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/config/config.h"

namespace kavrin::config {

// One change of a device's hello tokens.
struct Spend {
  std::string DeviceID;
  std::vector<std::string> Before;
  std::vector<std::string> After;

  bool operator==(const Spend&) const = default;
};

// The record's line, line feed included.
std::string encodeSpend(const Spend& s);

struct SpendLog {
  // The records up to the first one that could not be read.
  std::vector<Spend> Records;
  // 1-based number of a line that could not be read while lines follow it
  // (0: none). Records after it are not in Records. A last line that is cut
  // off or fails its checksum is not counted: its append never finished.
  size_t DamagedLine = 0;
  // The last line was cut off or failed its checksum, and is ignored.
  bool TornTail = false;
};

SpendLog decodeSpendLog(std::string_view text);

// Applies the records in order: a record changes the tokens of the first
// device with its identity only while they equal its Before list (a record
// that "server.json" already holds, or for a device since removed or paired
// again, changes nothing: tokens are random and never issued twice).
// Returns the number of records applied.
size_t applySpends(Config& cfg, const std::vector<Spend>& records);

}  // namespace kavrin::config
