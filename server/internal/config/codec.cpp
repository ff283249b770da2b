/*
 * Turns a Config into indented JSON and back, with the helpers for times, trimming and lower case
 * that go with it. Writing runs through one Writer, which tracks commas and depth, while
 * encodeConfig fixes the order of the members and leaves out optional ones without a value.
 * Reading repairs invalid UTF-8, parses the text into a document and walks it with small readers
 * that match member names regardless of case. Unknown members are ignored, and the first error
 * ends decoding without a partial result.
 */
#include "server/internal/config/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "server/internal/config/lower.h"

namespace kavrin::config {
namespace {

using Json = nlohmann::ordered_json;

// ---- writing ----

constexpr char kHex[] = "0123456789abcdef";

// Writes s as a quoted JSON string. ASCII is handled byte by byte; everything else is decoded and
// copied as UTF-8, except for invalid bytes, which become an escaped U+FFFD, and U+2028 and
// U+2029, which older JavaScript takes for line ends.
void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:
          // Control characters, and the HTML-significant characters so the
          // file stays safe to embed.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    size_t size = 0;
    const char32_t r = base::DecodeRune(s.substr(i), size);
    // The size tells a bad byte from a genuine U+FFFD in the text, which takes three bytes and is
    // copied as it stands.
    if (r == base::kRuneError && size == 1) {
      out.append("\\ufffd");
    } else if (r == 0x2028 || r == 0x2029) {
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out.push_back('"');
}

// Builds the indented form: every member and list element on its own line.
class Writer {
 public:
  // Moves the text out, so the writer is spent after this call.
  std::string take() { return std::move(out_); }

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }

  // Starts a member: the separator, the new line and the key.
  void key(std::string_view k) {
    element();
    appendString(out_, k);
    out_.append(": ");
    afterKey_ = true;
  }

  void string(std::string_view s) {
    element();
    appendString(out_, s);
  }
  void number(int64_t n) {
    element();
    out_.append(fmt::format("{}", n));
  }
  void boolean(bool b) {
    element();
    out_.append(b ? "true" : "false");
  }

 private:
  // Places a value or key: right after a key on the same line, otherwise on
  // a new line after a comma when the container already has an element.
  void element() {
    // The value after a key is not counted, because key() has already counted the whole member;
    // counting both would put a comma between key and value.
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    // The outermost value has no container around it and gets neither a comma nor a new line.
    if (!counts_.empty()) {
      if (counts_.back()++ > 0) out_.push_back(',');
      newline(counts_.size());
    }
  }
  void open(char c) {
    // This has to come before the push, so that the new container counts as an element of its
    // parent and not of itself.
    element();
    out_.push_back(c);
    counts_.push_back(0);
  }
  void close(char c) {
    const bool empty = counts_.back() == 0;
    // Popped before the new line, so the closing bracket lines up with the parent's depth; an
    // empty container stays on one line as {} or [].
    counts_.pop_back();
    if (!empty) newline(counts_.size());
    out_.push_back(c);
  }
  void newline(size_t depth) {
    out_.push_back('\n');
    out_.append(2 * depth, ' ');
  }

