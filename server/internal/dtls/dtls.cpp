/*
 * Runs DTLS 1.2 with a pre-shared key over a packet connection by putting a custom OpenSSL BIO
 * between the SSL object and the socket. A Context holds the SSL_CTX and key material, and
 * OpenSSL's callbacks find it again through the app data pointer. Handshake and Read share one
 * loop: try the SSL call under mu_, and if it wants input, let awaitInput queue a datagram or
 * service the retransmission timer, then try again. Receive takes datagrams from its caller
 * instead and does not wait. Outgoing records leave through the BIO's write during whichever SSL
 * call produced them.
 */
#include "server/internal/dtls/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "base/sysnet.h"

namespace kavrin::dtls {

namespace {

// Larger than any UDP payload, so a receive into this buffer cannot cut a datagram short.
constexpr size_t kDatagramBuffer = 65536;
// One byte beyond the largest record, so that a longer one shows.
constexpr size_t kPlainBuffer = kMaxRecord + 1;

// Empties the calling thread's OpenSSL error queue, oldest entry first, joined by "; ". Since this
// consumes the entries, a second call for the same failure gives "unknown error".
std::string opensslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace

// ---- the datagram BIO ----

struct Session::Bio {
  // Plain back pointer, not owning: the session owns this object and sits at a fixed heap address.
  Session* session = nullptr;
  std::deque<base::Bytes> inbound;  // guarded by the session's mu_ (BIO calls run inside SSL calls)

  static int write(BIO* b, const char* in, int len) {
    auto* self = static_cast<Bio*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    // A datagram that cannot leave is lost as on the wire; DTLS copes with
    // loss, while a failed BIO write would end the session.
    (void)self->session->conn_->WriteTo(
        base::ByteView(reinterpret_cast<const uint8_t*>(in), size_t(len)), self->session->raddr_);
    // Reports the full length whether or not the send worked, so OpenSSL sees a complete write and
    // leaves recovery to retransmission.
    return len;
  }

  static int read(BIO* b, char* out, int len) {
    auto* self = static_cast<Bio*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (self->inbound.empty()) {
      // The retry flag is what turns this -1 into SSL_ERROR_WANT_READ, which the session loops
      // take as "wait for a datagram". Without it an empty queue would look like a fatal read
      // error.
      BIO_set_retry_read(b);
      return -1;
    }
    base::Bytes d = std::move(self->inbound.front());
    self->inbound.pop_front();
    // One read is one datagram; a datagram longer than the buffer is cut, as a socket would.
    size_t n = std::min(d.size(), size_t(len));
    std::memcpy(out, d.data(), n);
    return int(n);
  }

  static long ctrl(BIO* b, int cmd, long num, void* ptr) {
    auto* self = static_cast<Bio*>(BIO_get_data(b));
    (void)num;
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        // Gives the size of the next datagram, not the sum: with 100 and 200 bytes queued the
        // answer is 100, because one read takes one datagram.
        return self && !self->inbound.empty() ? long(self->inbound.front().size()) : 0;
      case BIO_CTRL_WPENDING:
        return 0;
      case BIO_CTRL_DGRAM_QUERY_MTU:
      case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        // The room left for DTLS inside the link MTU: 1500 - 28 = 1472 bytes over IPv4, 1500 - 48
        // = 1452 over IPv6.
        return kLinkMTU - mtuOverhead(self);
      case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
        return mtuOverhead(self);
      case BIO_CTRL_DGRAM_MTU_EXCEEDED:
        return 0;
      case BIO_CTRL_DGRAM_GET_PEER: {
        const base::NetAddr& a = self->session->raddr_;
        if (ptr == nullptr || size_t(a.sockaddrLen()) > sizeof(sockaddr_in6)) return 0;
        std::memcpy(ptr, a.sockaddrPtr(), a.sockaddrLen());
        return long(a.sockaddrLen());
      }
      case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
      case BIO_CTRL_DGRAM_SET_CONNECTED:
      case BIO_CTRL_DGRAM_SET_PEER:
      case BIO_CTRL_DGRAM_SET_DONT_FRAG:
        return 1;
      default:
        return 0;
    }
  }

