// The device command protocol, version 11: decoding of received messages
// and encoding of the messages the server sends.
//
// A message is one opcode byte followed by a little-endian payload and always
// arrives whole (one DTLS record, or one USB frame). The codec keeps no state
// and does no I/O: every function here is safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kavrin::protocol {

inline constexpr uint8_t CurrentProtocolVersion = 11;

// ---- Opcodes ----

inline constexpr uint8_t OpcodeMove = 0x01;
inline constexpr uint8_t OpcodeBtn = 0x02;
inline constexpr uint8_t OpcodeScroll = 0x03;
inline constexpr uint8_t OpcodeHScroll = 0x04;
inline constexpr uint8_t OpcodeDblClick = 0x05;
inline constexpr uint8_t OpcodeKey = 0x06;
inline constexpr uint8_t OpcodeGamepadAxis = 0x07;
inline constexpr uint8_t OpcodeGamepadBtn = 0x08;
inline constexpr uint8_t OpcodePing = 0x09;
inline constexpr uint8_t OpcodePong = 0x0A;
inline constexpr uint8_t OpcodeLatencyReport = 0x0B;
inline constexpr uint8_t OpcodePen = 0x0C;
// 0x0D and 0x0E carry no message.
inline constexpr uint8_t OpcodeScreenConfig = 0x0F;
inline constexpr uint8_t OpcodeScreenTile = 0x10;
inline constexpr uint8_t OpcodeTileNack = 0x11;
inline constexpr uint8_t OpcodeVersion = 0x12;
inline constexpr uint8_t OpcodeModeSwitch = 0x13;
inline constexpr uint8_t OpcodeError = 0x14;
inline constexpr uint8_t OpcodeWatchAck = 0x15;
inline constexpr uint8_t OpcodeGesture = 0x16;
inline constexpr uint8_t OpcodeUSBAuth = 0x17;
inline constexpr uint8_t OpcodeUSBAuthOK = 0x18;
inline constexpr uint8_t OpcodeActiveWindow = 0x19;
inline constexpr uint8_t OpcodeText = 0x1A;
inline constexpr uint8_t OpcodeMoveAbs = 0x1B;
inline constexpr uint8_t OpcodeFrameEnd = 0x1C;
inline constexpr uint8_t OpcodeWatch = 0x1D;
inline constexpr uint8_t OpcodeUnwatch = 0x1E;
inline constexpr uint8_t OpcodeStreamSettings = 0x1F;
inline constexpr uint8_t OpcodePanZoom = 0x20;
inline constexpr uint8_t OpcodeUSBHello = 0x21;
inline constexpr uint8_t OpcodeUSBChallenge = 0x22;
inline constexpr uint8_t OpcodeServerCaps = 0x23;
inline constexpr uint8_t OpcodeInstallGamepad = 0x24;
inline constexpr uint8_t OpcodeShortcut = 0x25;
inline constexpr uint8_t OpcodeAppCapture = 0x26;
inline constexpr uint8_t OpcodeAppCaptureAck = 0x27;

// ---- Named values ----

inline constexpr uint8_t ScrollStyleDefault = 0;
inline constexpr uint8_t ScrollStyleSteps = 1;
inline constexpr uint8_t ScrollStyleContinuous = 2;

// Input modes (MODE_SWITCH, APP_CAPTURE).
inline constexpr uint8_t ModeTouchpad = 0;
inline constexpr uint8_t ModePointer = 1;
inline constexpr uint8_t ModeGamepad = 2;
inline constexpr uint8_t ModePencil = 3;

// GESTURE directions.
inline constexpr uint8_t DirUp = 0;
inline constexpr uint8_t DirDown = 1;
inline constexpr uint8_t DirLeft = 2;
inline constexpr uint8_t DirRight = 3;

inline constexpr uint8_t PanZoomBegin = 0;
inline constexpr uint8_t PanZoomChange = 1;
inline constexpr uint8_t PanZoomEnd = 2;
inline constexpr uint8_t PanZoomCancel = 3;
inline constexpr uint8_t PanZoomIntentPan = 0;
inline constexpr uint8_t PanZoomIntentZoom = 1;
// PANZOOM scale is 8.8 fixed point: this value is a factor of 1.0.
inline constexpr uint16_t PanZoomScaleUnit = 256;

// SERVER_CAPS gamepad support.
inline constexpr uint8_t GamepadNone = 0;
inline constexpr uint8_t GamepadReady = 1;
inline constexpr uint8_t GamepadNeedsDriver = 2;

// Most characters of one TEXT that the dispatcher types.
inline constexpr size_t MaxTextRunes = 256;

