/*
 * Checks the codec by turning readable hex strings into messages, decoding them with Parse and
 * comparing the typed record or the exact error text. Encoders are checked the other way: their
 * bytes are compared with golden hex strings, or fed back through Parse so that both directions
 * must agree. Small helpers at the top do the conversions and unwrap results, and tables of named
 * cases drive most of the tests. Error texts are compared in full, so a changed wording, or even a
 * changed letter case in a hex number, fails a test. The tests share no changing state and can run
 * in any order.
 */
#include "server/internal/protocol/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace kavrin::protocol {
namespace {

// "1A 02 00 68 69" → bytes.
base::Bytes hex(std::string_view s) {
  // Digits are collected in pairs and each pair becomes one byte. Spaces are skipped wherever they
  // stand, so they only serve the reader.
  base::Bytes out;
  std::string digits;
  for (char c : s) {
    if (c == ' ') continue;
    digits.push_back(c);
    if (digits.size() == 2) {
      out.push_back(uint8_t(std::strtoul(digits.c_str(), nullptr, 16)));
      digits.clear();
    }
  }
  // A lone digit at the end fails the test but does not stop it; the bytes completed before it are
  // still returned.
  EXPECT_TRUE(digits.empty()) << "odd hex digits in " << s;
  return out;
}

// The inverse of hex: upper-case pairs with one space between them and none at the ends, so golden
// strings must be written in just that form.
std::string toHex(const base::Bytes& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); i++) out += fmt::format("{}{:02X}", i ? " " : "", b[i]);
  return out;
}

