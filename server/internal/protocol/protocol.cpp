/*
 * Converts binary messages to typed Command values and builds several outgoing messages and the
 * USB transcripts as bytes. Parse takes the first byte as the opcode and sends messages with a
 * variable length or restricted values to parsers of their own. The others go through fixedRule,
 * which gives the one accepted size, and then decodeFixed, which reads fixed offsets without
 * bounds checks and therefore relies on that order. Multi-byte numbers are little-endian, and
 * decoding failures are returned in the Result.
 */
#include "server/internal/protocol/protocol.h"

#include <fmt/format.h>

#include <algorithm>

namespace kavrin::protocol {

namespace {

using base::ByteView;
using base::Error;
using base::Result;

Error sizeError(std::string_view name, size_t got, size_t want) {
  return base::Errorf("invalid {} command size: got {}, want {}", name, got, want);
}

Error sizeAtLeastError(std::string_view name, size_t got, size_t want) {
  return base::Errorf("invalid {} command size: got {}, want at least {}", name, got, want);
}

// The cast rereads the 16 bits as two's complement: bytes F6 FF load as 0xFFF6 and become -10.
int16_t le16s(const uint8_t* p) { return int16_t(base::LoadLE16(p)); }

// Both scroll directions share one layout: opcode, signed 16-bit distance, style byte. The flag
// only chooses which command type carries the distance.
Result<Command> parseScroll(ByteView msg, std::string_view name, bool horizontal) {
  if (msg.size() != 4) return base::Fail(sizeError(name, msg.size(), 4));
  const uint8_t* p = msg.data();
  uint8_t style = p[3];
  if (style > ScrollStyleContinuous)
    return base::Fail(base::Errorf("invalid {} style: 0x{:02x}", name, style));
  if (horizontal) return HScrollCmd{.DX = le16s(p + 1), .Style = style};
  return ScrollCmd{.DY = le16s(p + 1), .Style = style};
}

Result<Command> parseText(ByteView msg) {
  if (msg.size() < 3) return base::Fail(sizeAtLeastError("TEXT", msg.size(), 3));
  size_t n = base::LoadLE16(msg.data() + 1);
  // The size must match exactly, so both truncated text and trailing bytes are refused. A count of
  // 5 needs 8 bytes in all; a count of 0 is valid and gives an empty text.
  if (msg.size() != 3 + n) return base::Fail(sizeError("TEXT", msg.size(), 3 + n));
  return TextCmd{.Text = std::string(reinterpret_cast<const char*>(msg.data() + 3), n)};
}

// The minimum of 3 guarantees the support byte and the length byte of the system name. A length of
// 0 gives an empty name.
Result<Command> parseServerCaps(ByteView msg) {
  if (msg.size() < 3) return base::Fail(sizeAtLeastError("SERVER_CAPS", msg.size(), 3));
  uint8_t gamepad = msg[1];
  // A support value this codec does not know reads as none.
  if (gamepad > GamepadNeedsDriver) gamepad = GamepadNone;
  auto os = readLenPrefixed(msg, 2);
  if (!os) return base::Fail(base::Wrap("invalid SERVER_CAPS os", os.error()));
  return ServerCapsCmd{.OS = std::move(os->text), .Gamepad = gamepad};
}

// Decodes a shortcut whole or not at all: one bad step returns an error and drops the steps
// collected so far. Besides each step's own values, it checks the order of steps through a running
// count of held keys.
Result<Command> parseShortcut(ByteView msg) {
  if (msg.size() < 2) return base::Fail(sizeAtLeastError("SHORTCUT", msg.size(), 2));
  size_t count = msg[1];
  if (count == 0) return base::Fail("invalid SHORTCUT: no steps");
  if (count > MaxShortcutSteps) {
    return base::Fail(base::Errorf("invalid SHORTCUT: {} steps, limit is {}", count, MaxShortcutSteps));
  }
  // The exact size is settled before the loop, so each step's kind and code can be read without
  // further checks. The count comes from one byte and is already limited, so the product cannot
  // overflow.
  size_t want = 2 + shortcutStepSize * count;
  if (msg.size() != want) {
    return base::Fail(
        base::Errorf("invalid SHORTCUT command size: got {}, want {} for {} steps", msg.size(), want, count));
  }
  ShortcutCmd cmd;
  cmd.Steps.reserve(count);
  // Counts hold steps since the last release, repeated keys included. Hold, hold, click, release,
  // wait passes; hold, wait fails because one key is still down.
  size_t held = 0;
  for (size_t i = 0; i < count; i++) {
    const uint8_t* p = msg.data() + 2 + shortcutStepSize * i;
    ShortcutStep step{.Kind = p[0], .Code = base::LoadLE16(p + 1)};
    switch (step.Kind) {
      case ShortcutHoldKey:
        // Counting before comparing admits exactly MaxShortcutHeldKeys holds in one chord.
        if (++held > MaxShortcutHeldKeys) {
          return base::Fail(base::Errorf("invalid SHORTCUT step {}: more than {} keys held at once", i,
                                         MaxShortcutHeldKeys));
        }
        break;
      case ShortcutClick:
        // Only the single bits 1, 2 and 4 are accepted, so a combination such as 3 is an error.
        if (step.Code != 1 && step.Code != 2 && step.Code != 4) {
          return base::Fail(base::Errorf("invalid SHORTCUT step {}: click on button 0x{:02X}", i, step.Code));
        }
        break;
      case ShortcutRelease:
        // One release ends the whole chord, whatever its code says.
        held = 0;
        break;
      case ShortcutWait:
        // A wait inside a chord would stretch a key press; waits go between chords.
        if (held > 0) {
          return base::Fail(base::Errorf("invalid SHORTCUT step {}: a wait while {} keys are held", i, held));
        }
        if (step.Code > MaxShortcutWaitMs) {
          return base::Fail(base::Errorf("invalid SHORTCUT step {}: wait of {} ms, limit is {}", i, step.Code,
                                         MaxShortcutWaitMs));
        }
        break;
      default:
        return base::Fail(base::Errorf("invalid SHORTCUT step {}: unknown kind 0x{:02X}", i, step.Kind));
    }
    cmd.Steps.push_back(step);
  }
  return cmd;
}

Result<Command> parseTileNack(ByteView msg) {
  if (msg.size() < 3) return base::Fail(sizeAtLeastError("TILE_NACK", msg.size(), 3));
  size_t n = base::LoadLE16(msg.data() + 1);
  size_t have = msg.size() - 3;
  // Compared before the reserve, so a large claimed count cannot allocate more than the message
  // backs with data. Unlike TEXT, bytes after the list are tolerated, and a count of 0 gives an
  // empty list.
  if (have < frameTileLen * n) {
    return base::Fail(base::Errorf("truncated TILE_NACK tile list: got {} bytes for {} tiles", have, n));
  }
  TileNackCmd cmd;
  cmd.Tiles.reserve(n);
  for (size_t i = 0; i < n; i++) {
    const uint8_t* p = msg.data() + 3 + frameTileLen * i;
    cmd.Tiles.push_back(
        FrameTile{.Level = p[0], .TileX = base::LoadLE16(p + 1), .TileY = base::LoadLE16(p + 3)});
  }
  return cmd;
}

Result<Command> parseAppCapture(ByteView msg) {
  if (msg.size() != appCaptureSize) return base::Fail(sizeError("APP_CAPTURE", msg.size(), appCaptureSize));
  const uint8_t* p = msg.data();
  if (p[3] > ModePencil) return base::Fail(base::Errorf("invalid APP_CAPTURE mode: 0x{:02X}", p[3]));
  // Only 0 and 1 are accepted, so any other value is an error instead of counting as true.
  if (p[4] > 1) return base::Fail(base::Errorf("invalid APP_CAPTURE enabled byte: 0x{:02X}", p[4]));
  return AppCaptureCmd{.Seq = base::LoadLE16(p + 1), .Mode = p[3], .Enabled = p[4] == 1};
}

// Reads title, application id and version one after another, starting behind the opcode. The order
// of the table is the order in the message, and each field's start depends on the length of those
// before it, so a failure in any of the three rejects the message.
Result<Command> parseActiveWindow(ByteView msg) {
  ActiveWindowCmd cmd;
  size_t off = 1;
  struct Field {
    const char* context;
    std::string* out;
  };
  for (Field f :
       {Field{"invalid ACTIVE_WINDOW title", &cmd.Title}, Field{"invalid ACTIVE_WINDOW app_id", &cmd.AppID},
        Field{"invalid ACTIVE_WINDOW version", &cmd.Version}}) {
    auto text = readLenPrefixed(msg, off);
    if (!text) return base::Fail(base::Wrap(f.context, text.error()));
    *f.out = std::move(text->text);
    // used includes the length byte: a two-byte title at offset 1 moves the next field to offset
    // 4.
    off += text->used;
  }
  // The operating-system text came later to the protocol: optional, and
  // empty when it cannot be read.
  if (off < msg.size()) {
    if (auto os = readLenPrefixed(msg, off)) cmd.OS = std::move(os->text);
  }
  return cmd;
}

// Copies N bytes without a bounds check, so the caller must know that many follow p.
template <size_t N>
std::array<uint8_t, N> copyArray(const uint8_t* p) {
  std::array<uint8_t, N> a;
  std::copy_n(p, N, a.begin());
  return a;
}

// The size and name of each message with one exact size; size 0 for the others.
struct FixedRule {
  size_t size;
  const char* name;
};

// Each size has to cover the furthest byte decodeFixed reads for that opcode: PEN ends with a
// 16-bit value at offset 12, hence 14. A new fixed-size message needs a case in both switches,
// because with one only here decodeFixed would return an InstallGamepadCmd. Size 0 makes Parse
// report an unknown opcode.
FixedRule fixedRule(uint8_t opcode) {
  switch (opcode) {
    case OpcodeMove:
      return {5, "MOVE"};
    case OpcodeBtn:
      return {3, "BTN"};
    case OpcodeDblClick:
      return {2, "DBLCLICK"};
    case OpcodeKey:
      return {4, "KEY"};
    case OpcodeGamepadAxis:
      return {4, "GAMEPAD_AXIS"};
    case OpcodeGamepadBtn:
      return {3, "GAMEPAD_BTN"};
    case OpcodePing:
      return {9, "PING"};
    case OpcodePong:
      return {9, "PONG"};
    case OpcodeLatencyReport:
      return {9, "LATENCY_REPORT"};
    case OpcodePen:
      return {14, "PEN"};
    case OpcodeVersion:
      return {2, "VERSION"};
    case OpcodeModeSwitch:
      return {2, "MODE_SWITCH"};
    case OpcodeError:
      return {2, "ERROR"};
    case OpcodeGesture:
      return {3, "GESTURE"};
    case OpcodeUSBAuth:
      return {USBAuthSize, "USB_AUTH"};
    case OpcodeMoveAbs:
      return {5, "MOVE_ABS"};
    case OpcodeWatch:
      return {watchCmdLen, "WATCH"};
    case OpcodeUnwatch:
      return {2, "UNWATCH"};
    case OpcodeStreamSettings:
      return {4, "STREAM_SETTINGS"};
    case OpcodePanZoom:
      return {13, "PANZOOM"};
    case OpcodeUSBHello:
      return {USBHelloSize, "USB_HELLO"};
    case OpcodeInstallGamepad:
      return {1, "INSTALL_GAMEPAD"};
    default:
      return {0, nullptr};
  }
}

// Decodes a message whose size fixedRule has checked.
Command decodeFixed(const uint8_t* p) {
  // Values are passed on as received, with no range check, so code using these commands cannot
  // assume that a mode, state or button is a known one.
  switch (p[0]) {
    case OpcodeMove:
      return MoveCmd{.DX = le16s(p + 1), .DY = le16s(p + 3)};
    case OpcodeBtn:
      return BtnCmd{.Button = p[1], .State = p[2]};
    case OpcodeDblClick:
      return DblClickCmd{.Button = p[1]};
    case OpcodeKey:
      return KeyCmd{.Keycode = base::LoadLE16(p + 1), .State = p[3]};
    case OpcodeGamepadAxis:
      return GamepadAxisCmd{.AxisID = p[1], .Value = le16s(p + 2)};
    case OpcodeGamepadBtn:
      return GamepadBtnCmd{.ButtonID = p[1], .State = p[2]};
    case OpcodePing:
      return PingCmd{.Timestamp = base::LoadLE64(p + 1)};
    case OpcodePong:
      return PongCmd{.Timestamp = base::LoadLE64(p + 1)};
    case OpcodeLatencyReport:
      return LatencyReportCmd{.RTT = base::LoadLE32(p + 1), .Throughput = base::LoadLE32(p + 5)};
    case OpcodePen:
      return PenCmd{.Flags = p[1],
                    .X = base::LoadLE16(p + 2),
                    .Y = base::LoadLE16(p + 4),
                    .Pressure = base::LoadLE16(p + 6),
                    .TiltX = le16s(p + 8),
                    .TiltY = le16s(p + 10),
                    .Rotation = base::LoadLE16(p + 12)};
    case OpcodeVersion:
      return VersionCmd{.Version = p[1]};
    case OpcodeModeSwitch:
      return ModeSwitchCmd{.Mode = p[1]};
    case OpcodeError:
      return ErrorCmd{.RejectedOpcode = p[1]};
    case OpcodeGesture:
      return GestureCmd{.Fingers = p[1], .Direction = p[2]};
    case OpcodeUSBAuth:
      // The signature follows directly after the device id, so its offset moves with
      // USBDeviceIDSize.
      return USBAuthCmd{.DeviceID = copyArray<USBDeviceIDSize>(p + 1),
                        .Signature = copyArray<USBSigSize>(p + 1 + USBDeviceIDSize)};
    case OpcodeMoveAbs:
      return MoveAbsCmd{.X = base::LoadLE16(p + 1), .Y = base::LoadLE16(p + 3)};
    case OpcodeWatch:
      return WatchCmd{.StreamID = p[1],
                      .Level = p[2],
                      .OriginTileX = base::LoadLE16(p + 3),
                      .OriginTileY = base::LoadLE16(p + 5),
                      .TilesW = base::LoadLE16(p + 7),
                      .TilesH = base::LoadLE16(p + 9),
                      .Seq = base::LoadLE16(p + 11)};
    case OpcodeUnwatch:
      return UnwatchCmd{.StreamID = p[1]};
    case OpcodeStreamSettings:
      // Any non-zero byte turns RefineIdle on, unlike the strict enabled byte of APP_CAPTURE.
      return StreamSettingsCmd{.Quality = p[1], .MaxFPS = p[2], .RefineIdle = p[3] != 0};
    case OpcodePanZoom:
      return PanZoomCmd{.Phase = p[1],
                        .Intent = p[2],
                        .DX = le16s(p + 3),
                        .DY = le16s(p + 5),
                        .Scale = base::LoadLE16(p + 7),
                        .AnchorX = base::LoadLE16(p + 9),
                        .AnchorY = base::LoadLE16(p + 11)};
    case OpcodeUSBHello:
      return USBHelloCmd{.Version = p[1], .Nonce = copyArray<USBNonceSize>(p + 2)};
    case OpcodeInstallGamepad:
    default:  // fixedRule admits no other opcode
      return InstallGamepadCmd{};
  }
}

}  // namespace

// Maps 0..65535 onto pixels 0..size - 1, rounding to the nearest by adding half the divisor. With
// size 1920, 65535 gives 1919 and 32768 gives 960. The product is formed in 64 bits because it can
// exceed 32 for large sizes, and a size of 1 or less gives 0.
int32_t PositionPixel(uint16_t v, int32_t size) {
  if (size <= 1) return 0;
  return static_cast<int32_t>((int64_t{v} * (size - 1) + 65535 / 2) / 65535);
}

uint8_t Opcode(const Command& cmd) {
  // The generic lambda must compile for every alternative, so a type added to Command needs an
  // Opcode() method.
  return std::visit([](const auto& c) { return c.Opcode(); }, cmd);
}

std::string UnknownOpcodeError::Error() const { return fmt::format("unknown opcode: 0x{:02X}", Opcode); }

base::Error UnknownOpcodeError::ToError() const {
  // The sentinel carries the opcode so that it survives any wrapping.
  return base::Error::WithCause(Error(), base::Error(ErrUnknownOpcode).WithCode(Opcode));
}

// Walks from the outermost error down its causes, so the opcode is found even after callers have
// wrapped the error. The sentinel is compared by address, and an error without a code is passed
// over.
std::optional<UnknownOpcodeError> AsUnknownOpcode(const base::Error& err) {
  for (std::optional<base::Error> e = err; e; e = e->cause()) {
    if (e->sentinel() == &ErrUnknownOpcode && e->code()) return UnknownOpcodeError{uint8_t(*e->code())};
  }
  return std::nullopt;
}

base::Result<Command> Parse(base::ByteView msg) {
  // Has to come first, since the switch reads msg[0].
  if (msg.empty()) return base::Fail("empty data");
  switch (msg[0]) {
    case OpcodeScroll:
      return parseScroll(msg, "SCROLL", false);
    case OpcodeHScroll:
      return parseScroll(msg, "HSCROLL", true);
    case OpcodeTileNack:
      return parseTileNack(msg);
    case OpcodeActiveWindow:
      return parseActiveWindow(msg);
    case OpcodeText:
      return parseText(msg);
    case OpcodeServerCaps:
      return parseServerCaps(msg);
    case OpcodeShortcut:
      return parseShortcut(msg);
    case OpcodeAppCapture:
      return parseAppCapture(msg);
    default:
      break;
  }
  FixedRule rule = fixedRule(msg[0]);
  if (rule.size == 0) return base::Fail(UnknownOpcodeError{msg[0]}.ToError());
  // Members are read at fixed offsets, so the size is checked before anything else.
  if (msg.size() != rule.size) return base::Fail(sizeError(rule.name, msg.size(), rule.size));
  return decodeFixed(msg.data());
}

// Reads one length byte and that many bytes of text. The text is copied, so it outlives msg, and
// used tells the caller how far to advance.
base::Result<LenPrefixed> readLenPrefixed(base::ByteView msg, size_t offset) {
  if (offset >= msg.size()) {
    return base::Fail(base::Errorf("offset {} out of bounds (len={})", offset, msg.size()));
  }
  size_t n = msg[offset];
  // The check above keeps this subtraction from wrapping below zero. With 6 bytes and offset 2, 3
  // bytes are left for text, so a length of 4 fails.
  if (n > msg.size() - offset - 1) {
    return base::Fail(
        base::Errorf("string length {} exceeds data at offset {} (len={})", n, offset, msg.size()));
  }
  return LenPrefixed{.text = std::string(reinterpret_cast<const char*>(msg.data() + offset + 1), n),
                     .used = n + 1};
}

// Shortens text to at most limit bytes without splitting a UTF-8 character. The result is a view
// into s, so it must not outlive the storage behind s.
std::string_view truncate(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  // A UTF-8 character is at most four bytes, so one of the four bytes from
  // the limit down begins one unless the text is not UTF-8 there.
  for (size_t back = 0; back < 4 && back <= limit; back++) {
    size_t pos = limit - back;
    // s[pos] is the first byte dropped, and a cut is right where that byte begins a character. For
    // 61 C3 A9 with limit 2, A9 is a continuation byte, so the cut moves back to C3 and leaves
    // "a".
    if ((uint8_t(s[pos]) & 0xC0) != 0x80) return s.substr(0, pos);
  }
  // Reached when no character start was found, so the text is cut at the limit itself.
  return s.substr(0, limit);
}

// ---- Encoders ----

base::Bytes EncodePong(uint64_t timestamp) {
  return base::ByteWriter(9).U8(OpcodePong).LE64(timestamp).take();
}

base::Bytes EncodeError(uint8_t rejectedOpcode) {
  return base::ByteWriter(2).U8(OpcodeError).U8(rejectedOpcode).take();
}

base::Bytes EncodeServerCaps(uint8_t gamepad, std::string_view os) {
  // The length has to fit the single byte written below, so maxShortText must not exceed 255. The
  // extra 3 bytes are opcode, support value and length, the layout parseServerCaps reads.
  std::string_view text = truncate(os, maxShortText);
  return base::ByteWriter(3 + text.size())
      .U8(OpcodeServerCaps)
      .U8(gamepad)
      .U8(uint8_t(text.size()))
      .Raw(text)
      .take();
}

base::Bytes EncodeUSBChallenge(std::span<const uint8_t, USBNonceSize> serverNonce,
                               std::span<const uint8_t, USBSigSize> signature) {
  return base::ByteWriter(USBChallengeSize).U8(OpcodeUSBChallenge).Raw(serverNonce).Raw(signature).take();
}

base::Bytes EncodeUSBAuthOK() { return base::Bytes{OpcodeUSBAuthOK}; }

// Joins the parts without separators, which stays unambiguous because every part has a fixed size.
// Two sides get equal bytes only if they use the same parts in the same order, with the client's
// nonce first.
base::Bytes USBServerTranscript(std::span<const uint8_t, USBNonceSize> clientNonce,
                                std::span<const uint8_t, USBNonceSize> serverNonce) {
  static_assert(USBServerLabel.size() == USBLabelSize);
  return base::ByteWriter(USBServerTranscriptSize)
      .Raw(USBServerLabel)
      .Raw(clientNonce)
      .Raw(serverNonce)
      .take();
}

// Extends the label and nonces with the device id and the server's public key, so a change in
// either one changes the transcript.
base::Bytes USBClientTranscript(std::span<const uint8_t, USBNonceSize> clientNonce,
                                std::span<const uint8_t, USBNonceSize> serverNonce,
                                std::span<const uint8_t, USBDeviceIDSize> deviceID,
                                std::span<const uint8_t, USBPublicKeySize> serverPublicKey) {
  static_assert(USBClientLabel.size() == USBLabelSize);
  return base::ByteWriter(USBClientTranscriptSize)
      .Raw(USBClientLabel)
      .Raw(clientNonce)
      .Raw(serverNonce)
      .Raw(deviceID)
      .Raw(serverPublicKey)
      .take();
}

}  // namespace kavrin::protocol