  // 20 bytes of IPv4 or 40 of IPv6 header plus 8 of UDP. An IPv4-mapped IPv6 address counts as
  // IPv4, since its packets travel as IPv4.
  static long mtuOverhead(const Bio* self) {
    // IP and UDP headers.
    return self && self->session && self->session->raddr_.is4or4in6() ? 28 : 48;
  }

  static int create(BIO* b) {
    // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
    BIO_set_init(b, 1);
    return 1;
  }
  // Nothing to release here: the Bio object and its queue belong to the session, not to the
  // OpenSSL BIO.
  static int destroy(BIO*) { return 1; }

  static BIO_METHOD* method() {
    // Built once per process, on first use, and shared by every session. The static initialiser is
    // thread-safe, so sessions may be created concurrently.
    static BIO_METHOD* m = [] {
      BIO_METHOD* mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kavrin datagram");
      BIO_meth_set_write(mm, &Bio::write);
      BIO_meth_set_read(mm, &Bio::read);
      BIO_meth_set_ctrl(mm, &Bio::ctrl);
      BIO_meth_set_create(mm, &Bio::create);
      BIO_meth_set_destroy(mm, &Bio::destroy);
      return mm;
    }();
    return m;
  }
};

// ---- Context ----

namespace {

// The app data is a raw Context pointer. It stays valid during a handshake because the session
// holds a shared_ptr to its Context. Returning 0 gives OpenSSL no key, which fails the handshake.
unsigned int serverPSK(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxLen) {
  auto* ctx = static_cast<Context*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (ctx == nullptr) return 0;
  return Context::answerPSK(*ctx, identity, psk, maxLen);
}

unsigned int clientPSK(SSL* ssl, const char* /*hint*/, char* identity, unsigned int maxIdentity,
                       unsigned char* psk, unsigned int maxLen) {
  auto* ctx = static_cast<Context*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (ctx == nullptr) return 0;
  return Context::presentPSK(*ctx, identity, maxIdentity, psk, maxLen);
}

base::Result<SSL_CTX*> newCtx(bool server) {
  SSL_CTX* c = SSL_CTX_new(server ? DTLS_server_method() : DTLS_client_method());
  if (c == nullptr) return base::Fail("dtls: SSL_CTX_new: " + opensslErrors());
  SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION);
  // With tickets and the session cache both off, no session is resumed, so each handshake goes
  // through the key callbacks. NO_QUERY_MTU makes OpenSSL use the MTU set in Session::New rather
  // than ask the BIO for one.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_set_cipher_list(c, kCipher) != 1) {
    SSL_CTX_free(c);
    return base::Fail("dtls: cipher list: " + opensslErrors());
  }
  return c;
}

}  // namespace

// Runs inside SSL_do_handshake, so the session's mu_ is held but no Context lock is. Sessions
// sharing a Context can therefore call the lookup at the same time. A failed lookup, an empty key
// and a key longer than maxLen all return 0; a 32-byte key that fits is copied and returns 32.
unsigned int Context::answerPSK(Context& c, const char* identity, unsigned char* psk, unsigned int maxLen) {
  if (!c.lookup_ || identity == nullptr) return 0;
  auto key = c.lookup_(identity);
  if (!key || key->empty() || key->size() > maxLen) return 0;
  std::memcpy(psk, key->data(), key->size());
  return unsigned(key->size());
}

unsigned int Context::presentPSK(Context& c, char* identity, unsigned int maxIdentity, unsigned char* psk,
                                 unsigned int maxLen) {
  // Keeps SetKey from replacing the key between the size check and the copy. The lock order is the
  // session's mu_, then keyMu_.
  std::lock_guard lock(c.keyMu_);
  // The extra byte is for the terminating zero: "device-1" has 8 characters and needs 9 bytes. A
  // key still empty passes this check but returns 0 below, which fails the handshake.
  if (c.identity_.size() + 1 > maxIdentity || c.key_.size() > maxLen) return 0;
  std::memcpy(identity, c.identity_.c_str(), c.identity_.size() + 1);
  std::memcpy(psk, c.key_.data(), c.key_.size());
  return unsigned(c.key_.size());
}

