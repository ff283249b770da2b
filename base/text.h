// Text helpers shared by the protocol, the configuration store and the logs:
// UTF-8 and UTF-16, unpadded base64url, RFC 3339 times, and the Go-style
// formatting that the system's messages use (%q quoting, durations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace base {

// ---- UTF-8 ----

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point at the start of `s`. Invalid or truncated sequences,
// surrogates and overlong forms decode as kRuneError with size 1; an empty
// input gives kRuneError with size 0.
char32_t DecodeRune(std::string_view s, size_t& size);
// Appends the UTF-8 form of `r` (kRuneError for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);
// The number of code points, each invalid byte counting as one U+FFFD.
size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);

// `s` without the ASCII white space (" \t\n\v\f\r") at its two ends.
inline std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}
// Replaces each run of invalid bytes by `replacement` (Go's strings.ToValidUTF8).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");
// The longest prefix of at most `maxBytes` bytes that does not cut a code point.
std::string_view TruncateUTF8(std::string_view s, size_t maxBytes);
// The prefix holding at most `maxRunes` code points (invalid bytes count as one).
std::string_view TruncateRunes(std::string_view s, size_t maxRunes);

// UTF-16, with surrogate pairs; invalid input becomes U+FFFD.
std::u16string ToUTF16(std::string_view s);
std::string FromUTF16(std::u16string_view s);

// ---- base64url without padding (RFC 4648 section 5) ----

std::string Base64URLEncode(ByteView b);
// Strict about the alphabet and padding ('=' is refused); line feeds and
// carriage returns are skipped. Errors: "illegal base64 data at input byte N".
Result<Bytes> Base64URLDecode(std::string_view s);

// ---- RFC 3339 ----

// "2006-01-02T15:04:05Z07:00" in local time (offset "Z" when UTC).
std::string FormatRFC3339(WallTime t);
// The same in UTC ("...Z").
std::string FormatRFC3339UTC(WallTime t);
// With nanoseconds, trailing zeros removed ("2006-01-02T15:04:05.999999999Z07:00"), local time.
std::string FormatRFC3339Nano(WallTime t);
// With milliseconds always present ("2006-01-02T15:04:05.000Z07:00"), local time.
std::string FormatRFC3339Millis(WallTime t);
// Accepts RFC 3339 with optional fractional seconds and "Z" or "+hh:mm".
Result<WallTime> ParseRFC3339(std::string_view s);

// ---- Go-style formatting ----

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space; other spaces, controls, format characters, private use and
// unassigned code points are not printable.
bool IsPrint(char32_t r);

// Go's strconv.Quote (%q): double-quoted, with \a \b \f \n \r \t \v \\ \"
// escapes, other control characters and invalid bytes as \xNN, and
// non-printable code points as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);
// Go's strconv.QuoteRune: single-quoted with the same escapes (a single quote
// is escaped, a double quote is not); values that are not code points print
// as U+FFFD.
std::string QuoteRune(char32_t r);
// Go's time.Duration.String: "0s", "1.5s", "100ms", "2h5m0s", "1µs", "-3s".
std::string FormatDuration(Duration d);
// Go's strconv.FormatFloat(v, 'g', -1, 64): the shortest text that reads
// back as `v`, in exponent form below 1e-4 and from 1e+06 ("1.5", "1e+06",
// "NaN", "+Inf").
std::string FormatFloat(double v);
// "0x%02X".
std::string Hex02(uint32_t v);
// Lower-case hexadecimal of bytes.
std::string HexEncode(ByteView b);

}  // namespace base