// The first argument is taken by value and extended, so a caller's own buffer stays as it was and
// calls can be nested.
base::Bytes cat(base::Bytes a, const base::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

base::Bytes repeat(size_t n, uint8_t v) { return base::Bytes(n, v); }

// An accepted message yields a marker text instead of failing here, so the caller's comparison
// fails and shows that no error came back.
std::string parseError(const base::Bytes& msg) {
  auto r = Parse(msg);
  if (r) return "<no error>";
  return r.error().message();
}

// Uses EXPECT with an early return of a default T, because gtest's ASSERT macros can only leave a
// function that returns void. After a failure the caller therefore goes on with zeroed members,
// and its own checks may fail as well.
template <typename T>
T parseAs(const base::Bytes& msg) {
  auto r = Parse(msg);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return T{};
  // The opcode in the failure text tells which record was decoded when it is not the one asked
  // for.
  EXPECT_TRUE(std::holds_alternative<T>(*r)) << "opcode " << int(Opcode(*r));
  if (!std::holds_alternative<T>(*r)) return T{};
  return std::get<T>(*r);
}

// ---- Size rules of the fixed-size messages ----

struct FixedCase {
  // Spelled as in the codec's error texts, since the expected message is built from it.
  const char* name;
  const char* valid;
};

// One acceptable message for each fixed-size command except the two USB handshake ones, which are
// too long to spell out and have their own test. Bytes that Parse range-checks must hold permitted
// values here, such as a scroll style up to 2, or the size test would stop at a range error.
const FixedCase kFixed[] = {
    {"MOVE", "01 FF FF 02 00"},
    {"BTN", "02 01 01"},
    {"SCROLL", "03 FE FF 02"},
    {"HSCROLL", "04 05 00 00"},
    {"DBLCLICK", "05 01"},
    {"KEY", "06 1E 00 01"},
    {"GAMEPAD_AXIS", "07 01 00 80"},
    {"GAMEPAD_BTN", "08 03 01"},
    {"PING", "09 01 02 03 04 05 06 07 08"},
    {"PONG", "0A 01 02 03 04 05 06 07 08"},
    {"LATENCY_REPORT", "0B 10 27 00 00 00 10 00 00"},
    {"PEN", "0C 03 00 80 FF FF 00 40 28 23 D8 DC 10 0E"},
    {"VERSION", "12 0B"},
    {"MODE_SWITCH", "13 03"},
    {"ERROR", "14 0D"},
    {"GESTURE", "16 03 02"},
    {"MOVE_ABS", "1B 00 80 FF FF"},
    {"WATCH", "1D 01 02 03 00 04 00 05 00 06 00 07 00"},
    {"UNWATCH", "1E FF"},
    {"STREAM_SETTINGS", "1F 4B 3C 01"},
    {"PANZOOM", "20 01 01 F6 FF 0A 00 80 01 00 80 00 40"},
    {"INSTALL_GAMEPAD", "24"},
    {"APP_CAPTURE", "26 07 00 03 01"},
};

TEST(ParseTest, FixedSizeMessagesNeedTheirExactSize) {
  for (const FixedCase& c : kFixed) {
    SCOPED_TRACE(c.name);
    base::Bytes valid = hex(c.valid);
    auto ok = Parse(valid);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(Opcode(*ok), valid[0]);

    // One byte less and one byte more than the valid size must both fail, which shows that
    // fixed-size messages tolerate no trailing bytes.
    base::Bytes shorter(valid.begin(), valid.end() - 1);
    base::Bytes longer = cat(valid, {0x00});
    // Formatted in two passes: the doubled braces survive the first one as a plain placeholder.
    // For MOVE this gives "invalid MOVE command size: got {}, want 5", later filled with 4 and
    // then 6. The second pass needs fmt::runtime because the pattern is not a compile-time
    // constant.
    std::string want = fmt::format("invalid {} command size: got {{}}, want {}", c.name, valid.size());
    // INSTALL_GAMEPAD is a single byte, so its shortened form is empty and would report "empty
    // data" instead of a size.
    if (!shorter.empty()) {
      EXPECT_EQ(parseError(shorter), fmt::format(fmt::runtime(want), shorter.size()));
    }
    EXPECT_EQ(parseError(longer), fmt::format(fmt::runtime(want), longer.size()));
  }
}

TEST(ParseTest, USBHandshakeSizes) {
  // Opcode, version and 32 nonce bytes make 34; below, opcode, 16 identity bytes and 64 signature
  // bytes make 81.
  base::Bytes hello = cat(hex("21 0B"), repeat(USBNonceSize, 0xAB));
  base::Bytes auth = cat(cat(hex("17"), repeat(USBDeviceIDSize, 0x11)), repeat(USBSigSize, 0x22));
  ASSERT_EQ(hello.size(), USBHelloSize);
  ASSERT_EQ(auth.size(), USBAuthSize);

  USBHelloCmd h = parseAs<USBHelloCmd>(hello);
  EXPECT_EQ(h.Version, CurrentProtocolVersion);
  EXPECT_TRUE(std::all_of(h.Nonce.begin(), h.Nonce.end(), [](uint8_t b) { return b == 0xAB; }));
  USBAuthCmd a = parseAs<USBAuthCmd>(auth);
  // The first and last byte of each array are checked with different fill values, so a boundary
  // shifted between identity and signature would show.
  EXPECT_EQ(a.DeviceID[0], 0x11);
  EXPECT_EQ(a.DeviceID[15], 0x11);
  EXPECT_EQ(a.Signature[0], 0x22);
  EXPECT_EQ(a.Signature[63], 0x22);

  hello.pop_back();
  EXPECT_EQ(parseError(hello), "invalid USB_HELLO command size: got 33, want 34");
  auth.push_back(0);
  EXPECT_EQ(parseError(auth), "invalid USB_AUTH command size: got 82, want 81");
}

// ---- Decoded members ----

TEST(ParseTest, DecodesMembersAtTheirOffsets) {
  // FF FF is -1 as a signed little-endian number. The following cases use unequal byte pairs where
  // possible, so that swapped bytes or shifted offsets change the result.
  MoveCmd move = parseAs<MoveCmd>(hex("01 FF FF 02 00"));
  EXPECT_EQ(move.DX, -1);
  EXPECT_EQ(move.DY, 2);

  KeyCmd key = parseAs<KeyCmd>(hex("06 1E 01 01"));
  EXPECT_EQ(key.Keycode, 0x011E);
  EXPECT_EQ(key.State, 1);

  GamepadAxisCmd axis = parseAs<GamepadAxisCmd>(hex("07 01 00 80"));
  EXPECT_EQ(axis.AxisID, 1);
  // 00 80 is 0x8000, the lowest value of a signed 16-bit number; the sign must survive decoding.
  EXPECT_EQ(axis.Value, -32768);

  PingCmd ping = parseAs<PingCmd>(hex("09 01 02 03 04 05 06 07 08"));
  EXPECT_EQ(ping.Timestamp, 0x0807060504030201ull);

  LatencyReportCmd lat = parseAs<LatencyReportCmd>(hex("0B 10 27 00 00 00 10 00 00"));
  EXPECT_EQ(lat.RTT, 10000u);
  EXPECT_EQ(lat.Throughput, 0x1000u);

  // Tilt is signed and in hundredths of a degree: 28 23 is 0x2328 = 9000, or 90 degrees, and D8 DC
  // is 0xDCD8, which reads as -9000.
  PenCmd pen = parseAs<PenCmd>(hex("0C 03 00 80 FF FF 00 40 28 23 D8 DC 10 0E"));
  EXPECT_EQ(pen.Flags, PenCmd::FlagInRange | PenCmd::FlagTip);
  EXPECT_EQ(pen.X, 0x8000);
  EXPECT_EQ(pen.Y, 0xFFFF);
  EXPECT_EQ(pen.Pressure, 0x4000);
  EXPECT_EQ(pen.TiltX, 9000);
  EXPECT_EQ(pen.TiltY, -9000);
  EXPECT_EQ(pen.Rotation, 3600);

  PanZoomCmd pz = parseAs<PanZoomCmd>(hex("20 01 01 F6 FF 0A 00 80 01 00 80 00 40"));
  EXPECT_EQ(pz.Phase, PanZoomChange);
  EXPECT_EQ(pz.Intent, PanZoomIntentZoom);
  EXPECT_EQ(pz.DX, -10);
  EXPECT_EQ(pz.DY, 10);
  // 80 01 is 0x0180 = 384, and 384 / 256 gives the factor 1.5.
  EXPECT_EQ(pz.Scale, 384);
  EXPECT_DOUBLE_EQ(pz.ScaleFactor(), 1.5);
  EXPECT_EQ(pz.AnchorX, 0x8000);
  EXPECT_EQ(pz.AnchorY, 0x4000);
  // A default record has scale 0, which must read as no zoom and not as a factor of zero.
  EXPECT_DOUBLE_EQ(PanZoomCmd{}.ScaleFactor(), 1.0);

  WatchCmd w = parseAs<WatchCmd>(hex("1D 01 02 03 00 04 00 05 00 06 00 07 01"));
  EXPECT_EQ(w.StreamID, 1);
  EXPECT_EQ(w.Level, 2);
  EXPECT_EQ(w.OriginTileX, 3);
  EXPECT_EQ(w.OriginTileY, 4);
  EXPECT_EQ(w.TilesW, 5);
  EXPECT_EQ(w.TilesH, 6);
  EXPECT_EQ(w.Seq, 0x0107);

  // The flag byte 07 counts as true here, whereas APP_CAPTURE rejects an enabled byte of 2.
  EXPECT_TRUE(parseAs<StreamSettingsCmd>(hex("1F 4B 3C 07")).RefineIdle);
  StreamSettingsCmd ss = parseAs<StreamSettingsCmd>(hex("1F 4B 3C 00"));
  EXPECT_EQ(ss.Quality, 75);
  EXPECT_EQ(ss.MaxFPS, 60);
  EXPECT_FALSE(ss.RefineIdle);

  AppCaptureCmd ac = parseAs<AppCaptureCmd>(hex("26 07 01 03 01"));
  EXPECT_EQ(ac.Seq, 0x0107);
  EXPECT_EQ(ac.Mode, ModePencil);
  EXPECT_TRUE(ac.Enabled);

  // Values the codec does not range-check pass through.
  EXPECT_EQ(parseAs<ModeSwitchCmd>(hex("13 09")).Mode, 9);
  // Version 10 differs from CurrentProtocolVersion and still decodes: comparing versions is left
  // to the caller of Parse.
  EXPECT_EQ(parseAs<VersionCmd>(hex("12 0A")).Version, 10);
  EXPECT_EQ(parseAs<BtnCmd>(hex("02 07 02")).Button, 7);
  EXPECT_EQ(parseAs<ErrorCmd>(hex("14 0D")).RejectedOpcode, 0x0D);
  EXPECT_EQ(parseAs<UnwatchCmd>(hex("1E FF")).StreamID, UnwatchAllStreams);
}

// ---- Errors of the variable-size and range-checked messages ----

struct ErrorCase {
  // Shown through SCOPED_TRACE when a case fails, so each name should identify its case within the
  // table.
  const char* name;
  base::Bytes msg;
  const char* want;
};

TEST(ParseTest, SizeAndRangeErrors) {
  // Several cases fix the order of checks or the numbers reported. TILE_NACK counts only the bytes
  // after its three-byte header: two tiles need 10, so 7 are too few. A count of 65535 with a
  // single byte behind it must give an error and not a read past the end. For APP_CAPTURE with
  // both bytes out of range, the mode is the one reported.
  const ErrorCase cases[] = {
      {"empty", {}, "empty data"},
      {"scroll style 3", hex("03 01 00 03"), "invalid SCROLL style: 0x03"},
      {"hscroll style ff", hex("04 01 00 FF"), "invalid HSCROLL style: 0xff"},
      {"text too short", hex("1A 02"), "invalid TEXT command size: got 2, want at least 3"},
      {"text longer than declared", hex("1A 02 00 68 69 21"), "invalid TEXT command size: got 6, want 5"},
      {"text shorter than declared", hex("1A 03 00 68 69"), "invalid TEXT command size: got 5, want 6"},
      {"server caps too short", hex("23 01"), "invalid SERVER_CAPS command size: got 2, want at least 3"},
      {"server caps text past the end", hex("23 01 05 77 69"),
       "invalid SERVER_CAPS os: string length 5 exceeds data at offset 2 (len=5)"},
      {"tile nack too short", hex("11 01"), "invalid TILE_NACK command size: got 2, want at least 3"},
      {"tile nack truncated", cat(hex("11 02 00"), repeat(7, 0)),
       "truncated TILE_NACK tile list: got 7 bytes for 2 tiles"},
      {"tile nack huge count", hex("11 FF FF 00"),
       "truncated TILE_NACK tile list: got 1 bytes for 65535 tiles"},
      {"app capture mode 4", hex("26 00 00 04 01"), "invalid APP_CAPTURE mode: 0x04"},
      {"app capture enabled 2", hex("26 00 00 03 02"), "invalid APP_CAPTURE enabled byte: 0x02"},
      {"app capture mode checked first", hex("26 00 00 FF FF"), "invalid APP_CAPTURE mode: 0xFF"},
      {"app capture size", hex("26 00 00 03"), "invalid APP_CAPTURE command size: got 4, want 5"},
      {"active window empty", hex("19"), "invalid ACTIVE_WINDOW title: offset 1 out of bounds (len=1)"},
      {"active window title past end", hex("19 05 41"),
       "invalid ACTIVE_WINDOW title: string length 5 exceeds data at offset 1 (len=3)"},
      {"active window no app id", hex("19 00"),
       "invalid ACTIVE_WINDOW app_id: offset 2 out of bounds (len=2)"},
      {"active window no version", hex("19 00 00"),
       "invalid ACTIVE_WINDOW version: offset 3 out of bounds (len=3)"},
      {"install gamepad with payload", hex("24 00"), "invalid INSTALL_GAMEPAD command size: got 2, want 1"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseError(c.msg), c.want);
  }
}

TEST(ParseTest, UnknownOpcodesCarryTheOpcode) {
  // Three groups: values that carry no message (0x00, 0x0D, 0x0E), messages that the server only
  // encodes (0x0F to 0x27 in this list), and values beyond the last opcode.
  const std::vector<uint8_t> undecoded = {0x00, 0x0D, 0x0E, 0x0F, 0x10, 0x15,
                                          0x18, 0x1C, 0x22, 0x27, 0x28, 0xFF};
  for (uint8_t op : undecoded) {
    SCOPED_TRACE(op);
    auto r = Parse(base::Bytes{op, 1, 2, 3});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("unknown opcode: 0x{:02X}", op));
    // The sentinel identifies the kind of error, while AsUnknownOpcode recovers which opcode it
    // was; both must work on the same error value.
    EXPECT_TRUE(base::Is(r.error(), ErrUnknownOpcode));
    auto unknown = AsUnknownOpcode(r.error());
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->Opcode, op);
    // Still recognised after a caller adds context.
    auto wrapped = AsUnknownOpcode(base::Wrap("parse", r.error()));
    ASSERT_TRUE(wrapped.has_value());
    EXPECT_EQ(wrapped->Opcode, op);
  }
  // The same opcodes without a payload: the result must not depend on what follows the opcode
  // byte.
  EXPECT_EQ(parseError(hex("0D")), "unknown opcode: 0x0D");
  EXPECT_EQ(parseError(hex("15")), "unknown opcode: 0x15");
  EXPECT_EQ(parseError(hex("28")), "unknown opcode: 0x28");
  EXPECT_EQ(UnknownOpcodeError{0xAB}.Error(), "unknown opcode: 0xAB");

  // Other parse errors are not unknown opcodes.
  auto sizeErr = Parse(hex("01 00"));
  // A size error belongs to a known opcode, so it must not be mistaken for an unsupported message.
  ASSERT_FALSE(sizeErr.has_value());
  EXPECT_FALSE(AsUnknownOpcode(sizeErr.error()).has_value());
}

