// AUTH handling per second on one core: the whole handler (challenge check,
// signature check, X25519, sealing, signing, token refill) with the
// configuration save stubbed in memory, the same with the real durable save
// (temporary file, fsync, rename, folder fsync), and the raw OpenSSL cost of
// the same cryptography as the floor.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "server/internal/config/config.h"
#include "server/internal/config/fs.h"
#include "server/internal/keyexchange/crypto.h"
#include "server/internal/keyexchange/keyexchange.h"
#include "server/internal/keyexchange/memfs.h"

namespace kx = kavrin::keyexchange;
namespace config = kavrin::config;

namespace {

constexpr std::string_view kDeviceID = "YmVuY2gtZGV2aWNlLTAwMQ";
constexpr size_t kBatch = 256;

struct Device {
  base::Bytes privateKey;  // seed | public
  base::Bytes publicKey;
  base::Bytes ephemeralPublic;

  Device() {
    base::Bytes seed(32, 0x11);
    publicKey = *kx::Ed25519PublicKeyFromSeed(seed);
    privateKey = seed;
    privateKey.insert(privateKey.end(), publicKey.begin(), publicKey.end());
    ephemeralPublic = *kx::X25519PublicKey(base::Bytes(32, 0x44));
  }

  // The AUTH datagram for `challenge` under the identity `id`; one ephemeral
  // key serves every AUTH, which changes nothing for the server's work.
  base::Bytes auth(base::ByteView challenge, std::string_view id = kDeviceID) const {
    base::ByteWriter msg;
    msg.Raw(challenge).Raw(ephemeralPublic).Raw(id);
    base::Bytes sig = *kx::Ed25519Sign(privateKey, msg.bytes());
    base::ByteWriter w;
    w.U8(kx::MagicByte).U8(kx::ExchangeVersion).U8(uint8_t(id.size())).Raw(id);
    w.Raw(ephemeralPublic).Raw(challenge).Raw(sig);
    return w.take();
  }
};

// A folder of the benchmark's own under the temporary folder, removed with
// it; an empty path when it could not be made.
struct scratchDir {
  std::string path = (std::filesystem::temp_directory_path() / "kavrin-kex-bench-XXXXXX").string();

  scratchDir() {
    if (!::mkdtemp(path.data())) path.clear();
  }
  ~scratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// The AUTH handler over a configuration in `dir` on `fs` that pairs each of
// `ids` with the device's key. Its clock never advances, so challenges made
// ahead stay fresh.
struct handlerRig {
  base::FakeClock clock;
  Device device;
  std::unique_ptr<config::Manager> cfg;
  std::unique_ptr<kx::SessionStore> sessions;
  std::unique_ptr<kx::ChallengeStore> challenges;
  std::unique_ptr<kx::Handler> handler;
  base::NetAddr from = *base::NetAddr::Parse("192.0.2.1:4000");

