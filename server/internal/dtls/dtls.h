// DTLS 1.2 with a pre-shared key, over any packet connection, with OpenSSL.
//
// Only TLS_PSK_WITH_AES_128_GCM_SHA256 is offered or accepted; there are no
// certificates, tickets, cookies or identity hints. Each Session owns one SSL
// object on a datagram BIO of ours: one BIO read is one datagram taken from
// the session's packet connection, one BIO write is one datagram sent to the
// peer. One message is one record both ways.
//
// Locking: OpenSSL forbids concurrent use of one SSL. `mu_` guards the SSL
// and the datagrams fed to it. The reading task waits for datagrams on the
// packet connection with no lock held, then takes `mu_` to feed the datagram
// and run SSL_read or the handshake; writers (any task) take `mu_` for one
// SSL_write. The packet connection never waits on a write (a datagram that
// finds no room is lost, as on the wire, and DTLS copes), so a writer holds
// `mu_` only briefly, and a blocked reader never holds up a writer.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/net.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kavrin::dtls {

// The end of a session: the peer sent close_notify, or the session was closed.
inline const base::Sentinel ErrEOF{"EOF"};

// The cipher suite, by its OpenSSL name.
inline constexpr const char* kCipher = "PSK-AES128-GCM-SHA256";
// Path MTU assumed for records; the largest server message (1213 bytes) fits one record.
inline constexpr int kLinkMTU = 1500;
// Largest plaintext of one record.
inline constexpr size_t kMaxRecord = 16384;

// Looks up the key for a pre-shared-key identity; an error refuses the handshake.
using PSKLookup = std::function<base::Result<base::SecretBytes>(std::string_view identity)>;

class Context {
 public:
  // A server context that answers with `lookup`.
  static base::Result<std::shared_ptr<Context>> Server(PSKLookup lookup);
  // A client context that presents `identity` with `key`. `retransmit`, when
  // not zero, replaces the layer's first retransmission wait of a handshake
  // flight (1 s), doubling after each loss as the layer does.
  static base::Result<std::shared_ptr<Context>> Client(std::string identity, base::SecretBytes key,
                                                       base::Duration retransmit = base::Duration::zero());
  ~Context();

  // A client context's key for the handshakes from now on. Making a context
  // costs far more than a session (hundreds of microseconds, milliseconds
  // when several are made at once), so a client may make it before it knows
  // its key.
  void SetKey(base::SecretBytes key);

  // OpenSSL's pre-shared-key callbacks land here.
  static unsigned int answerPSK(Context& c, const char* identity, unsigned char* psk, unsigned int maxLen);
  static unsigned int presentPSK(Context& c, char* identity, unsigned int maxIdentity, unsigned char* psk,
                                 unsigned int maxLen);

 private:
  friend class Session;
  Context() = default;
  SSL_CTX* ctx_ = nullptr;
  bool server_ = true;
  PSKLookup lookup_;
  std::string identity_;
  std::mutex keyMu_;
  base::SecretBytes key_;  // guarded by keyMu_
  base::Duration retransmit_ = base::Duration::zero();
};

class Session {
 public:
  // A session with the peer at `raddr` on `conn`, not yet handshaken. The
  // session reads `conn` (it must be the only reader) and closes it on Close.
  static base::Result<std::unique_ptr<Session>> New(std::shared_ptr<Context> ctx,
                                                    std::shared_ptr<base::PacketConn> conn, base::NetAddr raddr);
  ~Session();

  // Runs the handshake until done, `deadline` (real clock) or `st`.
  base::Result<void> Handshake(base::SteadyTime deadline, std::stop_token st = {});
  // The identity the client presented (server side, after the handshake).
  std::string PSKIdentity() const;

  // The application data of the next record. A record longer than `buf`
  // fails the read (it is not split). Errors: ErrTimeout past the read
  // deadline, ErrEOF at the end of the session, others as they come.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  void SetReadDeadline(std::optional<base::SteadyTime> deadline);
  // For a caller that takes the peer's datagrams itself instead of Read
  // (which must not run meanwhile, nor another Receive): gives `datagram`
  // (when not empty) to the session and returns the application data of the
  // next record ready, 0 when none is, without waiting. Call again with an
  // empty datagram until 0: one datagram may carry several records. Errors
  // as Read's.
  base::Result<size_t> Receive(base::ByteView datagram, std::span<uint8_t> buf);
  // Sends `msg` as one record; safe from any task.
  base::Result<size_t> Write(base::ByteView msg);
  // Sends close_notify (after a handshake) and closes the packet connection. Idempotent.
  void Close();

  const base::NetAddr& RemoteAddr() const { return raddr_; }

 private:
  // The first wait before a flight is sent again, then twice the last one.
  static unsigned int retransmitTimer(SSL* ssl, unsigned int previousUS);
  Session() = default;
  struct Bio;
  // Waits for the next datagram (fed to the SSL) or the retransmission
  // timer (handled), whichever comes first; fails at `deadline` (ErrTimeout)
  // or when the packet connection fails.
  base::Result<void> awaitInput(std::optional<base::SteadyTime> deadline);
  base::Error sslError(int ret, const char* what);

  std::shared_ptr<Context> ctx_;
  std::shared_ptr<base::PacketConn> conn_;
  base::NetAddr raddr_;
  std::unique_ptr<Bio> bio_;
  mutable std::mutex mu_;
  SSL* ssl_ = nullptr;            // guarded by mu_
  bool handshaken_ = false;       // guarded by mu_
  std::atomic<bool> closed_{false};
  std::mutex deadlineMu_;
  std::optional<base::SteadyTime> readDeadline_;  // guarded by deadlineMu_
  std::unique_ptr<uint8_t[]> recordBuf_;  // datagrams; only the reading task uses it
  std::unique_ptr<uint8_t[]> plainBuf_;   // record plaintext; only the reading task (Read or Receive) uses it
};

}  // namespace kavrin::dtls
