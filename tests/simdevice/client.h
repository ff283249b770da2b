// The simulated device's network side: one UDP socket that runs the key
// exchange with the server and then carries the device's DTLS session, as
// the phone application does.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/net.h"
#include "server/internal/dtls/dtls.h"
#include "tests/simdevice/simdevice.h"

namespace kavrin::simdevice {

class Client {
 public:
  // A client for `id` that talks to the server at `server` from a new local
  // port on the loopback interface of the server's family.
  static base::Result<std::unique_ptr<Client>> New(Identity& id, base::NetAddr server);
  // The same from the given local address (port 0 picks one).
  static base::Result<std::unique_ptr<Client>> New(Identity& id, base::NetAddr server, base::NetAddr local);
  ~Client();

  // A phone's retries on a lossy link: a key-exchange request sent again
  // every `kexResend` until answered, and the DTLS handshake's first
  // retransmission after `dtlsRetransmit` (zero keeps the defaults: no
  // resend, 1 s).
  void SetRetries(base::Duration kexResend, base::Duration dtlsRetransmit);

  // One key-exchange round trip: sends `request`, waits up to `timeout` for
  // the answer (a late challenge reply to a HELLO sent again is passed over).
  base::Result<base::Bytes> RoundTrip(base::ByteView request, base::Duration timeout = std::chrono::seconds(2));
  // The whole key exchange; on success the session key is kept for Connect.
  base::Result<Session> KeyExchange();
  // DTLS handshake with the session key (or `psk` when given).
  base::Result<void> Handshake(base::Duration timeout = std::chrono::seconds(5),
                               std::optional<base::SecretBytes> psk = std::nullopt);
  // KeyExchange, Handshake and VERSION `version`.
  base::Result<void> Connect(uint8_t version = 11);

  base::Result<void> Send(base::ByteView msg);
  // The next message, waiting up to `timeout`.
  base::Result<base::Bytes> Recv(base::Duration timeout = std::chrono::seconds(2));
  // Receives until a message with `opcode` arrives (others are skipped).
  base::Result<base::Bytes> RecvOpcode(uint8_t opcode, base::Duration timeout = std::chrono::seconds(2));
  void Close();

  const base::NetAddr& LocalAddr() const { return local_; }
  std::shared_ptr<base::UDPConn> Socket() { return conn_; }

 private:
  Client() = default;
  Identity* id_ = nullptr;
  base::NetAddr server_;
  base::NetAddr local_;
  std::shared_ptr<base::UDPConn> conn_;
  base::SecretBytes psk_;
  base::Duration kexResend_ = base::Duration::zero();
  base::Duration dtlsRetransmit_ = base::Duration::zero();
  // Made with the client, as a phone has it ready: making one costs more
  // than the handshake's own work. The session key is set on it before each
  // handshake.
  std::shared_ptr<dtls::Context> dtlsCtx_;
  std::unique_ptr<dtls::Session> session_;
};

// Device-side messages.
base::Bytes VersionMessage(uint8_t version = 11);
base::Bytes PingMessage(uint64_t timestamp);

}  // namespace kavrin::simdevice