TEST(ParseTest, DecodesExactlyTheThirtyDeviceAndSharedOpcodes) {
  int decoded = 0;
  for (int op = 0; op < 256; op++) {
    auto r = Parse(base::Bytes{uint8_t(op)});
    // Each message is a bare opcode, so nearly all known ones fail their size check. That still
    // counts as decoded; only the unknown-opcode error marks an opcode that Parse does not handle.
    bool unknown = !r && AsUnknownOpcode(r.error()).has_value();
    // 0x01 to 0x27 are 39 values; less the two gaps and the seven messages that are only encoded,
    // 30 remain.
    bool wantDecoded = op >= 0x01 && op <= 0x27 && op != 0x0D && op != 0x0E && op != OpcodeScreenConfig &&
                       op != OpcodeScreenTile && op != OpcodeWatchAck && op != OpcodeUSBAuthOK &&
                       op != OpcodeFrameEnd && op != OpcodeUSBChallenge && op != OpcodeAppCaptureAck;
    EXPECT_EQ(unknown, !wantDecoded) << "opcode " << op;
    if (!unknown) decoded++;
  }
  EXPECT_EQ(decoded, 30);
  // Ties the variant to the count above: a new decoded command needs a new alternative, and both
  // numbers here must change with it.
  EXPECT_EQ(std::variant_size_v<Command>, 30u);
}