base::Result<std::shared_ptr<Context>> Context::Server(PSKLookup lookup) {
  auto c = newCtx(true);
  if (!c) return base::Fail(c.error());
  std::shared_ptr<Context> ctx(new Context());
  ctx->ctx_ = *c;
  ctx->lookup_ = std::move(lookup);
  SSL_CTX_set_app_data(ctx->ctx_, ctx.get());
  SSL_CTX_set_psk_server_callback(ctx->ctx_, &serverPSK);
  return ctx;
}

base::Result<std::shared_ptr<Context>> Context::Client(std::string identity, base::SecretBytes key,
                                                       base::Duration retransmit) {
  auto c = newCtx(false);
  if (!c) return base::Fail(c.error());
  std::shared_ptr<Context> ctx(new Context());
  ctx->ctx_ = *c;
  ctx->server_ = false;
  ctx->identity_ = std::move(identity);
  ctx->key_ = std::move(key);
  ctx->retransmit_ = retransmit;
  SSL_CTX_set_app_data(ctx->ctx_, ctx.get());
  SSL_CTX_set_psk_client_callback(ctx->ctx_, &clientPSK);
  return ctx;
}

// Sessions already handshaken are unaffected, because the key is read only when the client
// callback runs during a handshake.
void Context::SetKey(base::SecretBytes key) {
  std::lock_guard lock(keyMu_);
  key_ = std::move(key);
}

Context::~Context() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

// ---- Session ----

base::Result<std::unique_ptr<Session>> Session::New(std::shared_ptr<Context> ctx,
                                                    std::shared_ptr<base::PacketConn> conn, base::NetAddr raddr) {
  // From here on a failure destroys the half-built session, and its destructor closes the packet
  // connection, so the connection is closed on the error path too.
  std::unique_ptr<Session> s(new Session());
  s->ctx_ = std::move(ctx);
  s->conn_ = std::move(conn);
  s->raddr_ = raddr;
  s->bio_ = std::make_unique<Bio>();
  s->bio_->session = s.get();
  // Left unfilled: filling 80 KiB cost every session more than its SSL
  // object, and only what a read wrote is ever read back.
  s->recordBuf_ = std::make_unique_for_overwrite<uint8_t[]>(kDatagramBuffer);
  s->plainBuf_ = std::make_unique_for_overwrite<uint8_t[]>(kPlainBuffer);

  ERR_clear_error();
  s->ssl_ = SSL_new(s->ctx_->ctx_);
  if (s->ssl_ == nullptr) return base::Fail("dtls: SSL_new: " + opensslErrors());
  BIO* b = BIO_new(Bio::method());
  if (b == nullptr) return base::Fail("dtls: BIO_new: " + opensslErrors());
  // Must come before the SSL can use the BIO, as the read and write callbacks dereference this
  // pointer unchecked.
  BIO_set_data(b, s->bio_.get());
  SSL_set_bio(s->ssl_, b, b);  // the SSL owns the BIO
  DTLS_set_link_mtu(s->ssl_, kLinkMTU);
  if (s->ctx_->server_) {
    SSL_set_accept_state(s->ssl_);
  } else {
    SSL_set_connect_state(s->ssl_);
    if (s->ctx_->retransmit_ > base::Duration::zero()) DTLS_set_timer_cb(s->ssl_, &retransmitTimer);
  }
  return s;
}

// OpenSSL passes 0 for the first wait and the previous wait afterwards. With retransmit_ at 250 ms
// the waits are 250000, 500000, 1000000 µs and so on up to the cap. Doubling cannot overflow,
// since a previous wait is at most 60000000.
unsigned int Session::retransmitTimer(SSL* ssl, unsigned int previousUS) {
  // The layer's own limit for one wait.
  constexpr unsigned int kMaxUS = 60'000'000;
  if (previousUS != 0) return std::min(kMaxUS, previousUS * 2);
  auto* ctx = static_cast<Context*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(ctx->retransmit_).count();
  // The lower bound of 1 matters for durations under a microsecond, which truncate to 0: a wait of
  // 0 would look like a first call again next time.
  return unsigned(std::clamp<int64_t>(us, 1, kMaxUS));
}

