// Feeds arbitrary datagrams to the key-exchange handler: a malformed one must
// come back as an error (no answer), never as a crash or an over-read, and
// any answer must be one of the three reply shapes.
//
// The paired device, its token, the challenge secret and the clock are fixed,
// so the seeds (a HELLO, a HELLO with the live token, and an AUTH that passes
// every check) reach the whole handler. Built with -DKAVRIN_KEX_WRITE_SEEDS
// instead of libFuzzer, this file writes those seeds into the folder given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/text.h"
#include "server/internal/config/config.h"
#include "server/internal/keyexchange/crypto.h"
#include "server/internal/keyexchange/keyexchange.h"
#include "server/internal/keyexchange/memfs.h"

namespace kx = kavrin::keyexchange;
namespace config = kavrin::config;

namespace {

constexpr std::string_view kDeviceID = "ZnV6ei1kZXZpY2UtMDAwMQ";
const base::Bytes kDeviceSeed(32, 0x11);
const base::Bytes kChallengeSecret(32, 0x22);
const base::Bytes kToken(32, 0x5A);

void check(bool ok) {
  if (!ok) std::abort();
}

struct World {
  base::FakeClock clock;
  kx::testing::MemFileSystem fs;
  std::unique_ptr<config::Manager> cfg;
  std::unique_ptr<kx::SessionStore> sessions;
  base::NetAddr from = *base::NetAddr::Parse("192.0.2.1:4000");

  World() {
    auto fixed = [](std::span<uint8_t> out) -> base::Result<void> {
      std::fill(out.begin(), out.end(), 0x33);
      return base::Ok();
    };
    auto loaded = config::Load(
        {config::WithPath("/kex-fuzz/server.json"), config::WithFileSystem(fs), config::WithRandom(fixed)});
    check(loaded.has_value());
    cfg = std::move(*loaded);
    config::Device d;
    d.DeviceID = std::string(kDeviceID);
    d.Name = "fuzz";
    d.PublicKey = base::Base64URLEncode(*kx::Ed25519PublicKeyFromSeed(kDeviceSeed));
    check(cfg->AddDevice(d).has_value());
    sessions = kx::NewSessionStore(clock);
  }

  // A fresh challenge store and handler, and the device's one token live
  // again, so that every input meets the same state.
  std::unique_ptr<kx::ChallengeStore> challenges() {
    return std::make_unique<kx::ChallengeStore>(kChallengeSecret, kx::challengeTTL, clock);
  }
  void resetToken() {
    std::string text = base::Base64URLEncode(kToken);
    check(cfg->UpdateDevice(kDeviceID, [&](config::Device& d) { d.HelloTokens = {text}; }).has_value());
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

[[maybe_unused]] base::Bytes request(base::ByteView payload) {
  base::ByteWriter w;
  w.U8(kx::MagicByte).U8(kx::ExchangeVersion).U8(uint8_t(kDeviceID.size())).Raw(kDeviceID).Raw(payload);
  return w.take();
}

}  // namespace

#ifndef KAVRIN_KEX_WRITE_SEEDS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  w.resetToken();
  auto challenges = w.challenges();
  kx::Handler handler(*w.cfg, *w.sessions, *challenges, w.clock);
  auto reply = handler.HandleRequest(base::ByteView(data, size), w.from);
  if (!reply) return 0;
  check(reply->size() == 3 || reply->size() == kx::kChallengeReplySize ||
        reply->size() == kx::AuthResponseSize);
  check((*reply)[0] == kx::MagicByte && (*reply)[1] == kx::ExchangeVersion);
  if (reply->size() == 3)
    check((*reply)[2] >= kx::StatusUnknownDevice && (*reply)[2] <= kx::StatusBadChallenge);
  return 0;
}

#else

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string dir = argv[1];
  auto write = [&](const std::string& name, const base::Bytes& b) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), b.size());
  };
  World& w = world();
  write("hello", request({}));
  write("hello_token", request(kToken));
  kx::Challenge ch = w.challenges()->Generate(kDeviceID);
  base::Bytes eph = *kx::X25519PublicKey(base::Bytes(32, 0x44));
  base::ByteWriter signedPart;
  signedPart.Raw(ch).Raw(eph).Raw(kDeviceID);
  base::Bytes key = kDeviceSeed;
  base::Bytes pub = *kx::Ed25519PublicKeyFromSeed(kDeviceSeed);
  key.insert(key.end(), pub.begin(), pub.end());
  base::Bytes sig = *kx::Ed25519Sign(key, signedPart.bytes());
  base::ByteWriter payload;
  payload.Raw(eph).Raw(ch).Raw(sig);
  base::Bytes auth = request(payload.bytes());
  write("auth", auth);
  // The AUTH seed must pass every check, or it does not reach the sealing.
  w.resetToken();
  auto challenges = w.challenges();
  kx::Handler handler(*w.cfg, *w.sessions, *challenges, w.clock);
  auto reply = handler.HandleRequest(auth, w.from);
  check(reply.has_value() && reply->size() == kx::AuthResponseSize);
  return 0;
}

#endif
