// The text forms of the configuration: "server.json" encoding and decoding,
// times, and the small text rules the store applies (trimming, lower-casing).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "server/internal/config/config.h"

namespace kavrin::config {

// The record as pretty-printed JSON (two-space indent, members in record
// order, empty optional members left out) followed by one line feed. In text
// values <, > and & are escaped as \u003c, \u003e and \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, and invalid UTF-8 as \ufffd.
std::string encodeConfig(const Config& cfg);

// Reads a record. Keys match without regard to case, unknown keys are
// ignored, absent and null members keep their zero value. Invalid JSON, a
// value of the wrong type or out of range, and empty input are errors.
base::Result<Config> decodeConfig(std::string_view text);

// RFC 3339 with fractional seconds only when not zero, in local time; the
// zero time (empty) is "0001-01-01T00:00:00Z".
std::string formatTime(const std::optional<base::WallTime>& t);
// The inverse of formatTime; the zero time and times the wall clock cannot
// represent read as empty.
base::Result<std::optional<base::WallTime>> parseTime(std::string_view text);

// White space (Unicode) removed from both ends.
std::string_view trimSpace(std::string_view s);
// Unicode simple lower-case mapping; invalid bytes become U+FFFD.
std::string lowerCase(std::string_view s);

}  // namespace kavrin::config
