// Message-to-injection cost through the whole device server: a simulated
// device sends MOVE over DTLS on loopback, the server decrypts, parses and
// dispatches it on the device's connection task, and a backend that only
// counts sees the call. Against it: the codec's parse of the same message.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/text.h"
#include "server/internal/config/config.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/server/server.h"
#include "tests/simdevice/client.h"
#include "tests/simdevice/simdevice.h"

namespace kavrin::server {
namespace {

using namespace std::chrono_literals;

// Injects nothing; counts relative moves so the sender knows one arrived.
class countingBackend final : public input::Backend {
 public:
  std::atomic<uint64_t> moves{0};

  base::Result<void> Close() override { return base::Ok(); }
  base::Result<void> DoubleClick(uint8_t) override { return base::Ok(); }
  base::Result<void> GamepadAxis(uint8_t, int16_t) override { return base::Ok(); }
  base::Result<void> GamepadButton(uint8_t, bool) override { return base::Ok(); }
  base::Result<void> HScroll(int16_t, input::ScrollStyle) override { return base::Ok(); }
  base::Result<void> KeyPress(uint16_t, bool) override { return base::Ok(); }
  base::Result<void> MouseButton(uint8_t, bool) override { return base::Ok(); }
  base::Result<void> MouseMoveAbsolute(uint16_t, uint16_t) override { return base::Ok(); }
  base::Result<void> MoveMouse(int16_t, int16_t) override {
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

}  // namespace
}  // namespace kavrin::server