Session::~Session() {
  // Close comes first because the close_notify needs both the SSL and the open connection. The SSL
  // is then freed while bio_, which its BIO points to, still exists.
  Close();
  std::lock_guard lock(mu_);
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
}

// Call with mu_ held, straight after the failed SSL call with its return value: SSL_get_error
// depends on the state and error queue that call left. A peer's close_notify becomes ErrEOF; other
// failures carry the OpenSSL code.
base::Error Session::sslError(int ret, const char* what) {
  int e = SSL_get_error(ssl_, ret);
  if (e == SSL_ERROR_ZERO_RETURN) return base::Error(ErrEOF);
  return base::Errorf("dtls: {}: {}", what, opensslErrors()).WithCode(e);
}

// Ok means "try the SSL call again", not that data arrived. The wait ends at the earlier of the
// deadline and the timer: with a deadline 10 s away and a timer due in 1 s, it wakes after 1 s,
// resends the flight and returns Ok.
base::Result<void> Session::awaitInput(std::optional<base::SteadyTime> deadline) {
  std::optional<base::SteadyTime> timerAt;
  {
    std::lock_guard lock(mu_);
    timeval tv{};
    if (ssl_ != nullptr && DTLSv1_get_timeout(ssl_, &tv) == 1) {
      timerAt = std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) +
                std::chrono::microseconds(tv.tv_usec);
    }
  }
  std::optional<base::SteadyTime> until = deadline;
  if (timerAt && (!until || *timerAt < *until)) until = timerAt;
  conn_->SetReadDeadline(until);
  base::NetAddr from;
  for (;;) {
    auto n = conn_->ReadFrom(std::span<uint8_t>(recordBuf_.get(), kDatagramBuffer), from);
    if (n) {
      // Strays are dropped before they reach the SSL. The connection's deadline is an absolute
      // time, so they do not lengthen the wait.
      if (*n == 0 || !(from == raddr_)) continue;  // not our peer
      std::lock_guard lock(mu_);
      // Copied, because recordBuf_ is overwritten by the next receive while this datagram may
      // still be queued.
      bio_->inbound.emplace_back(recordBuf_.get(), recordBuf_.get() + *n);
      return base::Ok();
    }
    if (!base::Is(n.error(), base::ErrTimeout)) return base::Fail(n.error());
    // A timeout may come from either limit; only a passed caller's deadline is an error.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return base::Fail(base::ErrTimeout);
    // The retransmission timer is due.
    std::lock_guard lock(mu_);
    ERR_clear_error();
    DTLSv1_handle_timeout(ssl_);
    return base::Ok();
  }
}

base::Result<void> Session::Handshake(base::SteadyTime deadline, std::stop_token st) {
  for (;;) {
    if (closed_.load()) return base::Fail(base::Wrap("dtls: handshake", base::Error(ErrEOF)));
    // Checked once per round, so a stop requested during a wait is noticed when awaitInput
    // returns.
    if (st.stop_requested()) return base::Fail("dtls: handshake cancelled");
    {
      std::lock_guard lock(mu_);
      // SSL_get_error looks at the thread's error queue, so entries left by earlier, unrelated
      // calls could make a plain WANT_READ look fatal.
      ERR_clear_error();
      int ret = SSL_do_handshake(ssl_);
      if (ret == 1) {
        handshaken_ = true;
        return base::Ok();
      }
      int e = SSL_get_error(ssl_, ret);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return base::Fail(sslError(ret, "handshake"));
    }
    if (auto w = awaitInput(deadline); !w) return base::Fail(base::Wrap("dtls: handshake", w.error()));
  }
}

