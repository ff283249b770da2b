/*
 * Plays the device side of a pairing over one UDP socket: a key exchange in plain datagrams yields
 * a PSK, then a DTLS session keyed with it carries messages whose first byte is an opcode. Connect
 * runs the whole order, from KeyExchange through Handshake to the version message. Send and Recv
 * fail until Handshake has created a session.
 */
#include "tests/simdevice/client.h"

#include "base/bytes.h"

namespace kavrin::simdevice {

base::Result<std::unique_ptr<Client>> Client::New(Identity& id, base::NetAddr server) {
  // Loopback in the server's own address family; port 0 lets the system pick a free one.
  base::NetAddr local = server.is4() ? base::NetAddr::IPv4({127, 0, 0, 1}, 0)
                                     : base::NetAddr::IPv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0);
  return New(id, server, local);
}

base::Result<std::unique_ptr<Client>> Client::New(Identity& id, base::NetAddr server, base::NetAddr local) {
  std::unique_ptr<Client> c(new Client());
  // Only the pointer is kept, so the Identity must outlive the client.
  c->id_ = &id;
  auto conn = base::UDPConn::Bind(local);
  if (!conn) return base::Fail(conn.error());
  c->conn_ = std::move(*conn);
  // Read back after the bind, because a requested port 0 has become a real one by now.
  c->local_ = c->conn_->LocalAddr();
  c->server_ = server;
  auto ctx = dtls::Context::Client(id.deviceID, {});
  if (!ctx) return base::Fail(ctx.error());
  c->dtlsCtx_ = std::move(*ctx);
  return c;
}

void Client::SetRetries(base::Duration kexResend, base::Duration dtlsRetransmit) {
  kexResend_ = kexResend;
  if (dtlsRetransmit == dtlsRetransmit_) return;
  // The first retransmission wait is the context's.
  auto ctx = dtls::Context::Client(id_->deviceID, {}, dtlsRetransmit);
  // On failure the old context and the old wait both stay, so a repeat call with the same value
  // tries again. A new context gets its key in Handshake.
  if (!ctx) return;
  dtlsRetransmit_ = dtlsRetransmit;
  dtlsCtx_ = std::move(*ctx);
}

Client::~Client() { Close(); }

namespace {

constexpr size_t kAuthPayload = 128;
constexpr size_t kChallengeReply = 35;

// A challenge reply while an AUTH waits for its answer: the late answer to a
// HELLO sent again, which a phone passes over.
bool staleAnswer(base::ByteView request, base::ByteView reply) {
  // An AUTH is recognised by length alone: with request[2] = 16 it must be 3 + 16 + 128 = 147
  // bytes.
  bool auth = request.size() > 2 && request.size() == 3 + size_t(request[2]) + kAuthPayload;
  return auth && reply.size() == kChallengeReply && reply[2] == 0;
}

}  // namespace

base::Result<base::Bytes> Client::RoundTrip(base::ByteView request, base::Duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::vector<uint8_t> buf(2048);
  for (;;) {
    if (auto w = conn_->WriteTo(request, server_); !w) return base::Fail(w.error());
    auto deadline = until;
    if (kexResend_ > base::Duration::zero()) {
      // Each wait is cut to the resend interval but never passes the overall limit. With
      // kexResend_ zero the request goes out once and waits the full timeout.
      deadline = std::min(until, std::chrono::steady_clock::now() + kexResend_);
    }
    conn_->SetReadDeadline(deadline);
    base::Result<size_t> n = 0;
    // Skipping a stale reply neither resends the request nor extends the deadline.
    do {
      base::NetAddr from;
      n = conn_->ReadFrom(buf, from);
    } while (n && staleAnswer(request, base::ByteView(buf.data(), *n)));
    // The DTLS session uses this same socket, so no key exchange deadline may linger on it.
    conn_->SetReadDeadline(std::nullopt);
    if (n) {
      buf.resize(*n);
      return buf;
    }
    // Only a timeout with time left leads to another send; other errors end the exchange at once.
    if (!base::Is(n.error(), base::ErrTimeout) || std::chrono::steady_clock::now() >= until) {
      return base::Fail(n.error());
    }
  }
}

base::Result<Session> Client::KeyExchange() {
  auto s = Exchange(*id_, [this](base::ByteView req) { return RoundTrip(req); });
  if (!s) return s;
  psk_ = s->psk;
  return s;
}

base::Result<void> Client::Handshake(base::Duration timeout, std::optional<base::SecretBytes> psk) {
  // A PSK passed in serves this handshake only; psk_ keeps the exchanged one.
  dtlsCtx_->SetKey(psk ? std::move(*psk) : psk_);
  auto sess = dtls::Session::New(dtlsCtx_, conn_, server_);
  if (!sess) return base::Fail(sess.error());
  session_ = std::move(*sess);
  return session_->Handshake(std::chrono::steady_clock::now() + timeout);
}

base::Result<void> Client::Connect(uint8_t version) {
  if (auto k = KeyExchange(); !k) return base::Fail(base::Wrap("key exchange", k.error()));
  if (auto h = Handshake(); !h) return base::Fail(base::Wrap("handshake", h.error()));
  return Send(VersionMessage(version));
}

base::Result<void> Client::Send(base::ByteView msg) {
  if (!session_) return base::Fail("not connected");
  auto n = session_->Write(msg);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

base::Result<base::Bytes> Client::Recv(base::Duration timeout) {
  if (!session_) return base::Fail("not connected");
  session_->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  std::vector<uint8_t> buf(dtls::kMaxRecord);
  auto n = session_->Read(buf);
  if (!n) return base::Fail(n.error());
  buf.resize(*n);
  return buf;
}

base::Result<base::Bytes> Client::RecvOpcode(uint8_t opcode, base::Duration timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The timeout covers the whole search, so messages with other opcodes, which are dropped, use
    // up the same budget.
    auto left = until - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero()) return base::Fail(base::ErrTimeout);
    auto m = Recv(left);
    if (!m) return m;
    if (!m->empty() && (*m)[0] == opcode) return m;
  }
}

void Client::Close() {
  // The session goes first, as it runs over conn_.
  if (session_) session_->Close();
  if (conn_) conn_->Close();
}

base::Bytes VersionMessage(uint8_t version) { return {0x12, version}; }

base::Bytes PingMessage(uint64_t timestamp) {
  base::ByteWriter w;
  // Nine bytes: a timestamp of 1 gives 09 01 followed by seven zero bytes.
  w.U8(0x09).LE64(timestamp);
  return w.take();
}

}  // namespace kavrin::simdevice
