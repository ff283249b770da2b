/*
 * Answers HTTPS requests on a loopback port with prepared replies, so that a client can be tested
 * through a real TLS handshake and certificate check. The constructor makes an authority and a
 * server certificate signed by it, opens the socket and starts one thread, which serves
 * connections one after another. The test's thread and the serving thread share the reply table
 * and the list of requested paths under one mutex. The destructor wakes the thread through a pipe
 * and joins it before it closes what the thread uses.
 */
#include "server/internal/update/testserver_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kavrin::update::testing {

namespace {

// Unlike assert, this also stops the program in builds with NDEBUG.
void must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test HTTPS server: %s failed\n", what);
  std::abort();
}

// The context lets "hash" and "keyid" be worked out from the certificates, so the subject's key
// must be set before this is called. X509_add_ext stores a copy, which is why the extension is
// freed here.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  must(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is self-signed, with its own name and key. Signing comes last
// because the signature covers all the fields set before it.
X509* makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial, bool ca) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past keeps a small clock difference from making the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert;
  if (ca) {
    addExt(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(cert, iss, NID_subject_key_identifier, "hash");
  } else {
    addExt(cert, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, iss, NID_key_usage, "critical,digitalSignature");
    addExt(cert, iss, NID_ext_key_usage, "serverAuth");
    addExt(cert, iss, NID_subject_alt_name, "IP:127.0.0.1");
    // Copies the issuer's subject key identifier, so the authority must already carry one.
    addExt(cert, iss, NID_authority_key_identifier, "keyid");
  }
  must(X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

}  // namespace

httpsServer::httpsServer() {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  must(caKey && key, "keys");
  X509* ca = makeCert(caKey, "kavrin test authority", nullptr, nullptr, 1, true);
  X509* cert = makeCert(key, "127.0.0.1", ca, caKey, 2, false);
  caPEM_ = pemOf(ca);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  must(ctx && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1,
       "server context");
  ctx_ = ctx;
  // The context keeps its own references to the certificate and key.
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);

  listenFD_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  must(::bind(listenFD_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  must(::listen(listenFD_, 16) == 0, "listen");
  // The port was left at 0, so the kernel picked a free one at bind; it is read back here for
  // url().
  socklen_t len = sizeof addr;
  ::getsockname(listenFD_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  must(::pipe2(stopPipe_, O_CLOEXEC) == 0, "pipe");
  // Started last, since serve() uses the context, the socket and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

httpsServer::~httpsServer() {
  (void)!::write(stopPipe_[1], "x", 1);
  thread_.join();
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  ::close(listenFD_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string httpsServer::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

void httpsServer::handle(const std::string& path, reply r) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(r);
}

std::vector<std::string> httpsServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void httpsServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFD_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before accepting, so connections still waiting are dropped at shutdown; one being
    // answered is finished first.
    if (fds[1].revents) return;
    int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stops answering does not hold the server for long.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    answer(fd);
    ::close(fd);
  }
}

void httpsServer::answer(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, size_t(n));
  }
  std::string path;
  // For "GET /a HTTP/1.1" the next blank is at 6, so two characters from 4 on give "/a". Other
  // methods leave the path empty, and it is recorded that way.
  if (head.starts_with("GET ")) path = head.substr(4, head.find(' ', 4) - 4);
  reply r{404, "Not Found", "404 page not found\n", {}};
  {
    // The reply is copied out so that the lock is not held while sending. The path is recorded
    // before the answer goes out, so a client that has its answer will find it in requests().
    std::lock_guard lock(mu_);
    requests_.push_back(path);
    if (auto it = replies_.find(path); it != replies_.end()) r = it->second;
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n", r.code,
                                r.reason, r.body.size());
  for (const std::string& h : r.headers) out += h + "\r\n";
  out += "\r\n";
  out += r.body;
  size_t at = 0;
  while (at < out.size()) {
    int n = SSL_write(ssl, out.data() + at, int(std::min<size_t>(out.size() - at, 1 << 16)));
    if (n <= 0) break;
    at += size_t(n);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace kavrin::update::testing