  std::string out_;
  std::vector<int> counts_;  // elements written so far, per open container
  bool afterKey_ = false;
};

void writeStrings(Writer& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

void writeDevice(Writer& w, const Device& d) {
  w.beginObject();
  w.key("device_id");
  w.string(d.DeviceID);
  w.key("name");
  w.string(d.Name);
  if (!d.PublicKey.empty()) {
    w.key("public_key");
    w.string(d.PublicKey);
  }
  w.key("last_seen");
  w.string(d.LastSeen);
  if (!d.HelloTokens.empty()) {
    w.key("hello_tokens");
    writeStrings(w, d.HelloTokens);
  }
  w.endObject();
}

void writeMapping(Writer& w, const GestureMapping& m) {
  w.beginObject();
  w.key("fingers");
  w.number(m.Fingers);
  w.key("direction");
  w.number(m.Direction);
  w.key("keys");
  w.beginArray();
  for (uint16_t k : m.Keys) w.number(k);
  w.endArray();
  w.endObject();
}

// ---- reading ----

// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 10000;

// Keys compare like this: ASCII letters and the two non-ASCII letters that
// fold to ASCII ones (KELVIN SIGN, LATIN SMALL LETTER LONG S) ignore case.
std::string foldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(s.substr(i), size);
    if (r == 0x212A) {
      out.push_back('k');
    } else if (r == 0x17F) {
      out.push_back('s');
    } else if (size == 1) {
      // A size of 1 means ASCII or a single invalid byte; the latter lies outside A to Z and
      // passes unchanged.
      const char c = s[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      out.append(s.substr(i, size));
    }
    // A size of zero would leave i where it is and loop for ever, so it counts as one byte.
    i += size == 0 ? 1 : size;
  }
  return out;
}

std::string_view kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

base::Error typeError(const Json& v, std::string_view field, std::string_view type) {
  std::string what(kindOf(v));
  // Only numbers show their value, as in "cannot unmarshal number 70000 into field
  // gesture_mappings.keys of type uint16".
  if (v.is_number()) what += " " + v.dump();
  return base::Errorf("cannot unmarshal {} into field {} of type {}", what, field, type);
}

// Each reader leaves `out` untouched for null, as an absent member.
base::Result<void> readString(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Fail(typeError(v, field, "string"));
  out = v.get<std::string>();
  return base::Ok();
}

base::Result<void> readBool(const Json& v, std::string_view field, bool& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_boolean()) return base::Fail(typeError(v, field, "bool"));
  out = v.get<bool>();
  return base::Ok();
}

base::Result<void> readOptBool(const Json& v, std::string_view field, std::optional<bool>& out) {
  if (v.is_null()) {
    // Null empties the optional, which makes the setting count as not set, even if an earlier
    // member had given it a value.
    out.reset();
    return base::Ok();
  }
  // Read into a local first, so a value of the wrong type leaves out as it was.
  bool b = false;
  if (auto r = readBool(v, field, b); !r) return r;
  out = b;
  return base::Ok();
}

// An integer literal within [lo, hi]; fractions and exponents are refused.
base::Result<void> readInt(const Json& v, std::string_view field, std::string_view type, int64_t lo,
                           int64_t hi, int64_t& out) {
  // The parser stores literals without a minus sign as unsigned, and is_number_integer is true for
  // those as well, so this test has to come first. No check against lo is needed here, since the
  // callers pass zero or a negative number for it.
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(hi)) return base::Fail(typeError(v, field, type));
    out = static_cast<int64_t>(n);
    return base::Ok();
  }
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) return base::Fail(typeError(v, field, type));
    out = n;
    return base::Ok();
  }
  return base::Fail(typeError(v, field, type));
}

// The limits of T become the accepted range, so the cast at the end loses nothing: for uint8, 255
// is taken, while 256 and -1 are errors and do not wrap to 0 and 255.
template <typename T>
base::Result<void> readNumber(const Json& v, std::string_view field, std::string_view type, T& out) {
  if (v.is_null()) return base::Ok();
  int64_t n = 0;
  if (auto r = readInt(v, field, type, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n); !r) {
    return r;
  }
  out = static_cast<T>(n);
  return base::Ok();
}

// A setting that is limited to a small range when used (the port, too, is
// tried and refused at listening): a whole number beyond the range of int is
// held at its nearest end, which the limit then treats as any other too
// large or too small value.
base::Result<void> readLimited(const Json& v, std::string_view field, int& out) {
  if (v.is_null()) return base::Ok();
  int64_t n = 0;
  // readInt would refuse a value above the int64 maximum, so it is capped beforehand. 3000000000
  // passes readInt and is clamped below to 2147483647, while 1.5 or a string is still an error.
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
    n = std::numeric_limits<int64_t>::max();
  } else if (auto r = readInt(v, field, "int", std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max(), n);
             !r) {
    return r;
  }
  out = static_cast<int>(
      std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  return base::Ok();
}

base::Result<void> readOptInt(const Json& v, std::string_view field, std::optional<int>& out) {
  if (v.is_null()) {
    out.reset();
    return base::Ok();
  }
  int n = 0;
  if (auto r = readLimited(v, field, n); !r) return r;
  out = n;
  return base::Ok();
}