std::string Session::PSKIdentity() const {
  std::lock_guard lock(mu_);
  // The string belongs to the SSL, so it is copied while mu_ is held. No identity gives an empty
  // string.
  const char* id = ssl_ != nullptr ? SSL_get_psk_identity(ssl_) : nullptr;
  return id != nullptr ? std::string(id) : std::string();
}

void Session::SetReadDeadline(std::optional<base::SteadyTime> deadline) {
  // A separate mutex from mu_, so setting a deadline does not wait for SSL work. Read picks up the
  // new value before its next wait.
  std::lock_guard lock(deadlineMu_);
  readDeadline_ = deadline;
}

base::Result<size_t> Session::Read(std::span<uint8_t> buf) {
  uint8_t* record = plainBuf_.get();
  for (;;) {
    if (closed_.load()) return base::Fail(ErrEOF);
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      // Tried before any wait, since an earlier datagram may have left further records ready.
      // Reading into plainBuf_ takes the record whole, so its true size can be compared with the
      // caller's buffer.
      int ret = SSL_read(ssl_, record, int(kPlainBuffer));
      if (ret > 0) {
        size_t n = size_t(ret);
        if (n > buf.size()) {
          // The record has already been taken from the SSL, so the next Read moves on to the one
          // after it.
          return base::Fail(base::Errorf("dtls: record of {} bytes exceeds the {}-byte read buffer", n, buf.size()));
        }
        std::memcpy(buf.data(), record, n);
        return n;
      }
      int e = SSL_get_error(ssl_, ret);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return base::Fail(sslError(ret, "read"));
    }
    std::optional<base::SteadyTime> deadline;
    {
      std::lock_guard lock(deadlineMu_);
      deadline = readDeadline_;
    }
    if (auto w = awaitInput(deadline); !w) {
      // Close from another task closes the connection under a waiting Read; that is reported as
      // the end of the session, not as a connection error.
      if (closed_.load() || base::Is(w.error(), base::ErrClosed)) return base::Fail(ErrEOF);
      return base::Fail(base::Wrap("dtls: read", w.error()));
    }
  }
}

base::Result<size_t> Session::Receive(base::ByteView datagram, std::span<uint8_t> buf) {
  if (closed_.load()) return base::Fail(ErrEOF);
  std::lock_guard lock(mu_);
  // An empty datagram queues nothing and just asks for records left over. For a datagram holding
  // two records, the first call returns one, an empty call the other, and the next empty call 0.
  if (!datagram.empty()) bio_->inbound.emplace_back(datagram.begin(), datagram.end());
  ERR_clear_error();
  int ret = SSL_read(ssl_, plainBuf_.get(), int(kPlainBuffer));
  if (ret > 0) {
    size_t n = size_t(ret);
    if (n > buf.size()) {
      return base::Fail(
          base::Errorf("dtls: record of {} bytes exceeds the {}-byte read buffer", n, buf.size()));
    }
    std::memcpy(buf.data(), plainBuf_.get(), n);
    return n;
  }
  int e = SSL_get_error(ssl_, ret);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return size_t(0);
  return base::Fail(sslError(ret, "read"));
}

base::Result<size_t> Session::Write(base::ByteView msg) {
  if (closed_.load()) return base::Fail(base::Wrap("dtls: write", base::Error(ErrEOF)));
  // Shares mu_ with the reader, which releases it while waiting for datagrams, so a write can
  // proceed while Read is blocked.
  std::lock_guard lock(mu_);
  ERR_clear_error();
  int ret = SSL_write(ssl_, msg.data(), int(msg.size()));
  if (ret <= 0) return base::Fail(sslError(ret, "write"));
  return size_t(ret);
}

void Session::Close() {
  // The exchange lets one caller through; later calls, including the destructor's, return at once.
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    // Before the handshake is complete SSL_shutdown would only fail, so it is skipped. The alert
    // goes out through conn_, which is why the connection is closed afterwards.
    if (ssl_ != nullptr && handshaken_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // one close_notify; no wait for the peer's
    }
  }
  conn_->Close();
}

}  // namespace kavrin::dtls
