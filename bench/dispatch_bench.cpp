// Message-to-injection cost through the whole device server: a simulated
// device sends MOVE over DTLS on loopback, the server decrypts, parses and
// dispatches it on the device's connection task, and a backend that only
// counts sees the call. Against it: the codec's parse of the same message,
// and one record between two bare DTLS sessions on loopback (the latency
// floor of the link itself).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/text.h"
#include "server/internal/config/config.h"
#include "server/internal/dtls/dtls.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/server/server.h"
#include "tests/simdevice/client.h"
#include "tests/simdevice/simdevice.h"

namespace kavrin::server {
namespace {

using namespace std::chrono_literals;

int64_t nowNS() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Injects nothing; counts relative moves so the sender knows one arrived, and
// notes when the last one came and its dx (which a latency probe sets to its
// sequence number).
class countingBackend final : public input::Backend {
 public:
  std::atomic<uint64_t> moves{0};
  std::atomic<int64_t> lastMoveNS{0};
  std::atomic<uint32_t> lastMoveDX{0};  // as an unsigned 16-bit value

  base::Result<void> Close() override { return base::Ok(); }
  base::Result<void> DoubleClick(uint8_t) override { return base::Ok(); }
  base::Result<void> GamepadAxis(uint8_t, int16_t) override { return base::Ok(); }
  base::Result<void> GamepadButton(uint8_t, bool) override { return base::Ok(); }
  base::Result<void> HScroll(int16_t, input::ScrollStyle) override { return base::Ok(); }
  base::Result<void> KeyPress(uint16_t, bool) override { return base::Ok(); }
  base::Result<void> MouseButton(uint8_t, bool) override { return base::Ok(); }
  base::Result<void> MouseMoveAbsolute(uint16_t, uint16_t) override { return base::Ok(); }
  base::Result<void> MoveMouse(int16_t dx, int16_t) override {
    lastMoveNS.store(nowNS(), std::memory_order_relaxed);
    lastMoveDX.store(uint16_t(dx), std::memory_order_release);
    moves.fetch_add(1, std::memory_order_release);
    return base::Ok();
  }
  base::Result<void> PenInput(uint8_t, uint16_t, uint16_t, uint16_t, int16_t, int16_t, uint16_t) override {
    return base::Ok();
  }
  base::Result<void> Scroll(int16_t, input::ScrollStyle) override { return base::Ok(); }
  base::Result<void> TypeText(std::string_view) override { return base::Ok(); }
};

// One listening server with one connected device, shared by the benchmarks.
struct rig {
  std::string dir;
  std::unique_ptr<config::Manager> cfg;
  std::shared_ptr<countingBackend> backend = std::make_shared<countingBackend>();
  std::unique_ptr<Server> server;
  simdevice::Identity id;
  std::unique_ptr<simdevice::Client> device;
  std::string error;

  rig() { error = start(); }

  // Empty on success, else what failed.
  std::string start() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavrin-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return "mkdtemp failed";
    dir = tmpl;
    auto c = config::Load({config::WithPath(dir + "/server.json")});
    if (!c) return c.error().message();
    cfg = std::move(*c);
    auto s = Server::New(*cfg, backend, nullptr, nullptr, {});
    if (!s) return s.error().message();
    server = std::move(*s);
    if (auto r = server->StartListening(0); !r) return r.error().message();
    auto made = simdevice::Register(*cfg, "bench");
    if (!made) return made.error().message();
    id = std::move(*made);
    auto cl = simdevice::Client::New(id, base::NetAddr::IPv4({127, 0, 0, 1}, server->LocalAddr().port()));
    if (!cl) return cl.error().message();
    device = std::move(*cl);
    if (auto r = device->Connect(); !r) return r.error().message();
    if (auto r = device->RecvOpcode(protocol::OpcodeServerCaps); !r) return r.error().message();
    return "";
  }
  ~rig() {
    if (server) server->StopListening();
    device.reset();
    server.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Spins until the backend has seen `n` moves; false after `limit`.
  bool waitMoves(uint64_t n, base::Duration limit = 2s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (backend->moves.load(std::memory_order_acquire) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
    }
    return true;
  }
};

rig& theRig() {
  static rig r;
  return r;
}

const base::Bytes kMove = base::ByteWriter().U8(protocol::OpcodeMove).LE16(3).LE16(uint16_t(-2)).take();

// The codec alone: what dispatch spends before routing.
void BM_ParseMove(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(protocol::Parse(kMove));
}
BENCHMARK(BM_ParseMove);

// One message at a time: datagram out of the device to the backend's call.
void BM_MessageToInjection(benchmark::State& state) {
  rig& r = theRig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  std::vector<double> us;
  uint64_t seen = r.backend->moves.load();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!r.device->Send(kMove)) {
      state.SkipWithError("send failed");
      return;
    }
    if (!r.waitMoves(++seen)) {
      state.SkipWithError("message lost");
      return;
    }
    auto d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(d);
    us.push_back(d * 1e6);
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    return us.empty() ? 0 : us[std::min(us.size() - 1, size_t(p * double(us.size())))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}
BENCHMARK(BM_MessageToInjection)->UseManualTime()->Iterations(5000);

// Messages per second for one device, keeping up to range(0) in flight.
void BM_DeviceThroughput(benchmark::State& state) {
  rig& r = theRig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const uint64_t window = uint64_t(state.range(0));
  constexpr int kBatch = 1024;
  uint64_t sent = r.backend->moves.load();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      if (!r.waitMoves(sent + 1 > window ? sent + 1 - window : 0)) {
        state.SkipWithError("message lost");
        return;
      }
      if (!r.device->Send(kMove)) {
        state.SkipWithError("send failed");
        return;
      }
      sent++;
    }
    if (!r.waitMoves(sent)) {
      state.SkipWithError("message lost");
      return;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
}
BENCHMARK(BM_DeviceThroughput)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two bare DTLS sessions on their own loopback sockets, set up as the server
// and the device set up theirs; a task reads the receiving end and notes when
// each record's read returned and the sequence number it carried.
struct rawLink {
  std::shared_ptr<base::UDPConn> a, b;
  std::unique_ptr<dtls::Session> receiver, sender;
  std::atomic<uint32_t> lastSeq{0};
  std::atomic<int64_t> lastReadNS{0};
  std::jthread reader;
  std::string error;

