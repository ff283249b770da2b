/*
 * Pins the exact text the configuration codec writes and what it accepts when reading. Most cases
 * go through encodeConfig or decodeConfig and compare whole texts, single members or complete
 * records; the last two tests call the time and text helpers directly. The fixture sets the time
 * zone first, because expected times are written as UTC.
 */
#include "server/internal/config/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>

namespace kavrin::config {
namespace {

using ::testing::HasSubstr;

// Times print in local time; these tests pin it to UTC.
class CodecTest : public ::testing::Test {
 protected:
  // Setting TZ only changes the environment; tzset makes the C library read it again.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// The nanoseconds are added, also for times before 1970: at(-1, 500'000'000) is half a second
// before the epoch, not one and a half.
base::WallTime at(int64_t unixSeconds, int64_t nanos = 0) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)));
}

TEST_F(CodecTest, EncodesEveryMemberInOrder) {
  Config c;
  c.ServerID = "sid";
  c.FriendlyName = "Name";
  c.Port = 4444;
  c.MaxConnections = 3;
  c.AutoStart = true;
  // The second device shows which empty members disappear: public_key and hello_tokens are left
  // out, while last_seen is still written as "".
  c.Devices = {{"d1", "Phone", "pk", "2026-01-02T03:04:05Z", {"t1", "t2"}}, {"d2", "Tab", "", "", {}}};
  c.GestureMappings = {{4, 2, {}}};
  c.CosmicDisplayMap = "eDP-1";
  c.CaptureDisplay = "disp";
  // A false that was set has to appear in the output. If it were left out, it would read back as
  // absent, and loading turns an absent value into true.
  c.SuppressNativeVKB = false;
  c.ThemeMode = "light";
  c.TextInjection = true;
  c.TypeKeyDelayMS = 5;
  c.FirewallAskedFor = "fw";
  c.SuppressedAppNotices = {"a"};
  c.UpdateCheck = false;
  c.UpdateAutoApply = true;
  c.LastUpdateCheck = at(1767323045, 500'000'000);
  c.LatestVersion = "1.0";
  EXPECT_EQ(encodeConfig(c), R"({
  "server_id": "sid",
  "friendly_name": "Name",
  "port": 4444,
  "max_connections": 3,
  "auto_start": true,
  "devices": [
    {
      "device_id": "d1",
      "name": "Phone",
      "public_key": "pk",
      "last_seen": "2026-01-02T03:04:05Z",
      "hello_tokens": [
        "t1",
        "t2"
      ]
    },
    {
      "device_id": "d2",
      "name": "Tab",
      "last_seen": ""
    }
  ],
  "gesture_mappings": [
    {
      "fingers": 4,
      "direction": 2,
      "keys": []
    }
  ],
  "cosmic_display_map": "eDP-1",
  "capture_display": "disp",
  "suppress_native_vkb": false,
  "theme_mode": "light",
  "text_injection": true,
  "type_key_delay_ms": 5,
  "firewall_asked_for": "fw",
  "suppressed_app_notices": [
    "a"
  ],
  "update_check": false,
  "update_auto_apply": true,
  "last_update_check": "2026-01-02T03:04:05.5Z",
  "latest_version": "1.0"
}
)");
}

TEST_F(CodecTest, EscapesText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"bad\xFFx\xC3", R"("bad\ufffdx\ufffd")"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.ServerID = c.in;
    const std::string out = encodeConfig(cfg);
    EXPECT_THAT(out, HasSubstr("\"server_id\": " + c.want + ",\n")) << c.in;
    // What is written reads back as written (invalid bytes as U+FFFD).
    auto back = decodeConfig(out);
    ASSERT_TRUE(back) << back.error().message();
    // Only the case with invalid bytes is left out here, since it comes back with U+FFFD in their
    // place. 0xC3 could not serve as the mark: it also begins the valid é.
    if (c.in.find('\xFF') == std::string::npos) {
      EXPECT_EQ(back->ServerID, c.in);
    }
  }
}