// SHORTCUT step kinds and limits.
inline constexpr uint8_t ShortcutHoldKey = 1;
inline constexpr uint8_t ShortcutClick = 2;
inline constexpr uint8_t ShortcutRelease = 3;
inline constexpr uint8_t ShortcutWait = 4;
inline constexpr size_t MaxShortcutSteps = 128;
inline constexpr size_t MaxShortcutHeldKeys = 32;
inline constexpr uint16_t MaxShortcutWaitMs = 5000;
inline constexpr size_t shortcutStepSize = 3;

// USB handshake sizes (totals include the opcode byte).
inline constexpr size_t USBHelloSize = 34;
inline constexpr size_t USBChallengeSize = 97;
inline constexpr size_t USBAuthSize = 81;
inline constexpr size_t USBAuthOKSize = 1;
inline constexpr size_t USBNonceSize = 32;
inline constexpr size_t USBSigSize = 64;
inline constexpr size_t USBDeviceIDSize = 16;
inline constexpr size_t USBPublicKeySize = 32;
// The transcripts both sides sign; each begins with its own 21-byte label.
inline constexpr std::string_view USBServerLabel = "kavrin usb server v11";
inline constexpr std::string_view USBClientLabel = "kavrin usb client v11";
inline constexpr size_t USBLabelSize = 21;
inline constexpr size_t USBServerTranscriptSize = USBLabelSize + 2 * USBNonceSize;  // 85
inline constexpr size_t USBClientTranscriptSize =
    USBLabelSize + 2 * USBNonceSize + USBDeviceIDSize + USBPublicKeySize;  // 133

// Longest text behind an 8-bit length (SERVER_CAPS, ACTIVE_WINDOW).
inline constexpr size_t maxShortText = 255;

// Largest message a USB frame carries; DTLS records stay far below it.
inline constexpr size_t MaxUSBMessageSize = 32768;

// ---- Screen stream ----

inline constexpr uint16_t TileSize = 128;
inline constexpr uint8_t EncodingJPEG = 1;
inline constexpr uint8_t EncodingLZ4 = 2;
inline constexpr size_t ScreenConfigLen = 10;
inline constexpr size_t ScreenTileHeaderLen = 15;
inline constexpr size_t frameTileCountOffset = 4;
inline constexpr size_t frameTileLen = 5;
inline constexpr size_t WatchAckLen = 4;
inline constexpr size_t watchCmdLen = 13;
inline constexpr size_t appCaptureSize = 5;
inline constexpr size_t AppCaptureAckLen = 5;
inline constexpr size_t frameEndHeaderLen = 5;
// Tiles per FRAME_END so that one message stays within 1200 bytes.
inline constexpr size_t MaxFrameEndTiles = 239;
inline constexpr size_t MaxFrameEndLen = frameEndHeaderLen + MaxFrameEndTiles * frameTileLen;  // 1200
inline constexpr uint8_t UnwatchAllStreams = 255;
// Tile data bytes per SCREEN_TILE fragment: over DTLS a 1213-byte message,
// over USB whatever fills the largest frame.
inline constexpr size_t MaxTileFragmentPayloadDTLS = 1198;
inline constexpr size_t MaxTileFragmentPayloadUSB = MaxUSBMessageSize - ScreenTileHeaderLen;  // 32753
// The 16-bit length field bounds one fragment's data.
inline constexpr size_t MaxTileFragmentData = 65535;

// One tile address: level, column and row (5 bytes on the wire).
struct FrameTile {
  uint8_t Level = 0;
  uint16_t TileX = 0;
  uint16_t TileY = 0;
  friend bool operator==(const FrameTile&, const FrameTile&) = default;
};

// One step of a SHORTCUT: a kind (ShortcutHoldKey .. ShortcutWait) and its code.
struct ShortcutStep {
  uint8_t Kind = 0;
  uint16_t Code = 0;
  friend bool operator==(const ShortcutStep&, const ShortcutStep&) = default;
};

// ---- Decoded commands: one record per opcode that Parse decodes ----

#define KAVRIN_PROTOCOL_OPCODE(op)       \
  static constexpr uint8_t kOpcode = op; \
  constexpr uint8_t Opcode() const { return kOpcode; }

