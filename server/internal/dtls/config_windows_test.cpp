// OpenSSL on Windows reads no configuration file: the folder its build would
// look in is one any local user may create, and a configuration file can
// load modules into the server and change the DTLS policy. OpenSSL reads its
// configuration once per process, at the first call that wants it, so this
// program holds one case and makes no OpenSSL call before it.
#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "server/internal/dtls/dtls.h"

namespace kavrin::dtls {
namespace {

using namespace std::chrono_literals;

base::SteadyTime in(base::Duration d) { return std::chrono::steady_clock::now() + d; }

base::SecretBytes key() {
  base::SecretBytes k(32);
  std::fill(k.data(), k.data() + k.size(), uint8_t(5));
  return k;
}

// A handshake between two fresh contexts and one message each way.
void expectWorkingSession() {
  auto sctx = Context::Server([](std::string_view) -> base::Result<base::SecretBytes> { return key(); });
  ASSERT_TRUE(sctx) << sctx.error().message();
  auto cctx = Context::Client("device-1", key());
  ASSERT_TRUE(cctx) << cctx.error().message();

  std::shared_ptr<base::UDPConn> sconn =
      std::move(*base::UDPConn::Bind(*base::NetAddr::Parse("127.0.0.1:0")));
  std::shared_ptr<base::UDPConn> cconn =
      std::move(*base::UDPConn::Bind(*base::NetAddr::Parse("127.0.0.1:0")));
  auto server = Session::New(*sctx, sconn, cconn->LocalAddr());
  ASSERT_TRUE(server) << server.error().message();
  auto client = Session::New(*cctx, cconn, sconn->LocalAddr());
  ASSERT_TRUE(client) << client.error().message();

  base::Result<void> sres;
  std::thread st([&] { sres = (*server)->Handshake(in(10s)); });
  auto cres = (*client)->Handshake(in(10s));
  st.join();
  ASSERT_TRUE(sres) << sres.error().message();
  ASSERT_TRUE(cres) << cres.error().message();

  const uint8_t ping[] = {1, 2, 3};
  ASSERT_TRUE((*client)->Write(ping));
  uint8_t buf[16];
  auto n = (*server)->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3u);
  const uint8_t pong[] = {4};
  ASSERT_TRUE((*server)->Write(pong));
  auto m = (*client)->Read(buf);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m, 1u);
  (*client)->Close();
  (*server)->Close();
}

// Were the file read, every algorithm fetch would ask for a FIPS provider
// that is not there: no DTLS context could be made. The module named by the
// provider section does not exist either.
constexpr const char* kHostileConfig = R"(openssl_conf = init

[init]
alg_section = algorithms
providers = providers

[algorithms]
default_properties = fips=yes

[providers]
planted = planted_provider

[planted_provider]
module = kavrin-planted-provider.dll
activate = 1
)";

TEST(DTLSConfigTest, NoConfigurationFileIsRead) {
  std::string dirName = (std::filesystem::temp_directory_path() / "kavrin-dtls-config-XXXXXX").string();
  ASSERT_NE(mkdtemp(dirName.data()), nullptr);
  const std::filesystem::path dir = dirName;
  const std::filesystem::path conf = dir / "openssl.cnf";
  {
    std::ofstream f(conf);
    f << kHostileConfig;
    ASSERT_TRUE(f.good());
  }
  // OPENSSL_CONF names the file the same load would read in place of the
  // built-in path.
  ASSERT_EQ(setenv("OPENSSL_CONF", conf.string().c_str(), 1), 0);

  expectWorkingSession();
  // OpenSSL's object-name lookups (making a DTLS context makes some) ask for
  // the configuration on their own, even where its automatic loading is
  // built out; asked directly, they must not read it either.
  EXPECT_EQ(OBJ_sn2nid("kavrin-no-such-object"), NID_undef);
  EXPECT_EQ(OBJ_ln2nid("kavrin no such object"), NID_undef);
  expectWorkingSession();

  unsetenv("OPENSSL_CONF");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kavrin::dtls