// ---- Variable-size messages ----

TEST(ParseTest, Text) {
  EXPECT_EQ(parseAs<TextCmd>(hex("1A 02 00 68 69")).Text, "hi");
  EXPECT_EQ(parseAs<TextCmd>(hex("1A 00 00")).Text, "");
  // Not checked for UTF-8.
  EXPECT_EQ(parseAs<TextCmd>(hex("1A 01 00 FF")).Text, "\xFF");
  // 2C 01 is 300, which needs both length bytes. It also exceeds MaxTextRunes, showing that Parse
  // does not apply that limit.
  base::Bytes big = cat(hex("1A 2C 01"), repeat(300, 'a'));
  EXPECT_EQ(parseAs<TextCmd>(big).Text.size(), 300u);
}

TEST(ParseTest, TileNack) {
  TileNackCmd empty = parseAs<TileNackCmd>(hex("11 00 00"));
  EXPECT_TRUE(empty.FullRefresh());

  // The count asks for one tile of five bytes; the EE after it is ignored, unlike trailing bytes
  // in TEXT, SHORTCUT or the fixed-size messages.
  TileNackCmd one = parseAs<TileNackCmd>(hex("11 01 00 02 03 00 04 01 EE"));
  ASSERT_EQ(one.Tiles.size(), 1u);
  EXPECT_FALSE(one.FullRefresh());
  EXPECT_EQ(one.Tiles[0], (FrameTile{.Level = 2, .TileX = 3, .TileY = 0x0104}));

  TileNackCmd two = parseAs<TileNackCmd>(hex("11 02 00 00 01 00 02 00 07 FF FF 00 00"));
  ASSERT_EQ(two.Tiles.size(), 2u);
  EXPECT_EQ(two.Tiles[1], (FrameTile{.Level = 7, .TileX = 0xFFFF, .TileY = 0}));
}

TEST(ParseTest, ServerCaps) {
  // Gamepad value 5 is outside the named range and must read as GamepadNone instead of failing the
  // message.
  ServerCapsCmd caps = parseAs<ServerCapsCmd>(hex("23 05 00"));
  EXPECT_EQ(caps.Gamepad, GamepadNone);
  EXPECT_EQ(caps.OS, "");

  // The declared length of 5 covers just "linux"; the two zero bytes behind it are ignored.
  caps = parseAs<ServerCapsCmd>(cat(hex("23 02 05"), hex("6C 69 6E 75 78 00 00")));
  EXPECT_EQ(caps.Gamepad, GamepadNeedsDriver);
  EXPECT_EQ(caps.OS, "linux");
}

