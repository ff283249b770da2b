/*
 * Runs the update check and the installer download against a local HTTPS server whose certificate
 * authority is handed to the client. HTTPSTest supplies the server, a signing key and a Checker
 * with a fixed time; its tests publish a manifest and its signature, then look at the result, the
 * exact message or the server's request log. DownloadTest adds a work folder for each test and
 * checks what is left in it. The hanging transfer uses a bare socket and a fake clock, so the time
 * limit passes without real waiting.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "base/clock.h"
#include "base/text.h"
#include "server/internal/update/testing.h"
#include "server/internal/update/testserver_linux.h"
#include "server/internal/update/update.h"

namespace kavrin::update {
namespace {

using testing::bytesOf;
using testing::httpsServer;
using testing::reply;
using testing::signingKey;

// The Checker's "now", a little over 27 hours after the manifest's "generated" time.
const base::WallTime kNow = *base::ParseRFC3339("2026-01-02T03:04:05Z");

// The line break and the space after it are part of the signed bytes. The digest "00" is too short
// for Download, but Check lets it pass.
const std::string kManifest = R"({"generated":"2026-01-01T00:00:00Z","version":"2.0.0",
 "artifacts":{"linux-amd64":{"url":"https://dl.kavrin.example/k.run","sha256":"00","size":1}}})";

std::string sha256Hex(std::string_view data) {
  uint8_t out[32];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return base::HexEncode(base::ByteView(out, n));
}

// gtest builds a new fixture for each test, so each one starts with its own server, key and empty
// request log.
class HTTPSTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> client() { return NewClient(ClientOptions{.caPEM = server.caPEM()}); }
  Checker checker(std::vector<std::string> keys) {
    return Checker{server.url("/version.json"), server.url("/version.json.sig"), std::move(keys), client(),
                   [] { return kNow; }};
  }
  void publish(const std::string& body, const std::string& sig) {
    server.handle("/version.json", reply{200, "OK", body, {}});
    server.handle("/version.json.sig", reply{200, "OK", sig, {}});
  }
  httpsServer server;
  signingKey key;
};

TEST_F(HTTPSTest, ASignedManifestVerifies) {
  // The signature is published with a line break at its end, which the check has to tolerate.
  publish(kManifest, key.sign(kManifest) + "\n");
  auto m = checker({key.pub()}).Check({});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "2.0.0");
  // One request each, the manifest before its signature.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/version.json", "/version.json.sig"}));

  // The second key, while the first is malformed.
  signingKey second;
  publish(kManifest, second.sign(kManifest));
  // A malformed key is passed over and does not end the check, so the key after it still gets its
  // turn.
  m = checker({"malformed!", second.pub()}).Check({});
  ASSERT_TRUE(m) << m.error().message();
}

TEST_F(HTTPSTest, OneAddedByteFails) {
  // The added space leaves the JSON's meaning as it was, so the failure shows that the signature
  // covers the raw bytes and not the parsed values.
  publish(kManifest + " ", key.sign(kManifest));
  auto m = checker({key.pub()}).Check({});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "manifest signature did not verify");
}

TEST_F(HTTPSTest, MissingFilesGiveTheStatusLine) {
  // Nothing is published yet, so the manifest itself gets the 404. The second half publishes only
  // the manifest, which moves the failure on to the signature and changes the message's prefix.
  auto m = checker({key.pub()}).Check({});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "fetch manifest: " + server.url("/version.json") + ": 404 Not Found");

  server.handle("/version.json", reply{200, "OK", kManifest, {}});
  m = checker({key.pub()}).Check({});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "fetch manifest signature: " + server.url("/version.json.sig") + ": 404 Not Found");
}

TEST_F(HTTPSTest, BodiesAreReadUpToTheLimit) {
  // 65536 bytes is the last size accepted and 65537 the first refused.
  server.handle("/exact", reply{200, "OK", std::string(65536, 'x'), {}});
  server.handle("/over", reply{200, "OK", std::string(65537, 'x'), {}});
  auto c = client();
  auto exact = fetch(*c, server.url("/exact"), {});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 65536u);
  auto over = fetch(*c, server.url("/over"), {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), server.url("/over") + ": larger than 65536 bytes");
}

TEST_F(HTTPSTest, CertificatesAreChecked) {
  server.handle("/x", reply{200, "OK", "hello", {}});
  // Without the test authority the server is not trusted.
  auto untrusted = NewClient();
  auto got = fetch(*untrusted, server.url("/x"), {});
  ASSERT_FALSE(got);
  // Only the prefix is compared, because the rest is the TLS library's wording.
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("GET " + server.url("/x") + ": "));
  // The same server and path work once the authority is given, so the failure above was about
  // trust and not about the connection.
  EXPECT_TRUE(fetch(*client(), server.url("/x"), {}));
}

TEST_F(HTTPSTest, RedirectsAreFollowedOnlyToHTTPS) {
  server.handle("/x", reply{200, "OK", "hello", {}});
  server.handle("/moved", reply{302, "Found", "", {"Location: " + server.url("/x")}});
  std::string plain = server.url("/x");
  // Replaces the five letters of "https", leaving host, port and path alone, so the target differs
  // from the working one only in its scheme.
  plain.replace(0, 5, "http");
  server.handle("/downgrade", reply{302, "Found", "", {"Location: " + plain}});

  auto got = fetch(*client(), server.url("/moved"), {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(got->begin(), got->end()), "hello");

  const size_t before = server.requests().size();
  got = fetch(*client(), server.url("/downgrade"), {});
  ASSERT_FALSE(got);
  // The one new request is /downgrade itself; had the redirect been followed to a page, fetch
  // would not have failed.
  EXPECT_EQ(server.requests().size(), before + 1);
}

TEST_F(HTTPSTest, AStopOrTheTimeLimitEndsATransferThatHangs) {
  // A listener that never answers: the handshake waits for ever.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one, which getsockname reads back for the URL.
  // Nothing calls accept, yet the system completes the TCP connection from the listen queue, and
  // the client then waits for a TLS answer.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = fmt::format("https://127.0.0.1:{}/version.json", ntohs(addr.sin_port));

  base::FakeClock clock;
  auto limited =
      NewClient(ClientOptions{.timeout = requestTimeout, .clock = &clock, .caPEM = server.caPEM()});
  auto done = std::async(std::launch::async, [&] { return fetch(*limited, url, {}); });
  // The request runs on another thread. Advancing before it has set its timer would use up the
  // time too early, and the limit would then not be reached.
  clock.BlockUntilWaiters(1);
  // At 14 of the 15 seconds the request must still be pending; the 50 ms below are real time,
  // giving a limit that fires too early the chance to show. The last second then has to end it.
  clock.Advance(requestTimeout - std::chrono::seconds(1));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(1));
  auto got = done.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "GET " + url + ": no complete answer within 15s");

  std::stop_source stop;
  // client() sets no time limit, so only the stop can end this one. The stop may come before the
  // transfer starts or during it; both must give the same message.
  auto stopped = std::async(std::launch::async, [&] { return fetch(*client(), url, stop.get_token()); });
  stop.request_stop();
  got = stopped.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "GET " + url + ": stopped");
  ::close(fd);
}

class DownloadTest : public HTTPSTest {
 protected:
  // Uses the real makeWorkDir, so the folder's own permissions can be tested too.
  void SetUp() override {
    auto dir = makeWorkDir();
    ASSERT_TRUE(dir) << dir.error().message();
    folder = *dir;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }
  bool folderEmpty() { return std::filesystem::is_empty(folder); }
  base::Result<std::filesystem::path> download(const std::string& path, std::string_view digest,
                                               int64_t size) {
    auto c = client();
    return Download({}, c.get(), server.url(path), digest, size, folder);
  }
  std::filesystem::path folder;
};

TEST_F(DownloadTest, AVerifiedInstallerLandsInTheFolder) {
  const std::string body = "#!/bin/sh\necho installer\n";
  server.handle("/k-2.0.0.run", reply{200, "OK", body, {}});
  // The blanks and the line break around the digest have to be trimmed before it is compared.
  auto p = download("/k-2.0.0.run", "  " + sha256Hex(body) + "\n", int64_t(body.size()));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->parent_path(), folder);
  // The name is made up by the download; the URL's "k-2.0.0" does not appear in it.
  EXPECT_THAT(p->filename().string(), ::testing::MatchesRegex("kavrin-update-[0-9]+\\.run"));
  std::ifstream in(*p, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  struct stat st {};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  // Owner read and write only: the download does not make the file executable.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat dirSt {};
  ASSERT_EQ(::stat(folder.c_str(), &dirSt), 0);
  // Only the owner may enter the work folder, which makeWorkDir has to ensure.
  EXPECT_EQ(dirSt.st_mode & 0777, 0700u);
}

TEST_F(DownloadTest, FailuresLeaveNoFile) {
  const std::string body = "installer bytes";
  const std::string digest = sha256Hex(body);
  server.handle("/k.run", reply{200, "OK", body, {}});
  server.handle("/longer.run", reply{200, "OK", body + "!", {}});
  struct Case {
    std::string name;
    std::string path;
    std::string digest;
    int64_t size;
    std::string want;
  };
  // The body is 15 bytes. "One byte longer" is served 16 against 15 declared, "shorter" 15 against
  // 20. The mismatch case declares the right size so that the digest is what fails. The cap case
  // declares 209715200, passes the check made before the request and fails only on the bytes
  // received.
  const Case cases[] = {
      {"one byte longer", "/longer.run", digest, int64_t(body.size()),
       fmt::format("artifact is {} bytes, manifest says {}", body.size() + 1, body.size())},
      {"shorter", "/k.run", digest, int64_t(body.size()) + 5,
       fmt::format("artifact is {} bytes, manifest says {}", body.size(), body.size() + 5)},
      {"digest mismatch", "/k.run", std::string(64, 'a'), int64_t(body.size()),
       fmt::format("artifact sha256 is {}, manifest says {}", digest, std::string(64, 'a'))},
      {"missing", "/none.run", digest, 3, server.url("/none.run") + ": 404 Not Found"},
      {"the cap itself is accepted", "/k.run", digest, maxArtifactBytes,
       fmt::format("artifact is {} bytes, manifest says 209715200", body.size())},
  };
  for (const Case& c : cases) {
    auto p = download(c.path, c.digest, c.size);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), c.want) << c.name;
    // Checked after each case, so a file left behind is blamed on the case that left it.
    EXPECT_TRUE(folderEmpty()) << c.name;
  }
}

TEST_F(DownloadTest, RefusalsComeBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::string url;
    std::string digest;
    int64_t size;
    std::string want;
  };
  // Well formed, so the size and scheme cases cannot fail because of their digest.
  const std::string digest(64, '0');
  // The declared size may be at most 209715200 (200 MiB), so one byte more is refused, as is a
  // negative size. The message quotes the digest as it was given: " xyz" keeps its blank.
  const Case cases[] = {
      {"over the cap", server.url("/k.run"), digest, maxArtifactBytes + 1,
       "artifact declares 209715201 bytes, cap is 209715200"},
      {"negative", server.url("/k.run"), digest, -1, "artifact declares -1 bytes, cap is 209715200"},
      {"not a digest", server.url("/k.run"), " xyz", 1, R"(artifact sha256 " xyz" is not a sha-256 digest)"},
      {"short digest", server.url("/k.run"), "abcd", 1, R"(artifact sha256 "abcd" is not a sha-256 digest)"},
      {"plain http", "http://127.0.0.1:1/k.run", digest, 1,
       R"(url "http://127.0.0.1:1/k.run" is "http", want https)"},
  };
  for (const Case& c : cases) {
    auto cl = client();
    auto p = Download({}, cl.get(), c.url, c.digest, c.size, folder);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), c.want) << c.name;
  }
  // No path is served here, so a request would also have shown as a 404 message. The plain http
  // case points at another port, so for it only the message proves the refusal.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(folderEmpty());
}

}  // namespace
}  // namespace kavrin::update