  rawLink() { error = start(); }
  ~rawLink() {
    if (receiver) receiver->Close();
    if (reader.joinable()) reader.join();
  }

  std::string start() {
    auto la = base::UDPConn::Bind(*base::NetAddr::Parse("127.0.0.1:0"));
    auto lb = base::UDPConn::Bind(*base::NetAddr::Parse("127.0.0.1:0"));
    if (!la || !lb) return "bind failed";
    a = std::move(*la);
    b = std::move(*lb);
    base::SecretBytes key(32);
    std::fill(key.data(), key.data() + key.size(), uint8_t(7));
    auto sctx =
        dtls::Context::Server([key](std::string_view) -> base::Result<base::SecretBytes> { return key; });
    auto cctx = dtls::Context::Client("raw", key);
    if (!sctx || !cctx) return "dtls context failed";
    auto rs = dtls::Session::New(*sctx, a, b->LocalAddr());
    auto ss = dtls::Session::New(*cctx, b, a->LocalAddr());
    if (!rs || !ss) return "dtls session failed";
    receiver = std::move(*rs);
    sender = std::move(*ss);
    base::Result<void> accepted = base::Ok();
    {
      std::jthread t([&] { accepted = receiver->Handshake(std::chrono::steady_clock::now() + 5s); });
      if (auto r = sender->Handshake(std::chrono::steady_clock::now() + 5s); !r) return r.error().message();
    }
    if (!accepted) return accepted.error().message();
    reader = std::jthread([this] {
      uint8_t buf[64];
      for (;;) {
        auto n = receiver->Read(buf);
        if (!n) return;
        if (*n < 5) continue;
        lastReadNS.store(nowNS(), std::memory_order_relaxed);
        lastSeq.store(base::LoadLE32(buf + 1), std::memory_order_release);
      }
    });
    return "";
  }
};

// Waits until `seq` shows up in `seen`, then gives the time noted with it
// minus `sentNS`; nothing when it did not come within `limit` (lost).
std::optional<double> awaitMicros(const std::atomic<uint32_t>& seen, uint32_t seq,
                                  const std::atomic<int64_t>& atNS, int64_t sentNS,
                                  base::Duration limit = 1s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (seen.load(std::memory_order_acquire) != seq) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
  }
  return double(atNS.load(std::memory_order_relaxed) - sentNS) / 1000.0;
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// One message in flight at a time on two paths, interleaved in one run: a
// device's MOVE through the whole server up to the backend's call, and one
// record between two bare DTLS sessions up to the receiver's read returning.
// Each round sends one of each, and which goes first alternates, so both
// meet the same machine load. The counters give both paths' p50 and p99 and
// the ratios of the server's to the raw link's.
void BM_InjectionLatencyVsRawDTLS(benchmark::State& state) {
  rig& r = theRig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  rawLink raw;
  if (!raw.error.empty()) {
    state.SkipWithError(raw.error.c_str());
    return;
  }
  std::vector<double> server, direct;
  int64_t lost = 0;
  uint32_t seq = 0;
  auto viaServer = [&] {
    // The backend sees the sequence number as the move's dx.
    const uint32_t s = ++seq & 0x7fff;
    const base::Bytes msg = base::ByteWriter().U8(protocol::OpcodeMove).LE16(uint16_t(s)).LE16(0).take();
    const int64_t t0 = nowNS();
    if (!r.device->Send(msg)) return false;
    if (auto us = awaitMicros(r.backend->lastMoveDX, s, r.backend->lastMoveNS, t0)) {
      server.push_back(*us);
    } else {
      lost++;
    }
    return true;
  };
  auto viaRaw = [&] {
    const uint32_t s = ++seq;
    const base::Bytes msg = base::ByteWriter().U8(protocol::OpcodePing).LE32(s).take();
    const int64_t t0 = nowNS();
    if (!raw.sender->Write(msg)) return false;
    if (auto us = awaitMicros(raw.lastSeq, s, raw.lastReadNS, t0)) {
      direct.push_back(*us);
    } else {
      lost++;
    }
    return true;
  };
  bool serverFirst = true;
  for (auto _ : state) {
    bool ok = serverFirst ? viaServer() && viaRaw() : viaRaw() && viaServer();
    serverFirst = !serverFirst;
    if (!ok) {
      state.SkipWithError("send failed");
      return;
    }
    state.SetIterationTime(server.empty() ? 0 : server.back() / 1e6);
  }
  const double s50 = percentile(server, 0.50), s99 = percentile(server, 0.99);
  const double r50 = percentile(direct, 0.50), r99 = percentile(direct, 0.99);
  state.counters["server_p50_us"] = s50;
  state.counters["server_p99_us"] = s99;
  state.counters["raw_p50_us"] = r50;
  state.counters["raw_p99_us"] = r99;
  state.counters["p50_ratio"] = r50 > 0 ? s50 / r50 : 0;
  state.counters["p99_ratio"] = r99 > 0 ? s99 / r99 : 0;
  state.counters["lost"] = double(lost);
}
BENCHMARK(BM_InjectionLatencyVsRawDTLS)->UseManualTime()->Iterations(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavrin::server
