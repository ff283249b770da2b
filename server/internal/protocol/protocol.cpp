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

// Every size is checked before a member is read, so the decoders below read
// at fixed offsets without further bounds checks.
const uint8_t* fixed(ByteView msg, size_t want, std::string_view name, Error& err) {
  if (msg.size() != want) {
    err = sizeError(name, msg.size(), want);
    return nullptr;
  }
  return msg.data();
}

int16_t le16s(const uint8_t* p) { return int16_t(base::LoadLE16(p)); }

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
  if (msg.size() != 3 + n) return base::Fail(sizeError("TEXT", msg.size(), 3 + n));
  return TextCmd{.Text = std::string(reinterpret_cast<const char*>(msg.data() + 3), n)};
}

Result<Command> parseServerCaps(ByteView msg) {
  if (msg.size() < 3) return base::Fail(sizeAtLeastError("SERVER_CAPS", msg.size(), 3));
  uint8_t gamepad = msg[1];
  // A support value this codec does not know reads as none.
  if (gamepad > GamepadNeedsDriver) gamepad = GamepadNone;
  auto os = readLenPrefixed(msg, 2);
  if (!os) return base::Fail(base::Wrap("invalid SERVER_CAPS os", os.error()));
  return ServerCapsCmd{.OS = std::move(os->text), .Gamepad = gamepad};
}

Result<Command> parseShortcut(ByteView msg) {
  if (msg.size() < 2) return base::Fail(sizeAtLeastError("SHORTCUT", msg.size(), 2));
  size_t count = msg[1];
  if (count == 0) return base::Fail("invalid SHORTCUT: no steps");
  if (count > MaxShortcutSteps) {
    return base::Fail(base::Errorf("invalid SHORTCUT: {} steps, limit is {}", count, MaxShortcutSteps));
  }
  size_t want = 2 + shortcutStepSize * count;
  if (msg.size() != want) {
    return base::Fail(
        base::Errorf("invalid SHORTCUT command size: got {}, want {} for {} steps", msg.size(), want, count));
  }
  ShortcutCmd cmd;
  cmd.Steps.reserve(count);
  size_t held = 0;
  for (size_t i = 0; i < count; i++) {
    const uint8_t* p = msg.data() + 2 + shortcutStepSize * i;
    ShortcutStep step{.Kind = p[0], .Code = base::LoadLE16(p + 1)};
    switch (step.Kind) {
      case ShortcutHoldKey:
        if (++held > MaxShortcutHeldKeys) {
          return base::Fail(base::Errorf("invalid SHORTCUT step {}: more than {} keys held at once", i,
                                         MaxShortcutHeldKeys));
        }
        break;
      case ShortcutClick:
        if (step.Code != 1 && step.Code != 2 && step.Code != 4) {
          return base::Fail(base::Errorf("invalid SHORTCUT step {}: click on button 0x{:02X}", i, step.Code));
        }
        break;
      case ShortcutRelease:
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
  if (p[4] > 1) return base::Fail(base::Errorf("invalid APP_CAPTURE enabled byte: 0x{:02X}", p[4]));
  return AppCaptureCmd{.Seq = base::LoadLE16(p + 1), .Mode = p[3], .Enabled = p[4] == 1};
}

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
    off += text->used;
  }
  // The operating-system text came later to the protocol: optional, and
  // empty when it cannot be read.
  if (off < msg.size()) {
    if (auto os = readLenPrefixed(msg, off)) cmd.OS = std::move(os->text);
  }
  return cmd;
}

template <size_t N>
std::array<uint8_t, N> copyArray(const uint8_t* p) {
  std::array<uint8_t, N> a;
  std::copy_n(p, N, a.begin());
  return a;
}