struct MoveCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeMove)
  int16_t DX = 0;
  int16_t DY = 0;
};
struct BtnCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeBtn)
  uint8_t Button = 0;
  uint8_t State = 0;
};
struct ScrollCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeScroll)
  int16_t DY = 0;
  uint8_t Style = 0;
};
struct HScrollCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeHScroll)
  int16_t DX = 0;
  uint8_t Style = 0;
};
struct DblClickCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeDblClick)
  uint8_t Button = 0;
};
struct KeyCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeKey)
  uint16_t Keycode = 0;
  uint8_t State = 0;
};
struct GamepadAxisCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeGamepadAxis)
  uint8_t AxisID = 0;
  int16_t Value = 0;
};
struct GamepadBtnCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeGamepadBtn)
  uint8_t ButtonID = 0;
  uint8_t State = 0;
};
struct PingCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodePing)
  uint64_t Timestamp = 0;
};
struct PongCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodePong)
  uint64_t Timestamp = 0;
};
struct LatencyReportCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeLatencyReport)
  uint32_t RTT = 0;         // microseconds
  uint32_t Throughput = 0;  // bytes per second, 0 when unknown
};
struct PenCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodePen)
  static constexpr uint8_t FlagInRange = 1;
  static constexpr uint8_t FlagTip = 2;
  static constexpr uint8_t FlagEraser = 4;
  uint8_t Flags = 0;
  uint16_t X = 0;
  uint16_t Y = 0;
  uint16_t Pressure = 0;
  int16_t TiltX = 0;  // hundredths of a degree
  int16_t TiltY = 0;
  uint16_t Rotation = 0;
};
struct TileNackCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeTileNack)
  std::vector<FrameTile> Tiles;
  // An empty list asks for everything again.
  bool FullRefresh() const { return Tiles.empty(); }
};
struct VersionCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeVersion)
  uint8_t Version = 0;
};
struct ModeSwitchCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeModeSwitch)
  uint8_t Mode = 0;
};
struct ErrorCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeError)
  uint8_t RejectedOpcode = 0;
};
struct GestureCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeGesture)
  uint8_t Fingers = 0;
  uint8_t Direction = 0;
};
struct USBAuthCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeUSBAuth)
  std::array<uint8_t, USBDeviceIDSize> DeviceID{};
  std::array<uint8_t, USBSigSize> Signature{};
};
struct ActiveWindowCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeActiveWindow)
  std::string Title;
  std::string AppID;
  std::string Version;
  std::string OS;
};
struct TextCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeText)
  std::string Text;
};
struct MoveAbsCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeMoveAbs)
  uint16_t X = 0;
  uint16_t Y = 0;
};
struct WatchCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeWatch)
  uint8_t StreamID = 0;
  uint8_t Level = 0;
  uint16_t OriginTileX = 0;
  uint16_t OriginTileY = 0;
  uint16_t TilesW = 0;
  uint16_t TilesH = 0;
  uint16_t Seq = 0;
};
struct UnwatchCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeUnwatch)
  uint8_t StreamID = 0;
};
struct StreamSettingsCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeStreamSettings)
  uint8_t Quality = 0;
  uint8_t MaxFPS = 0;
  bool RefineIdle = false;
};
struct PanZoomCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodePanZoom)
  uint8_t Phase = 0;
  uint8_t Intent = 0;
  int16_t DX = 0;
  int16_t DY = 0;
  uint16_t Scale = 0;
  uint16_t AnchorX = 0;
  uint16_t AnchorY = 0;
  // The zoom factor; a scale of 0 means 1.0.
  double ScaleFactor() const { return Scale == 0 ? 1.0 : double(Scale) / PanZoomScaleUnit; }
};
struct USBHelloCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeUSBHello)
  uint8_t Version = 0;
  std::array<uint8_t, USBNonceSize> Nonce{};
};
struct ServerCapsCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeServerCaps)
  std::string OS;
  uint8_t Gamepad = GamepadNone;
};
struct InstallGamepadCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeInstallGamepad)
};
struct ShortcutCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeShortcut)
  std::vector<ShortcutStep> Steps;
};
struct AppCaptureCmd {
  KAVRIN_PROTOCOL_OPCODE(OpcodeAppCapture)
  uint16_t Seq = 0;
  uint8_t Mode = 0;
  bool Enabled = false;
};

#undef KAVRIN_PROTOCOL_OPCODE

// What Parse returns for one message.
using Command = std::variant<MoveCmd, BtnCmd, ScrollCmd, HScrollCmd, DblClickCmd, KeyCmd, GamepadAxisCmd,
                             GamepadBtnCmd, PingCmd, PongCmd, LatencyReportCmd, PenCmd, TileNackCmd,
                             VersionCmd, ModeSwitchCmd, ErrorCmd, GestureCmd, USBAuthCmd, ActiveWindowCmd,
                             TextCmd, MoveAbsCmd, WatchCmd, UnwatchCmd, StreamSettingsCmd, PanZoomCmd,
                             USBHelloCmd, ServerCapsCmd, InstallGamepadCmd, ShortcutCmd, AppCaptureCmd>;

// The opcode of a decoded command.
uint8_t Opcode(const Command& cmd);

// Positions on the captured display (0..65535 on each axis, 0 the first
// pixel and 65535 the last) name the pixel round(v × (size − 1) / 65535), as
// the pointer placement, the pan and zoom anchor, the streamer and the X11
// backend read them.
int32_t PositionPixel(uint16_t v, int32_t size);