TEST(ParseTest, ActiveWindow) {
  // Only three empty texts are present. Title, application and version are required, but a message
  // that ends before the operating system still decodes, with that text empty.
  ActiveWindowCmd empty = parseAs<ActiveWindowCmd>(hex("19 00 00 00"));
  EXPECT_EQ(empty.Title, "");
  EXPECT_EQ(empty.AppID, "");
  EXPECT_EQ(empty.Version, "");
  EXPECT_EQ(empty.OS, "");

  // The final 99 lies behind the fourth text and is ignored.
  ActiveWindowCmd full = parseAs<ActiveWindowCmd>(hex("19 01 54 02 41 42 01 31 02 6F 73 99"));
  EXPECT_EQ(full.Title, "T");
  EXPECT_EQ(full.AppID, "AB");
  EXPECT_EQ(full.Version, "1");
  EXPECT_EQ(full.OS, "os");

  // A malformed operating-system text reads as empty.
  ActiveWindowCmd badOS = parseAs<ActiveWindowCmd>(hex("19 01 54 00 00 09 6F"));
  EXPECT_EQ(badOS.Title, "T");
  EXPECT_EQ(badOS.OS, "");
}

// ---- SHORTCUT ----

base::Bytes shortcut(const std::vector<ShortcutStep>& steps, int count = -1) {
  // Builds the wire form: opcode, count byte, then three bytes for each step, so two steps make 2
  // + 2 × 3 = 8 bytes. It checks nothing, which lets the error tests build sequences that Parse
  // must refuse.
  base::ByteWriter w;
  w.U8(OpcodeShortcut).U8(uint8_t(count < 0 ? steps.size() : size_t(count)));
  for (const ShortcutStep& s : steps) w.U8(s.Kind).LE16(s.Code);
  return w.take();
}

// All steps hold the same code. Parse counts each hold step, even for a repeated key, so 33 of
// these exceed the limit of 32.
std::vector<ShortcutStep> holds(size_t n) { return std::vector<ShortcutStep>(n, {ShortcutHoldKey, 29}); }

std::vector<ShortcutStep> join(std::vector<ShortcutStep> a, const std::vector<ShortcutStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ShortcutTest, ValidChords) {
  // Covers the edges of what is allowed: a wait of 0 before anything is held, a click during a
  // hold, and the longest wait of 5000 ms. That last wait is valid only because the one release
  // before it let go of both keys; the release's code 0xBEEF has no effect on validation.
  std::vector<ShortcutStep> steps = {{ShortcutWait, 0},  {ShortcutHoldKey, 29},     {ShortcutHoldKey, 46},
                                     {ShortcutClick, 1}, {ShortcutRelease, 0xBEEF}, {ShortcutWait, 5000},
                                     {ShortcutClick, 4}};
  ShortcutCmd cmd = parseAs<ShortcutCmd>(shortcut(steps));
  EXPECT_EQ(cmd.Steps, steps);

  // 32 keys held, released, then 32 more.
  auto many = join(join(holds(32), {{ShortcutRelease, 0}}), holds(32));
  // 32 + 1 + 32 steps. The limit applies to keys held at one time, not to the total, and a single
  // release brings the number back to zero.
  EXPECT_EQ(parseAs<ShortcutCmd>(shortcut(many)).Steps.size(), 65u);

  // Exactly the largest count.
  std::vector<ShortcutStep> clicks(MaxShortcutSteps, {ShortcutClick, 2});
  EXPECT_EQ(parseAs<ShortcutCmd>(shortcut(clicks)).Steps.size(), MaxShortcutSteps);
}

TEST(ShortcutTest, Errors) {
  // Step numbers in the texts count from 0, so the 33rd hold is step 32. Button 0x104 has a low
  // byte of 4, which would be a valid button, so it shows that the whole 16-bit code is checked.
  // The expected size follows from the count: two steps need 2 + 2 × 3 = 8 bytes.
  const ErrorCase cases[] = {
      {"one byte", hex("25"), "invalid SHORTCUT command size: got 1, want at least 2"},
      {"no steps", hex("25 00"), "invalid SHORTCUT: no steps"},
      {"no steps beats trailing bytes", hex("25 00 01 02 03"), "invalid SHORTCUT: no steps"},
      // The step limit is checked before the exact size.
      {"129 steps", hex("25 81"), "invalid SHORTCUT: 129 steps, limit is 128"},
      {"size for count", hex("25 02 01 1D 00"), "invalid SHORTCUT command size: got 5, want 8 for 2 steps"},
      {"trailing byte", cat(shortcut({{ShortcutClick, 1}}), {0}),
       "invalid SHORTCUT command size: got 6, want 5 for 1 steps"},
      {"33 holds", shortcut(holds(33)), "invalid SHORTCUT step 32: more than 32 keys held at once"},
      {"click button 3", shortcut({{ShortcutClick, 3}}), "invalid SHORTCUT step 0: click on button 0x03"},
      {"click button 0x104", shortcut({{ShortcutClick, 1}, {ShortcutClick, 0x104}}),
       "invalid SHORTCUT step 1: click on button 0x104"},
      {"wait while held", shortcut({{ShortcutHoldKey, 29}, {ShortcutWait, 10}}),
       "invalid SHORTCUT step 1: a wait while 1 keys are held"},
      // Held keys are reported before the wait's length.
      {"long wait while held", shortcut({{ShortcutHoldKey, 29}, {ShortcutHoldKey, 30}, {ShortcutWait, 9000}}),
       "invalid SHORTCUT step 2: a wait while 2 keys are held"},
      {"wait 5001", shortcut({{ShortcutWait, 5001}}),
       "invalid SHORTCUT step 0: wait of 5001 ms, limit is 5000"},
      {"kind 0", shortcut({{ShortcutClick, 1}, {0, 0}}), "invalid SHORTCUT step 1: unknown kind 0x00"},
      {"kind 5", shortcut({{5, 0}}), "invalid SHORTCUT step 0: unknown kind 0x05"},
      // The first failing step decides.
      {"first failure wins", shortcut({{ShortcutClick, 9}, {0, 0}}),
       "invalid SHORTCUT step 0: click on button 0x09"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseError(c.msg), c.want);
  }
}