// A list: null empties it, each element is read by `each` into a new entry.
template <typename T, typename F>
base::Result<void> readList(const Json& v, std::string_view field, std::vector<T>& out, F each) {
  if (v.is_null()) {
    out.clear();
    return base::Ok();
  }
  if (!v.is_array()) return base::Fail(typeError(v, field, "list"));
  // Built aside and moved into out only once each element has been read, so an error leaves the
  // old list whole.
  std::vector<T> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    // A null element is not skipped: its reader leaves the item at its default, so [null] under
    // "keys" gives one key with the value 0.
    T item{};
    if (auto r = each(e, item); !r) return r;
    list.push_back(std::move(item));
  }
  out = std::move(list);
  return base::Ok();
}

// Runs `member` for each member of an object with the folded key; null is
// an object without members.
template <typename F>
base::Result<void> readObject(const Json& v, std::string_view type, F member) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object())
    return base::Fail(base::Errorf("cannot unmarshal {} into value of type {}", kindOf(v), type));
  // Members run in file order, so when two names differ only in case, such as "Port" and "port",
  // the later one is read last and can overwrite the earlier.
  for (const auto& [k, value] : v.items()) {
    if (auto r = member(foldKey(k), value); !r) return r;
  }
  return base::Ok();
}

base::Result<void> readStrings(const Json& v, std::string_view field, std::vector<std::string>& out) {
  return readList(v, field, out, [&](const Json& e, std::string& s) { return readString(e, field, s); });
}

base::Result<void> readDevice(const Json& v, Device& d) {
  return readObject(v, "Device", [&](const std::string& k, const Json& value) -> base::Result<void> {
    // The names arrive folded, so the literals compared here must be in lower case; one with a
    // capital would never match.
    if (k == "device_id") return readString(value, "devices.device_id", d.DeviceID);
    if (k == "name") return readString(value, "devices.name", d.Name);
    if (k == "public_key") return readString(value, "devices.public_key", d.PublicKey);
    if (k == "last_seen") return readString(value, "devices.last_seen", d.LastSeen);
    if (k == "hello_tokens") return readStrings(value, "devices.hello_tokens", d.HelloTokens);
    return base::Ok();
  });
}

base::Result<void> readMapping(const Json& v, GestureMapping& m) {
  return readObject(v, "GestureMapping", [&](const std::string& k, const Json& value) -> base::Result<void> {
    if (k == "fingers") return readNumber(value, "gesture_mappings.fingers", "uint8", m.Fingers);
    if (k == "direction") return readNumber(value, "gesture_mappings.direction", "uint8", m.Direction);
    if (k == "keys") {
      return readList(value, "gesture_mappings.keys", m.Keys, [](const Json& e, uint16_t& key) {
        return readNumber(e, "gesture_mappings.keys", "uint16", key);
      });
    }
    return base::Ok();
  });
}

// A valid string can still empty out, because parseTime returns no time for the zero time and for
// years the clock cannot hold.
base::Result<void> readTime(const Json& v, std::string_view field, std::optional<base::WallTime>& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Fail(typeError(v, field, "time"));
  auto t = parseTime(v.get<std::string>());
  if (!t) return base::Fail(t.error());
  out = *t;
  return base::Ok();
}

// Members that are absent from the document keep what Config starts with. A new setting needs a
// line here and its counterpart in encodeConfig under the same name, or its value is lost between
// writing and reading.
base::Result<void> readConfig(const Json& v, Config& c) {
  return readObject(v, "Config", [&](const std::string& k, const Json& value) -> base::Result<void> {
    if (k == "server_id") return readString(value, "server_id", c.ServerID);
    if (k == "friendly_name") return readString(value, "friendly_name", c.FriendlyName);
    if (k == "port") return readLimited(value, "port", c.Port);
    if (k == "max_connections") return readLimited(value, "max_connections", c.MaxConnections);
    if (k == "auto_start") return readBool(value, "auto_start", c.AutoStart);
    if (k == "devices") return readList(value, "devices", c.Devices, readDevice);
    if (k == "gesture_mappings") return readList(value, "gesture_mappings", c.GestureMappings, readMapping);
    if (k == "cosmic_display_map") return readString(value, "cosmic_display_map", c.CosmicDisplayMap);
    if (k == "capture_display") return readString(value, "capture_display", c.CaptureDisplay);
    if (k == "suppress_native_vkb") return readOptBool(value, "suppress_native_vkb", c.SuppressNativeVKB);
    if (k == "theme_mode") return readString(value, "theme_mode", c.ThemeMode);
    if (k == "text_injection") return readOptBool(value, "text_injection", c.TextInjection);
    if (k == "type_key_delay_ms") return readOptInt(value, "type_key_delay_ms", c.TypeKeyDelayMS);
    if (k == "firewall_asked_for") return readString(value, "firewall_asked_for", c.FirewallAskedFor);
    if (k == "suppressed_app_notices") {
      return readStrings(value, "suppressed_app_notices", c.SuppressedAppNotices);
    }
    if (k == "update_check") return readOptBool(value, "update_check", c.UpdateCheck);
    if (k == "update_auto_apply") return readBool(value, "update_auto_apply", c.UpdateAutoApply);
    if (k == "last_update_check") return readTime(value, "last_update_check", c.LastUpdateCheck);
    if (k == "latest_version") return readString(value, "latest_version", c.LatestVersion);
    return base::Ok();
  });
}