// The messages with one exact size.
Result<Command> parseFixed(ByteView msg) {
  Error err;
  const uint8_t* p = nullptr;
  switch (msg[0]) {
    case OpcodeMove:
      if (!(p = fixed(msg, 5, "MOVE", err))) break;
      return MoveCmd{.DX = le16s(p + 1), .DY = le16s(p + 3)};
    case OpcodeBtn:
      if (!(p = fixed(msg, 3, "BTN", err))) break;
      return BtnCmd{.Button = p[1], .State = p[2]};
    case OpcodeDblClick:
      if (!(p = fixed(msg, 2, "DBLCLICK", err))) break;
      return DblClickCmd{.Button = p[1]};
    case OpcodeKey:
      if (!(p = fixed(msg, 4, "KEY", err))) break;
      return KeyCmd{.Keycode = base::LoadLE16(p + 1), .State = p[3]};
    case OpcodeGamepadAxis:
      if (!(p = fixed(msg, 4, "GAMEPAD_AXIS", err))) break;
      return GamepadAxisCmd{.AxisID = p[1], .Value = le16s(p + 2)};
    case OpcodeGamepadBtn:
      if (!(p = fixed(msg, 3, "GAMEPAD_BTN", err))) break;
      return GamepadBtnCmd{.ButtonID = p[1], .State = p[2]};
    case OpcodePing:
      if (!(p = fixed(msg, 9, "PING", err))) break;
      return PingCmd{.Timestamp = base::LoadLE64(p + 1)};
    case OpcodePong:
      if (!(p = fixed(msg, 9, "PONG", err))) break;
      return PongCmd{.Timestamp = base::LoadLE64(p + 1)};
    case OpcodeLatencyReport:
      if (!(p = fixed(msg, 9, "LATENCY_REPORT", err))) break;
      return LatencyReportCmd{.RTT = base::LoadLE32(p + 1), .Throughput = base::LoadLE32(p + 5)};
    case OpcodePen:
      if (!(p = fixed(msg, 14, "PEN", err))) break;
      return PenCmd{.Flags = p[1],
                    .X = base::LoadLE16(p + 2),
                    .Y = base::LoadLE16(p + 4),
                    .Pressure = base::LoadLE16(p + 6),
                    .TiltX = le16s(p + 8),
                    .TiltY = le16s(p + 10),
                    .Rotation = base::LoadLE16(p + 12)};
    case OpcodeVersion:
      if (!(p = fixed(msg, 2, "VERSION", err))) break;
      return VersionCmd{.Version = p[1]};
    case OpcodeModeSwitch:
      if (!(p = fixed(msg, 2, "MODE_SWITCH", err))) break;
      return ModeSwitchCmd{.Mode = p[1]};
    case OpcodeError:
      if (!(p = fixed(msg, 2, "ERROR", err))) break;
      return ErrorCmd{.RejectedOpcode = p[1]};
    case OpcodeGesture:
      if (!(p = fixed(msg, 3, "GESTURE", err))) break;
      return GestureCmd{.Fingers = p[1], .Direction = p[2]};
    case OpcodeUSBAuth:
      if (!(p = fixed(msg, USBAuthSize, "USB_AUTH", err))) break;
      return USBAuthCmd{.DeviceID = copyArray<USBDeviceIDSize>(p + 1),
                        .Signature = copyArray<USBSigSize>(p + 1 + USBDeviceIDSize)};
    case OpcodeMoveAbs:
      if (!(p = fixed(msg, 5, "MOVE_ABS", err))) break;
      return MoveAbsCmd{.X = base::LoadLE16(p + 1), .Y = base::LoadLE16(p + 3)};
    case OpcodeWatch:
      if (!(p = fixed(msg, watchCmdLen, "WATCH", err))) break;
      return WatchCmd{.StreamID = p[1],
                      .Level = p[2],
                      .OriginTileX = base::LoadLE16(p + 3),
                      .OriginTileY = base::LoadLE16(p + 5),
                      .TilesW = base::LoadLE16(p + 7),
                      .TilesH = base::LoadLE16(p + 9),
                      .Seq = base::LoadLE16(p + 11)};
    case OpcodeUnwatch:
      if (!(p = fixed(msg, 2, "UNWATCH", err))) break;
      return UnwatchCmd{.StreamID = p[1]};
    case OpcodeStreamSettings:
      if (!(p = fixed(msg, 4, "STREAM_SETTINGS", err))) break;
      return StreamSettingsCmd{.Quality = p[1], .MaxFPS = p[2], .RefineIdle = p[3] != 0};
    case OpcodePanZoom:
      if (!(p = fixed(msg, 13, "PANZOOM", err))) break;
      return PanZoomCmd{.Phase = p[1],
                        .Intent = p[2],
                        .DX = le16s(p + 3),
                        .DY = le16s(p + 5),
                        .Scale = base::LoadLE16(p + 7),
                        .AnchorX = base::LoadLE16(p + 9),
                        .AnchorY = base::LoadLE16(p + 11)};
    case OpcodeUSBHello:
      if (!(p = fixed(msg, USBHelloSize, "USB_HELLO", err))) break;
      return USBHelloCmd{.Version = p[1], .Nonce = copyArray<USBNonceSize>(p + 2)};
    case OpcodeInstallGamepad:
      if (!(p = fixed(msg, 1, "INSTALL_GAMEPAD", err))) break;
      return InstallGamepadCmd{};
    default:
      return base::Fail(UnknownOpcodeError{msg[0]}.ToError());
  }
  return base::Fail(std::move(err));
}

}  // namespace