// ---- Text helpers ----

TEST(TruncateTest, NeverSplitsACharacter) {
  const std::string ascii(300, 'a');
  const std::string twoByte = std::string(253, 'a') + "\xC3\xA9" + std::string(45, 'b');  // é at 253..254
  const std::string threeByte =
      std::string(253, 'a') + "\xE2\x82\xAC" + std::string(44, 'b');  // € at 253..255
  const std::string fourByte =
      std::string(252, 'a') + "\xF0\x9F\x98\x80" + std::string(44, 'b');        // at 252..255
  // Bytes 250 to 259 are all continuation bytes. Stepping back from 255 by the three bytes that a
  // four-byte character can need finds no start, so the cut stays at the limit.
  const std::string contRun = std::string(250, 'a') + std::string(10, '\x80');  // no start byte near 255
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    // Counted in bytes and not in characters: "héllo" has five characters but takes 6 bytes.
    size_t want;
  } cases[] = {
      {"short stays", "héllo", 255, 6},
      {"exact limit stays", std::string(255, 'a'), 255, 255},
      {"ascii cut at limit", ascii, 255, 255},
      {"two-byte char ends at limit", twoByte, 255, 255},
      {"two-byte char straddles", twoByte, 254, 253},
      {"three-byte char straddles", threeByte, 255, 253},
      {"four-byte char straddles", fourByte, 255, 252},
      {"no start byte within reach", contRun, 255, 255},
      {"limit zero", "abc", 0, 0},
      {"small limit inside char", "\xE2\x82\xAC", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate(c.in, c.limit).size(), c.want);
  }
}

TEST(ReadLenPrefixedTest, BoundsAndSuccess) {
  // The buffer is a temporary that is gone after this statement; the result can still be read
  // because LenPrefixed owns its text as a std::string.
  auto ok = readLenPrefixed(hex("00 02 68 69 00"), 1);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->text, "hi");
  // One length byte plus two text bytes. A caller adds this to its offset to reach the next text,
  // and the trailing 00 is not counted.
  EXPECT_EQ(ok->used, 3u);

  auto emptyText = readLenPrefixed(hex("00"), 0);
  ASSERT_TRUE(emptyText.has_value());
  EXPECT_EQ(emptyText->used, 1u);

  // An offset equal to the size is already out of bounds, since the length byte itself must be
  // present. The texts here carry no message name; in Parse's errors they follow a prefix such as
  // "invalid ACTIVE_WINDOW title: ".
  EXPECT_EQ(readLenPrefixed(hex("00 00"), 2).error().message(), "offset 2 out of bounds (len=2)");
  EXPECT_EQ(readLenPrefixed(hex("00 03 61 62"), 1).error().message(),
            "string length 3 exceeds data at offset 1 (len=4)");
  EXPECT_EQ(readLenPrefixed(hex("00 FF"), 1).error().message(),
            "string length 255 exceeds data at offset 1 (len=2)");
}

// ---- Encoders ----