// ---- times ----

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Taking off 399 makes the division round down for negative
  // years: -1 gives era -1 and year 399 within it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction adds up the lengths of the months since March: for 1 April it is (153 * 1 + 2) /
  // 5 = 31, the days of March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For the latter, y is 1969, era 4,
  // yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Full centuries are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it must be between 1 and 12 before this is called.
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  // Input that is too short fails here, before any read past its end. After a failure out may hold
  // part of a number and must not be used.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// Members outside the conditional helpers and checks are written even when empty, so devices and
// gesture_mappings appear as [] in a fresh configuration. The order of the calls is the order in
// the file.
std::string encodeConfig(const Config& c) {
  Writer w;
  w.beginObject();
  w.key("server_id");
  w.string(c.ServerID);
  w.key("friendly_name");
  w.string(c.FriendlyName);
  w.key("port");
  w.number(c.Port);
  w.key("max_connections");
  w.number(c.MaxConnections);
  w.key("auto_start");
  w.boolean(c.AutoStart);
  w.key("devices");
  w.beginArray();
  for (const auto& d : c.Devices) writeDevice(w, d);
  w.endArray();
  w.key("gesture_mappings");
  w.beginArray();
  for (const auto& m : c.GestureMappings) writeMapping(w, m);
  w.endArray();
  const auto optionalString = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.key(key);
    w.string(value);
  };
  // An unset optional leaves no member, while an explicit false is written, so the two remain
  // distinct in the file.
  const auto optionalBool = [&](std::string_view key, const std::optional<bool>& value) {
    if (!value) return;
    w.key(key);
    w.boolean(*value);
  };
  optionalString("cosmic_display_map", c.CosmicDisplayMap);
  optionalString("capture_display", c.CaptureDisplay);
  optionalBool("suppress_native_vkb", c.SuppressNativeVKB);
  optionalString("theme_mode", c.ThemeMode);
  optionalBool("text_injection", c.TextInjection);
  if (c.TypeKeyDelayMS) {
    w.key("type_key_delay_ms");
    w.number(*c.TypeKeyDelayMS);
  }
  optionalString("firewall_asked_for", c.FirewallAskedFor);
  if (!c.SuppressedAppNotices.empty()) {
    w.key("suppressed_app_notices");
    writeStrings(w, c.SuppressedAppNotices);
  }
  optionalBool("update_check", c.UpdateCheck);
  w.key("update_auto_apply");
  w.boolean(c.UpdateAutoApply);
  w.key("last_update_check");
  // With no check so far this writes the zero time, which parseTime turns back into an empty
  // value.
  w.string(formatTime(c.LastUpdateCheck));
  optionalString("latest_version", c.LatestVersion);
  w.endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

base::Result<Config> decodeConfig(std::string_view text) {
  // Invalid UTF-8 inside strings reads as U+FFFD instead of failing the file.
  const std::string valid = base::ToValidUTF8(text);
  // The callback can only discard a value, not report why, so this flag carries the reason out. It
  // has to be tested before the document is used, since parts of it may have been dropped.
  bool tooDeep = false;
  Json doc;
  try {
    doc = Json::parse(valid, [&](int depth, Json::parse_event_t, Json&) {
      if (depth <= kMaxDepth) return true;
      tooDeep = true;
      return false;
    });
  } catch (const Json::exception& e) {
    // The parser throws on malformed text; the exception ends here, and callers see an ordinary
    // error result.
    return base::Fail(base::Error(e.what()));
  }
  if (tooDeep) return base::Fail("exceeded max depth");
  // A document that is null or {} passes and yields this default configuration.
  Config c;
  if (auto r = readConfig(doc, c); !r) return base::Fail(r.error());
  return c;
}