TEST_F(CodecTest, DecodesFullRecordBack) {
  Config c;
  c.ServerID = "s";
  c.Devices = {{"d", "n", "k", "", {"t"}}};
  c.GestureMappings = {{3, 0, {125, 15}}, {5, 3, {65535}}};
  c.SuppressNativeVKB = false;
  c.TextInjection = false;
  c.TypeKeyDelayMS = -4;
  c.UpdateCheck = true;
  // A time before 1970 with all nine fraction digits: 1938-04-24T22:13:20.123456789Z. The delay of
  // -4 above must survive too, as limits are applied outside the codec.
  c.LastUpdateCheck = at(-1'000'000'000, 123'456'789);
  c.SuppressedAppNotices = {"x", "y"};
  auto back = decodeConfig(encodeConfig(c));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

TEST_F(CodecTest, MembersMatchAnyCaseAndNullIsAbsent) {
  auto c = decodeConfig(R"({"SERVER_ID": "a", "Devices": [{"Device_ID": "d", "PUBLIC_KEY": "k"}, null],
    "gesture_MAPPINGS": [{"FINGERS": 2, "keys": null}], "update_check": null, "port": null,
    "\u212Aeep": 1, "unknown": {"deep": [1, 2, {"x": null}]}, "ſerver_id": "b"})");
  ASSERT_TRUE(c) << c.error().message();
  // Both spellings name the same member and the later one wins. The second begins with U+017F
  // (long s), so the match folds case beyond ASCII.
  EXPECT_EQ(c->ServerID, "b");
  ASSERT_EQ(c->Devices.size(), 2u);
  EXPECT_EQ(c->Devices[0].DeviceID, "d");
  EXPECT_EQ(c->Devices[0].PublicKey, "k");
  // A null element is not skipped: it takes its place in the list as a device with zero values.
  EXPECT_EQ(c->Devices[1], Device{});
  ASSERT_EQ(c->GestureMappings.size(), 1u);
  EXPECT_EQ(c->GestureMappings[0].Fingers, 2);
  EXPECT_FALSE(c->UpdateCheck.has_value());
  EXPECT_EQ(c->Port, 0);
}

TEST_F(CodecTest, RefusesWrongTypesAndRanges) {
  // Each text breaks one rule. 1e3 is refused although its value is whole, 70000 does not fit a
  // 16-bit key code, 30 February is no date, and the last text has a second value after the
  // record.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "{",
      "[]",
      "\"text\"",
      "7",
      R"({"port": "4444"})",
      R"({"port": 1.5})",
      R"({"port": 1e3})",
      R"({"auto_start": 1})",
      R"({"suppress_native_vkb": "yes"})",
      R"({"devices": {}})",
      R"({"devices": [1]})",
      R"({"devices": [{"hello_tokens": [1]}]})",
      R"({"gesture_mappings": [{"direction": -1}]})",
      R"({"gesture_mappings": [{"keys": [70000]}]})",
      R"({"type_key_delay_ms": true})",
      R"({"last_update_check": 0})",
      R"({"last_update_check": "2026-02-30T00:00:00Z"})",
      R"({"server_id": "a"} {})",
  };
  for (const auto& text : bad) EXPECT_FALSE(decodeConfig(text)) << text;
}

TEST_F(CodecTest, DeepNestingIsAnErrorNotACrash) {
  // The brackets stand under an unknown key, so the depth limit must also hold for values that are
  // only skipped.
  const std::string deep = "{\"unknown\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
  auto c = decodeConfig(deep);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "exceeded max depth");
}

TEST_F(CodecTest, InvalidUTF8InTextReadsAsReplacement) {
  // The literal is split because a hex escape takes every hex digit that follows: "\xFFb" would be
  // read as one escape.
  auto c = decodeConfig(
      "{\"friendly_name\": \"a\xFF"
      "b\"}");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->FriendlyName,
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(CodecTest, Times) {
  struct Case {
    std::optional<base::WallTime> t;
    std::string text;
  };
  // Fractions lose their trailing zeros, so 120'000'000 ns prints as .12 while 1 ns needs all nine
  // digits. Each text must also parse back to the same time.
  const std::vector<Case> cases = {
      {std::nullopt, "0001-01-01T00:00:00Z"},
      {at(0), "1970-01-01T00:00:00Z"},
      {at(1767323045), "2026-01-02T03:04:05Z"},
      {at(1767323045, 120'000'000), "2026-01-02T03:04:05.12Z"},
      {at(1767323045, 1), "2026-01-02T03:04:05.000000001Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},
      {at(-86400), "1969-12-31T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTime(c.t), c.text);
    auto back = parseTime(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.t) << c.text;
  }

  struct Parsed {
    std::string text;
    std::optional<base::WallTime> want;
  };
  // Offsets are subtracted to get UTC: 05:04:05+02:00 and 22:04:05-05:00 of the day before are
  // both 03:04:05Z. A tenth fraction digit is cut off, not rounded. The last two read as empty:
  // one is the zero time written with an offset, the other is too early for the wall clock.
  const std::vector<Parsed> parsed = {
      {"2026-01-02T05:04:05+02:00", at(1767323045)},
      {"2026-01-01T22:04:05-05:00", at(1767323045)},
      {"2026-01-02T03:04:05.1234567891Z", at(1767323045, 123'456'789)},
      {"0001-01-01T02:00:00+02:00", std::nullopt},
      {"1200-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& p : parsed) {
    auto t = parseTime(p.text);
    ASSERT_TRUE(t) << p.text;
    EXPECT_EQ(*t, p.want) << p.text;
  }
  for (const char* bad :
       {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-01T00:00:00Z", "2026-01-02T24:00:00Z",
        "2026-01-02T03:04:60Z", "2026-01-02T03:04:05.Z", "2026-01-02 03:04:05Z", "2026-01-02T03:04:05+0200",
        "2026-01-02T03:04:05Zx", "2025-02-29T00:00:00Z"}) {
    EXPECT_FALSE(parseTime(bad)) << bad;
  }
}

TEST_F(CodecTest, TrimAndLowerCase) {
  EXPECT_EQ(trimSpace(" \t\n a b \r\v\f"), "a b");
  EXPECT_EQ(trimSpace("\xC2\xA0\xE3\x80\x80x\xE2\x80\x83"), "x");
  // Trimming leaves an invalid byte as it is; lowerCase, further down, replaces it with U+FFFD.
  EXPECT_EQ(trimSpace("\xFF "), "\xFF");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace(" \xE2\x80\x83 "), "");
  EXPECT_EQ(lowerCase("Krita.EXE"), "krita.exe");
  EXPECT_EQ(lowerCase("\xC3\x89\xCE\xA3\xD0\x96"), "\xC3\xA9\xCF\x83\xD0\xB6");  // ÉΣЖ -> éσж
  EXPECT_EQ(lowerCase("a\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kavrin::config