TEST(EncodeTest, GoldenBytes) {
  std::array<uint8_t, 32> nonce;
  // Rising values make every nonce byte different, so a reordered or shifted copy would be
  // noticed.
  for (size_t i = 0; i < nonce.size(); i++) nonce[i] = uint8_t(i);
  std::array<uint8_t, 64> sig;
  sig.fill(0x5A);
  // 0x1234 must appear as 34 12 in the golden bytes, which fixes the little-endian order of tile
  // positions.
  const FrameTile tiles[] = {{1, 2, 3}, {0, 0x1234, 0xFFFF}};

  struct Case {
    const char* name;
    base::Bytes got;
    std::string want;
  } cases[] = {
      {"pong", EncodePong(0x0807060504030201ull), "0A 01 02 03 04 05 06 07 08"},
      {"error", EncodeError(0x0D), "14 0D"},
      {"server caps", EncodeServerCaps(GamepadReady, "windows"), "23 01 07 77 69 6E 64 6F 77 73"},
      {"usb auth ok", EncodeUSBAuthOK(), "18"},
      {"screen config", EncodeScreenConfig(2560, 1440, TileSize, 5, 7), "0F 00 0A A0 05 80 00 05 07 00"},
      {"screen tile", EncodeScreenTile(2, 1, 0, 3, 4, EncodingJPEG, 0, 1, hex("AA BB")),
       "10 02 01 00 00 00 03 00 04 00 01 00 01 02 00 AA BB"},
      {"screen tile no data", EncodeScreenTile(0, 0xFFFF, 0, 0, 0, EncodingLZ4, 0, 1, {}),
       "10 00 FF FF 00 00 00 00 00 00 02 00 01 00 00"},
      {"frame end empty", EncodeFrameEnd(0x0102, {}), "1C 02 01 00 00"},
      {"frame end", EncodeFrameEnd(9, tiles), "1C 09 00 02 00 01 02 00 03 00 00 34 12 FF FF"},
      {"watch ack", EncodeWatchAck(3, 0x0201), "15 03 01 02"},
      {"active window", EncodeActiveWindow("T", "ab", "", "linux"), "19 01 54 02 61 62 00 05 6C 69 6E 75 78"},
      {"app capture ack on", EncodeAppCaptureAck(0x0102, ModePencil, true), "27 02 01 03 01"},
      {"app capture ack off", EncodeAppCaptureAck(7, ModeTouchpad, false), "27 07 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(c.got), c.want);
  }

  base::Bytes challenge = EncodeUSBChallenge(nonce, sig);
  ASSERT_EQ(challenge.size(), USBChallengeSize);
  EXPECT_EQ(challenge[0], OpcodeUSBChallenge);
  // The nonce fills bytes 1 to 32 and the signature the 64 bytes from 33 on, giving 97 with the
  // opcode.
  EXPECT_EQ(base::Bytes(challenge.begin() + 1, challenge.begin() + 33),
            base::Bytes(nonce.begin(), nonce.end()));
  EXPECT_EQ(base::Bytes(challenge.begin() + 33, challenge.end()), base::Bytes(sig.begin(), sig.end()));
}

TEST(EncodeTest, USBTranscripts) {
  std::array<uint8_t, 32> client, server, pub;
  std::array<uint8_t, 16> id;
  // Each input gets its own fill value, so the checks of first and last bytes below reveal fields
  // that are swapped or have the wrong length.
  client.fill(0xC1);
  server.fill(0x5E);
  pub.fill(0x9B);
  id.fill(0x1D);

  base::Bytes st = USBServerTranscript(client, server);
  ASSERT_EQ(st.size(), 85u);
  EXPECT_EQ(std::string(st.begin(), st.begin() + 21), "kavrin usb server v11");
  // After the 21-byte label the client nonce takes 21 to 52 and the server nonce 53 to 84. The
  // order matters because a signature covers these exact bytes.
  EXPECT_EQ(st[21], 0xC1);
  EXPECT_EQ(st[52], 0xC1);
  EXPECT_EQ(st[53], 0x5E);
  EXPECT_EQ(st[84], 0x5E);

  base::Bytes ct = USBClientTranscript(client, server, id, pub);
  ASSERT_EQ(ct.size(), 133u);
  EXPECT_EQ(std::string(ct.begin(), ct.begin() + 21), "kavrin usb client v11");
  EXPECT_EQ(ct[21], 0xC1);
  EXPECT_EQ(ct[53], 0x5E);
  // The client transcript continues with the identity at 85 to 100 and the server's public key at
  // 101 to 132.
  EXPECT_EQ(ct[85], 0x1D);
  EXPECT_EQ(ct[100], 0x1D);
  EXPECT_EQ(ct[101], 0x9B);
  EXPECT_EQ(ct[132], 0x9B);
}

TEST(EncodeTest, LongTextsAreCutAtACharacterBoundary) {
  // € begins at 253, so bytes 254 and 255 continue it: cut to 253.
  std::string accented = std::string(253, 'a') + "\xE2\x82\xAC" + std::string(44, 'b');
  base::Bytes caps = EncodeServerCaps(GamepadNone, accented);
  // Byte 2 is the length, after the opcode and the gamepad value. It must state the shortened
  // length, or the receiver would expect bytes that were not written.
  EXPECT_EQ(caps[2], 253);
  EXPECT_EQ(caps.size(), 3u + 253);

  base::Bytes plain = EncodeServerCaps(GamepadNone, std::string(300, 'x'));
  EXPECT_EQ(plain[2], 255);
  EXPECT_EQ(plain.size(), 3u + 255);

  base::Bytes aw = EncodeActiveWindow(std::string(300, 't'), "id", "v", "os");
  EXPECT_EQ(aw[1], 255);
  // Decoding the result shows that cutting the title leaves the three texts behind it at offsets
  // the reader can follow.
  ActiveWindowCmd back = parseAs<ActiveWindowCmd>(aw);
  EXPECT_EQ(back.Title, std::string(255, 't'));
  EXPECT_EQ(back.AppID, "id");
  EXPECT_EQ(back.Version, "v");
  EXPECT_EQ(back.OS, "os");
}

TEST(EncodeTest, BothDirectionsOfSharedMessagesAgree) {
  EXPECT_EQ(parseAs<PongCmd>(EncodePong(42)).Timestamp, 42u);
  EXPECT_EQ(parseAs<ErrorCmd>(EncodeError(0x99)).RejectedOpcode, 0x99);
  ServerCapsCmd caps = parseAs<ServerCapsCmd>(EncodeServerCaps(GamepadNeedsDriver, "linux"));
  EXPECT_EQ(caps.Gamepad, GamepadNeedsDriver);
  EXPECT_EQ(caps.OS, "linux");
}

TEST(EncodeTest, ScreenTileFrameCount) {
  base::Bytes tile = EncodeScreenTile(2, 1, 0, 3, 4, EncodingJPEG, 0, 1, hex("AA BB"));
  ASSERT_EQ(tile.size(), ScreenTileHeaderLen + 2);
  EXPECT_EQ(tile[4], 0);
  EXPECT_EQ(tile[5], 0);
  // The count is patched in place at bytes 4 and 5, so a tile can be encoded before the number of
  // tiles in its frame is known.
  SetFrameTileCount(tile, 9);
  EXPECT_EQ(tile[4], 0x09);
  EXPECT_EQ(tile[5], 0x00);

  base::Bytes header = EncodeScreenTile(0, 0, 0, 0, 0, EncodingLZ4, 0, 1, {});
  SetFrameTileCount(header, 0x0302);
  EXPECT_EQ(header[4], 0x02);
  EXPECT_EQ(header[5], 0x03);

  // One byte short of a header. Offsets 4 and 5 exist in it, yet the message must stay untouched.
  base::Bytes shortMsg(14, 0xEE);
  SetFrameTileCount(shortMsg, 9);
  EXPECT_EQ(shortMsg, base::Bytes(14, 0xEE));
}

TEST(EncodeTest, ScreenTileHeaderInPlaceMatchesTheWholeMessage) {
  const base::Bytes data = hex("01 02 03 04 05");
  const base::Bytes whole = EncodeScreenTile(3, 0x1234, 7, 0x0506, 0x0708, EncodingLZ4, 2, 4, data);
  // The header written in front of the data where it already lies.
  base::Bytes inPlace(ScreenTileHeaderLen, 0xEE);
  // The header area starts as 0xEE, so a header byte left unwritten would differ from the whole
  // message.
  inPlace.insert(inPlace.end(), data.begin(), data.end());
  PutScreenTileHeader(inPlace, 3, 0x1234, 7, 0x0506, 0x0708, EncodingLZ4, 2, 4, uint16_t(data.size()));
  EXPECT_EQ(inPlace, whole);
  // Too short for a header: left alone.
  base::Bytes shortMsg(ScreenTileHeaderLen - 1, 0xEE);
  PutScreenTileHeader(shortMsg, 3, 1, 1, 1, 1, EncodingLZ4, 0, 1, 0);
  EXPECT_EQ(shortMsg, base::Bytes(ScreenTileHeaderLen - 1, 0xEE));
}

TEST(EncodeTest, LengthFieldsAlwaysMatchWhatFollows) {
  // Tile data beyond the 16-bit length is never written.
  base::Bytes data(MaxTileFragmentData + 10, 0x77);
  base::Bytes tile = EncodeScreenTile(0, 0, 0, 0, 0, EncodingLZ4, 0, 1, data);
  // Ten bytes more than the length field can express: the data is clipped to 65535, so the field
  // and the actual size agree.
  EXPECT_EQ(tile.size(), ScreenTileHeaderLen + MaxTileFragmentData);
  EXPECT_EQ(base::LoadLE16(tile.data() + 13), MaxTileFragmentData);

  std::vector<FrameTile> tiles(MaxFrameEndTiles);
  base::Bytes end = EncodeFrameEnd(1, tiles);
  // 5 header bytes plus 239 tiles of 5 bytes make exactly 1200; one more tile would exceed the
  // limit for one message.
  EXPECT_EQ(end.size(), MaxFrameEndLen);
  EXPECT_EQ(MaxFrameEndLen, 1200u);
  EXPECT_EQ(base::LoadLE16(end.data() + 3), MaxFrameEndTiles);

  std::vector<FrameTile> tooMany(70000);
  base::Bytes huge = EncodeFrameEnd(1, tooMany);
  // 70000 does not fit 16 bits. The count must stop at 65535 and not wrap to 4464, and the list
  // must be cut to match it.
  EXPECT_EQ(base::LoadLE16(huge.data() + 3), 65535);
  EXPECT_EQ(huge.size(), frameEndHeaderLen + 65535 * frameTileLen);
}

TEST(EncodeTest, FragmentLimits) {
  EXPECT_EQ(ScreenTileHeaderLen + MaxTileFragmentPayloadDTLS, 1213u);
  EXPECT_EQ(MaxTileFragmentPayloadUSB, 32753u);
}

// ---- Sequence numbers and defaults ----

TEST(SeqTest, WrapAroundOrder) {
  // The difference is taken modulo 65536 and read as signed: 0 after 65535 gives 1, so it is
  // newer. At a distance of exactly 32768 the result is -32768 in both directions, so neither
  // number counts as newer than the other.
  struct Case {
    uint16_t seq, last;
    bool newer;
  } cases[] = {
      {5, 5, false},     {6, 5, true},     {4, 5, false},     {0, 65535, true},  {1, 65535, true},
      {65535, 0, false}, {32767, 0, true}, {32768, 0, false}, {0, 32768, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SeqNewer(c.seq, c.last), c.newer) << c.seq << " vs " << c.last;
  }
}

TEST(SeqTest, AppCaptureDefaultsOnInPencilModeOnly) {
  EXPECT_FALSE(AppCaptureDefault(ModeTouchpad));
  EXPECT_FALSE(AppCaptureDefault(ModePointer));
  EXPECT_FALSE(AppCaptureDefault(ModeGamepad));
  EXPECT_TRUE(AppCaptureDefault(ModePencil));
  // A value outside the named modes also gets the default of off.
  EXPECT_FALSE(AppCaptureDefault(4));
}

}  // namespace
}  // namespace kavrin::protocol