// ---- Unknown opcodes ----

// Identity of the error Parse returns for an opcode it does not decode. The
// opcode rides on the error as its code; use AsUnknownOpcode to get it back.
inline const base::Sentinel ErrUnknownOpcode{"unknown opcode"};

struct UnknownOpcodeError {
  uint8_t Opcode = 0;
  // "unknown opcode: 0x0D".
  std::string Error() const;
  // The error value Parse returns.
  base::Error ToError() const;
};

// The unknown-opcode error inside `err` (also when wrapped), if there is one.
std::optional<UnknownOpcodeError> AsUnknownOpcode(const base::Error& err);

// ---- Decoding ----

// Decodes one whole message, checking its size and the ranges the protocol
// defines. Never reads outside `msg`.
base::Result<Command> Parse(base::ByteView msg);

// One text read by readLenPrefixed, and the bytes it took (length byte included).
struct LenPrefixed {
  std::string text;
  size_t used = 0;
};
// Reads a text with an 8-bit length at `offset`.
base::Result<LenPrefixed> readLenPrefixed(base::ByteView msg, size_t offset);

// Shortens `s` to at most `limit` bytes without cutting a UTF-8 character in
// two; a text within the limit comes back unchanged.
std::string_view truncate(std::string_view s, size_t limit);

// ---- Encoding: each returns exactly one whole message ----

base::Bytes EncodePong(uint64_t timestamp);
base::Bytes EncodeError(uint8_t rejectedOpcode);
// The operating-system text is cut to 255 bytes.
base::Bytes EncodeServerCaps(uint8_t gamepad, std::string_view os);
base::Bytes EncodeUSBChallenge(std::span<const uint8_t, USBNonceSize> serverNonce,
                               std::span<const uint8_t, USBSigSize> signature);
base::Bytes EncodeUSBAuthOK();

// What the server signs: label, client nonce, server nonce.
base::Bytes USBServerTranscript(std::span<const uint8_t, USBNonceSize> clientNonce,
                                std::span<const uint8_t, USBNonceSize> serverNonce);
// What the device signs: label, both nonces, its identity and the server's public key.
base::Bytes USBClientTranscript(std::span<const uint8_t, USBNonceSize> clientNonce,
                                std::span<const uint8_t, USBNonceSize> serverNonce,
                                std::span<const uint8_t, USBDeviceIDSize> deviceID,
                                std::span<const uint8_t, USBPublicKeySize> serverPublicKey);

// ---- Screen stream and window messages ----

base::Bytes EncodeScreenConfig(uint16_t width, uint16_t height, uint16_t tileSize, uint8_t levels,
                               uint16_t gridID);
// One fragment of one tile. The frame's tile count is normally 0 here and
// filled in by SetFrameTileCount before sending. At most 65535 data bytes fit
// one fragment; anything beyond is not written.
base::Bytes EncodeScreenTile(uint8_t level, uint16_t frameSeq, uint16_t frameTileCount, uint16_t tileX,
                             uint16_t tileY, uint8_t encoding, uint8_t fragIndex, uint8_t fragCount,
                             base::ByteView data);
// The header of that fragment alone, written into `out` (at least
// ScreenTileHeaderLen bytes) for dataLen data bytes that follow it there: a
// sender that keeps a tile's data in one buffer writes each fragment's header
// just before its part of the data instead of copying the data.
void PutScreenTileHeader(std::span<uint8_t> out, uint8_t level, uint16_t frameSeq, uint16_t frameTileCount,
                         uint16_t tileX, uint16_t tileY, uint8_t encoding, uint8_t fragIndex,
                         uint8_t fragCount, uint16_t dataLen);
// Writes the frame's tile count into a SCREEN_TILE message; a message shorter
// than the header is left alone.
void SetFrameTileCount(std::span<uint8_t> msg, uint16_t count);
// Lists the tiles as given (at most 65535; the sender splits by MaxFrameEndTiles).
base::Bytes EncodeFrameEnd(uint16_t frameSeq, std::span<const FrameTile> tiles);
base::Bytes EncodeWatchAck(uint8_t streamID, uint16_t seq);
// Each text is cut to 255 bytes.
base::Bytes EncodeActiveWindow(std::string_view title, std::string_view appID, std::string_view version,
                               std::string_view os);
base::Bytes EncodeAppCaptureAck(uint16_t seq, uint8_t mode, bool enabled);

// Whether `seq` comes after `last` in 16-bit wrap-around order.
constexpr bool SeqNewer(uint16_t seq, uint16_t last) { return int16_t(uint16_t(seq - last)) > 0; }

// Application capture is on by default in pencil mode only.
constexpr bool AppCaptureDefault(uint8_t mode) { return mode == ModePencil; }

}  // namespace kavrin::protocol