uint8_t Opcode(const Command& cmd) {
  return std::visit([](const auto& c) { return c.Opcode(); }, cmd);
}

std::string UnknownOpcodeError::Error() const { return fmt::format("unknown opcode: 0x{:02X}", Opcode); }

base::Error UnknownOpcodeError::ToError() const {
  // The sentinel carries the opcode so that it survives any wrapping.
  return base::Error::WithCause(Error(), base::Error(ErrUnknownOpcode).WithCode(Opcode));
}

std::optional<UnknownOpcodeError> AsUnknownOpcode(const base::Error& err) {
  for (std::optional<base::Error> e = err; e; e = e->cause()) {
    if (e->sentinel() == &ErrUnknownOpcode && e->code()) return UnknownOpcodeError{uint8_t(*e->code())};
  }
  return std::nullopt;
}

base::Result<Command> Parse(base::ByteView msg) {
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
      return parseFixed(msg);
  }
}

base::Result<LenPrefixed> readLenPrefixed(base::ByteView msg, size_t offset) {
  if (offset >= msg.size()) {
    return base::Fail(base::Errorf("offset {} out of bounds (len={})", offset, msg.size()));
  }
  size_t n = msg[offset];
  if (n > msg.size() - offset - 1) {
    return base::Fail(
        base::Errorf("string length {} exceeds data at offset {} (len={})", n, offset, msg.size()));
  }
  return LenPrefixed{.text = std::string(reinterpret_cast<const char*>(msg.data() + offset + 1), n),
                     .used = n + 1};
}

std::string_view truncate(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  // A UTF-8 character is at most four bytes, so one of the four bytes from
  // the limit down begins one unless the text is not UTF-8 there.
  for (size_t back = 0; back < 4 && back <= limit; back++) {
    size_t pos = limit - back;
    if ((uint8_t(s[pos]) & 0xC0) != 0x80) return s.substr(0, pos);
  }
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

base::Bytes USBServerTranscript(std::span<const uint8_t, USBNonceSize> clientNonce,
                                std::span<const uint8_t, USBNonceSize> serverNonce) {
  static_assert(USBServerLabel.size() == USBLabelSize);
  return base::ByteWriter(USBServerTranscriptSize)
      .Raw(USBServerLabel)
      .Raw(clientNonce)
      .Raw(serverNonce)
      .take();
}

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
