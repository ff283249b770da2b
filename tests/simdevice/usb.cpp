/*
 * Plays the device's half of a mutually signed handshake over a stream and carries length-prefixed
 * messages on it. Send and Recv do the framing, and the handshake steps build on them. SendHello
 * and ReadChallenge store the two nonces that SendAuth later signs, so the steps must run in the
 * order Handshake gives them.
 */
#include "tests/simdevice/usb.h"

#include <fmt/format.h>

#include "base/text.h"
#include "server/internal/keyexchange/crypto.h"

namespace kavrin::simdevice {

namespace kx = kavrin::keyexchange;

namespace {

constexpr uint8_t kProtocolVersion = 11;
constexpr uint8_t kHello = 0x21;
constexpr uint8_t kChallenge = 0x22;
constexpr uint8_t kAuth = 0x17;
constexpr uint8_t kAuthOK = 0x18;
// Opcode 1 + server nonce 32 + Ed25519 signature 64 = 97.
constexpr size_t kChallengeLen = 97;
constexpr std::string_view kServerLabel = "kavrin usb server v11";
constexpr std::string_view kClientLabel = "kavrin usb client v11";

}  // namespace

base::Bytes USBFrame(base::ByteView msg) {
  base::ByteWriter w(2 + msg.size());
  // The length counts the message alone, without its own two bytes: a 97-byte message is preceded
  // by 61 00.
  w.LE16(uint16_t(msg.size())).Raw(msg);
  return w.take();
}

base::Result<void> USBDevice::SendRaw(base::ByteView bytes) {
  auto n = conn_->Write(bytes);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

base::Result<void> USBDevice::Send(base::ByteView msg) { return SendRaw(USBFrame(msg)); }

base::Result<base::Bytes> USBDevice::Recv(base::Duration timeout) {
  // One absolute deadline covers both reads, so a slow body gets no extra time after the length.
  conn_->SetReadDeadline(base::DeadlineAfter(std::chrono::steady_clock::now(), timeout));
  uint8_t len[2];
  if (auto r = conn_->ReadFull(len); !r) return base::Fail(r.error());
  // A zero length yields an empty message, so callers check the size before they look at the
  // opcode.
  base::Bytes msg(base::LoadLE16(len));
  if (auto r = conn_->ReadFull(msg); !r) return base::Fail(r.error());
  return msg;
}

base::Result<base::Bytes> USBDevice::RecvOpcode(uint8_t opcode, base::Duration timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Messages with other opcodes are dropped, and each wait gets only what is left of the
    // timeout, so a stream of them cannot prolong the call.
    auto left = until - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero()) return base::Fail(fmt::format("no message 0x{:02X} in time", opcode));
    auto m = Recv(left);
    if (!m) return m;
    if (!m->empty() && (*m)[0] == opcode) return m;
  }
}

base::Result<void> USBDevice::SendHello(uint8_t version) {
  if (auto r = kx::RandomBytes(clientNonce_); !r) return r;
  base::ByteWriter w;
  w.U8(kHello).U8(version).Raw(clientNonce_);
  return Send(w.bytes());
}

base::Result<void> USBDevice::ReadChallenge(base::Duration timeout) {
  auto m = Recv(timeout);
  if (!m) return base::Fail(m.error());
  // The exact length is checked first, which keeps the fixed offsets below in range: nonce at 1 to
  // 32, signature at 33 to 96.
  if (m->size() != kChallengeLen || (*m)[0] != kChallenge) return base::Fail("not a USB_CHALLENGE");
  std::copy_n(m->begin() + 1, 32, serverNonce_.begin());
  base::ByteWriter transcript;
  transcript.Raw(kServerLabel).Raw(clientNonce_).Raw(serverNonce_);
  if (!kx::Ed25519Verify(id_.serverPublicKey, transcript.bytes(), base::ByteView(*m).subspan(33, 64))) {
    return base::Fail("server signature does not verify");
  }
  return base::Ok();
}

base::Result<void> USBDevice::SendAuth(const USBAuthOptions& opts) {
  std::array<uint8_t, 16> raw{};
  if (opts.rawID) {
    raw = *opts.rawID;
  } else {
    auto decoded = base::Base64URLDecode(id_.deviceID);
    // The size must match before the copy into the fixed 16-byte array.
    if (!decoded || decoded->size() != raw.size()) return base::Fail("device ID is not 16 bytes");
    std::copy(decoded->begin(), decoded->end(), raw.begin());
  }
  base::ByteWriter transcript;
  transcript.Raw(kClientLabel).Raw(clientNonce_).Raw(serverNonce_).Raw(raw);
  // A substitute key changes only what is signed; the message itself carries no key.
  transcript.Raw(opts.serverPublicKey.empty() ? base::ByteView(id_.serverPublicKey)
                                              : base::ByteView(opts.serverPublicKey));
  auto sig = kx::Ed25519Sign(id_.privateKey.view(), transcript.bytes());
  if (!sig) return base::Fail(sig.error());
  // Flipped after signing, so the message keeps its normal 81 bytes (1 + 16 + 64).
  if (opts.corruptSignature) (*sig)[0] ^= 0x01;
  base::ByteWriter w;
  w.U8(kAuth).Raw(raw).Raw(*sig);
  return Send(w.bytes());
}

base::Result<void> USBDevice::ReadAuthOK(base::Duration timeout) {
  auto m = Recv(timeout);
  if (!m) return base::Fail(m.error());
  // Unlike RecvOpcode, this takes the very next message and fails on anything but the lone opcode
  // byte.
  if (m->size() != 1 || (*m)[0] != kAuthOK) return base::Fail("not USB_AUTH_OK");
  return base::Ok();
}

base::Result<void> USBDevice::Handshake() {
  if (auto r = SendHello(kProtocolVersion); !r) return base::Fail(base::Wrap("hello", r.error()));
  if (auto r = ReadChallenge(); !r) return base::Fail(base::Wrap("challenge", r.error()));
  if (auto r = SendAuth(); !r) return base::Fail(base::Wrap("auth", r.error()));
  if (auto r = ReadAuthOK(); !r) return base::Fail(base::Wrap("auth ok", r.error()));
  return base::Ok();
}

}  // namespace kavrin::simdevice