std::string formatTime(const std::optional<base::WallTime>& t) {
  if (!t) return std::string(kZeroTime);
  return base::FormatRFC3339Nano(*t);
}

// Accepts the date and time with a capital T, an optional fraction after a point or comma, and
// then Z or a numeric offset. An empty optional is a success that means "no time"; malformed text
// is an error.
base::Result<std::optional<base::WallTime>> parseTime(std::string_view s) {
  const auto bad = [&] { return base::Fail(base::Errorf("parsing time {}: not RFC 3339", base::Quote(s))); };
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length must be tested before s[4] and the later fixed positions are read. 20 is the
  // shortest complete form, such as 2024-01-02T03:04:05Z, so s[19] below exists too.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  // The month is tested first because daysInMonth indexes its table with it. A leap second,
  // written as 60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.' || s[pos] == ',') {
    size_t n = 0;
    pos++;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped without rounding, which also keeps nanos
      // from overflowing: .1234567899 gives 123456789.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      n++;
      pos++;
    }
    if (n == 0) return bad();
    // Short fractions are scaled up to nanoseconds: .5 leaves n = 1 and nanos = 5, and eight
    // rounds of times ten make 500000000.
    for (; n < 9; n++) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh = 0, om = 0;
    // The order matters: each position is known to exist before it is read, as digits() checks its
    // own bounds and s[pos + 3] has a test of its own.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // The offset is subtracted below, since a clock ahead of UTC shows a later hour: +02:00 gives
    // 7200, and 12:00+02:00 becomes 10:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything left after the zone makes the whole text invalid, trailing blanks included.
  if (pos != s.size()) return bad();

  const int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second - offset;
  constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  // Compared after the offset is applied, so 0001-01-01T01:00:00+01:00 also reads as no time.
  if (secs == kZeroUnix && nanos == 0) return std::optional<base::WallTime>();
  // The wall clock counts nanoseconds in 64 bits: roughly the years 1678 to
  // 2262. Anything outside is no real check time and reads as never.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // kLimit is 9223372035 seconds. The one second taken off leaves room for up to 999999999
  // nanoseconds, so the sum below cannot overflow.
  if (secs < -kLimit || secs > kLimit) return std::optional<base::WallTime>();
  const auto d = std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
  return std::optional<base::WallTime>(
      base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(d)));
}

// Strips Unicode white space from both ends. The result is a view into the caller's text, which
// has to outlive it.
std::string_view trimSpace(std::string_view s) {
  const auto isSpace = [](char32_t r) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
      case 0x1680:
      case 0x2028:
      case 0x2029:
      case 0x202F:
      case 0x205F:
      case 0x3000:
        return true;
      default:
        return r >= 0x2000 && r <= 0x200A;
    }
  };
  while (!s.empty()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(s, size);
    // An invalid byte is no space and ends the trimming at this side.
    if (!(size > 1 || r != base::kRuneError) || !isSpace(r)) break;
    s.remove_prefix(size);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    // Continuation bytes have the form 10xxxxxx, and a code point has at most three of them: for
    // U+3000, stored as E3 80 80, the loop goes back two bytes and stops at E3.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      start--;
    size_t size = 0;
    const char32_t r = base::DecodeRune(s.substr(start), size);
    // If the decoded size does not reach the end of the text, the last bytes are not one whole
    // code point, and they are kept.
    if (start + size != s.size() || !isSpace(r)) break;
    s.remove_suffix(size);
  }
  return s;
}

// Maps one code point at a time through lowerRune, without regard to its neighbours. The reserved
// size is only a starting point, as a lower-case form can take a different number of bytes.
std::string lowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(s.substr(i), size);
    base::AppendRune(out, lowerRune(r));
    i += size;
  }
  return out;
}

}  // namespace kavrin::config
