// The simulated device's USB side: the frames of the tunnel (a 2-byte
// little-endian length, then one message) and the device's half of the
// signed handshake (USB_HELLO, checking USB_CHALLENGE, USB_AUTH, USB_AUTH_OK).
// Written from the wire format alone, as the phone application knows it.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/stream.h"
#include "tests/simdevice/simdevice.h"

namespace kavrin::simdevice {

// One frame around `msg`.
base::Bytes USBFrame(base::ByteView msg);

struct USBAuthOptions {
  std::optional<std::array<uint8_t, 16>> rawID;  // the identity sent (default: the device's own)
  base::Bytes serverPublicKey;                   // signed instead of the paired server key when set
  bool corruptSignature = false;
};

class USBDevice {
 public:
  // The device on its end of a tunnel.
  USBDevice(Identity& id, std::shared_ptr<base::StreamConn> conn) : id_(id), conn_(std::move(conn)) {}

  // The whole handshake: hello, a challenge whose signature verifies with the
  // paired server key, auth, and USB_AUTH_OK.
  base::Result<void> Handshake();

  base::Result<void> SendHello(uint8_t version = 11);
  // Reads USB_CHALLENGE and checks the server's signature.
  base::Result<void> ReadChallenge(base::Duration timeout = std::chrono::seconds(2));
  base::Result<void> SendAuth(const USBAuthOptions& opts = {});
  base::Result<void> ReadAuthOK(base::Duration timeout = std::chrono::seconds(2));

  base::Result<void> Send(base::ByteView msg);
  // Bytes as they are, for broken frames.
  base::Result<void> SendRaw(base::ByteView bytes);
  // The next message, waiting up to `timeout`.
  base::Result<base::Bytes> Recv(base::Duration timeout = std::chrono::seconds(2));
  base::Result<base::Bytes> RecvOpcode(uint8_t opcode, base::Duration timeout = std::chrono::seconds(2));
  void Close() { conn_->Close(); }
  base::StreamConn& Conn() { return *conn_; }

 private:
  Identity& id_;
  std::shared_ptr<base::StreamConn> conn_;
  std::array<uint8_t, 32> clientNonce_{};
  std::array<uint8_t, 32> serverNonce_{};
};

}  // namespace kavrin::simdevice