  // False with the benchmark skipped when the configuration cannot be loaded.
  bool open(benchmark::State& state, config::FileSystem& fs, const std::string& dir,
            const std::vector<std::string>& ids) {
    auto c = config::Load({config::WithPath(dir + "/server.json"), config::WithFileSystem(fs)});
    if (!c) {
      state.SkipWithError(c.error().what());
      return false;
    }
    cfg = std::move(*c);
    for (const std::string& id : ids) {
      config::Device d;
      d.DeviceID = id;
      d.Name = "bench";
      d.PublicKey = base::Base64URLEncode(device.publicKey);
      (void)cfg->AddDevice(d);
    }
    sessions = kx::NewSessionStore(clock);
    challenges = *kx::NewChallengeStore(clock);
    handler = std::make_unique<kx::Handler>(*cfg, *sessions, *challenges, clock);
    return true;
  }
  // The device's AUTH for a fresh challenge.
  base::Bytes auth(const std::string& id) { return device.auth(challenges->Generate(id), id); }
};

void runAuth(benchmark::State& state, config::FileSystem& fs, const std::string& dir) {
  handlerRig rig;
  if (!rig.open(state, fs, dir, {std::string(kDeviceID)})) return;
  std::vector<base::Bytes> pending;
  for (auto _ : state) {
    if (pending.empty()) {
      state.PauseTiming();
      for (size_t i = 0; i < kBatch; i++) pending.push_back(rig.auth(std::string(kDeviceID)));
      std::reverse(pending.begin(), pending.end());  // used from the back, oldest first
      state.ResumeTiming();
    }
    auto reply = rig.handler->HandleRequest(pending.back(), rig.from);
    pending.pop_back();
    if (!reply || reply->size() != kx::AuthResponseSize) {
      state.SkipWithError("AUTH was not answered with a session");
      return;
    }
    benchmark::DoNotOptimize(reply->data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AuthConfigStubbed(benchmark::State& state) {
  kx::testing::MemFileSystem fs;
  runAuth(state, fs, "/kex-bench");
}

void BM_AuthConfigDurable(benchmark::State& state) {
  scratchDir dir;
  if (dir.path.empty()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  runAuth(state, config::RealFileSystem(), dir.path);
}

// Eight devices sending AUTH at once, each on its own thread, with the real
// durable save: concurrent AUTHs share one durable write, so the rate should
// approach the crypto-bound one rather than one flush per AUTH.
void BM_AuthConfigDurable8Devices(benchmark::State& state) {
  constexpr int kDevices = 8;
  scratchDir dir;
  if (dir.path.empty()) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  // The same key pair under eight identities: the server's work is the same.
  std::vector<std::string> ids;
  for (int i = 0; i < kDevices; i++) ids.push_back(base::Base64URLEncode(base::Bytes(16, uint8_t(0x20 + i))));
  handlerRig rig;
  if (!rig.open(state, config::RealFileSystem(), dir.path, ids)) return;
  std::vector<base::Bytes> datagrams(kDevices);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kDevices; i++) datagrams[i] = rig.auth(ids[i]);
    state.ResumeTiming();
    std::vector<std::jthread> threads;
    std::atomic<bool> failed{false};
    for (int i = 0; i < kDevices; i++) {
      threads.emplace_back([&, i] {
        auto reply = rig.handler->HandleRequest(datagrams[i], rig.from);
        if (!reply || reply->size() != kx::AuthResponseSize) failed = true;
      });
    }
    threads.clear();
    if (failed) {
      state.SkipWithError("AUTH was not answered with a session");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}

// The cryptography of one AUTH straight on OpenSSL: verify the device
// signature, one X25519 key pair and agreement, HKDF, seal, sign.
void BM_AuthCryptoOnly(benchmark::State& state) {
  Device device;
  base::Bytes challenge(32, 0x55);
  base::Bytes datagram = device.auth(challenge);
  base::ByteView sig = base::ByteView(datagram).subspan(3 + kDeviceID.size() + 64, 64);
  base::ByteWriter signedPart;
  signedPart.Raw(challenge).Raw(device.ephemeralPublic).Raw(kDeviceID);
  base::Bytes serverKey = device.privateKey;
  base::Bytes plaintext(192, 0x66), nonce(12, 0x77), priv(32);
  for (auto _ : state) {
    if (!kx::Ed25519Verify(device.publicKey, signedPart.bytes(), sig)) state.SkipWithError("verify");
    (void)kx::RandomBytes(priv);
    auto pub = kx::X25519PublicKey(priv);
    auto shared = kx::X25519SharedSecret(priv, device.ephemeralPublic);
    auto key = kx::HKDFSHA256(shared->view(), {}, kx::kWrapKeyInfo, 32);
    auto box = kx::ChaChaSeal(key->view(), nonce, plaintext);
    base::ByteWriter transcript;
    transcript.Raw(challenge).Raw(device.ephemeralPublic).Raw(*pub).Raw(nonce).Raw(*box);
    auto signature = kx::Ed25519Sign(serverKey, transcript.bytes());
    benchmark::DoNotOptimize(signature->data());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Wall time: the durable save spends most of its time waiting for the disk.
BENCHMARK(BM_AuthCryptoOnly)->UseRealTime();
BENCHMARK(BM_AuthConfigStubbed)->UseRealTime();
BENCHMARK(BM_AuthConfigDurable)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_AuthConfigDurable8Devices)->UseRealTime()->MinTime(2.0);
