// The device link's cost against raw OpenSSL DTLS on the same loopback:
// handshakes per second (server: key exchange + DTLS through the port's
// demultiplexer; raw: a DTLS session pair on two sockets), one at a time and
// eight at once, and messages per
// second from one device to the dispatch seam against raw session-to-session
// records, with the datagram-to-dispatch latency percentiles. The connect
// rows also time the raw handshakes in each iteration (untimed for the row)
// and give the ratio of the two in the same run: of their means (ratio) and
// of their medians (ratio_p50, with p50_us and raw_p50_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/config/config.h"
#include "server/internal/config/fs.h"
#include "server/internal/dtls/dtls.h"
#include "server/internal/server/server.h"
#include "tests/simdevice/client.h"

namespace {

using namespace std::chrono_literals;
using namespace kavrin;

// The real file system, counting the durable writes of "server.json" and the
// flushes of the spend log beside it (`logFlushes`). With
// `flush` off it skips the flushes of files and folders, for a reference
// row: what connecting costs when durable writes cost nothing.
struct CountingFS final : config::FileSystem {
  struct Unflushed final : config::WritableFile {
    std::unique_ptr<config::WritableFile> f;
    base::Result<void> Write(std::string_view data) override { return f->Write(data); }
    base::Result<void> Sync() override { return base::Ok(); }
    base::Result<void> Close() override { return f->Close(); }
  };
  std::atomic<int> writes{0};
  std::atomic<int> started{0};
  std::atomic<int> logFlushes{0};
  bool flush = true;
  static config::FileSystem& real() { return config::RealFileSystem(); }
  base::Result<std::string> ReadFile(const std::string& p) override { return real().ReadFile(p); }
  base::Result<void> MkdirAll(const std::string& p, uint32_t perm) override {
    return real().MkdirAll(p, perm);
  }
  base::Result<void> SetOwnerOnly(const std::string& p, bool inherit) override {
    return real().SetOwnerOnly(p, inherit);
  }
  base::Result<std::unique_ptr<config::WritableFile>> Create(const std::string& p, uint32_t perm) override {
    // Either of the store's temporary names: "server.json.tmp", or
    // "server.json.1.tmp" for a write that overlaps the one before it.
    if (p.ends_with("server.json.tmp") || p.ends_with("server.json.1.tmp")) started++;
    auto f = real().Create(p, perm);
    if (!f || flush) return f;
    auto u = std::make_unique<Unflushed>();
    u->f = std::move(*f);
    return std::unique_ptr<config::WritableFile>(std::move(u));
  }
  base::Result<std::unique_ptr<config::WritableFile>> OpenAppend(const std::string& p,
                                                                 uint32_t perm) override {
    auto f = real().OpenAppend(p, perm);
    if (!f) return f;
    struct Counted final : config::WritableFile {
      std::unique_ptr<config::WritableFile> f;
      CountingFS* fs;
      base::Result<void> Write(std::string_view data) override { return f->Write(data); }
      base::Result<void> Sync() override {
        fs->logFlushes++;
        return fs->flush ? f->Sync() : base::Ok();
      }
      base::Result<void> Close() override { return f->Close(); }
    };
    auto c = std::make_unique<Counted>();
    c->f = std::move(*f);
    c->fs = this;
    return std::unique_ptr<config::WritableFile>(std::move(c));
  }
  base::Result<void> Rename(const std::string& from, const std::string& to) override {
    if (to.ends_with("server.json")) writes++;
    return real().Rename(from, to);
  }
  base::Result<void> Remove(const std::string& p) override { return real().Remove(p); }
  base::Result<void> SyncDir(const std::string& p) override {
    if (!flush) return base::Ok();
    return real().SyncDir(p);
  }
};

struct Fixture {
  CountingFS fs;
  std::string dir;
  std::unique_ptr<config::Manager> cfg;
  std::unique_ptr<server::Server> srv;
  base::NetAddr addr;
  simdevice::Identity id;

  explicit Fixture(bool flush = true) {
    fs.flush = flush;
    base::log::SetLevel(base::log::Level::kError);
    dir = (std::filesystem::temp_directory_path() / ("kavrin-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    cfg = std::move(*config::Load({config::WithPath(dir + "/server.json"), config::WithFileSystem(fs)}));
    srv = std::move(*server::Server::New(*cfg, nullptr, nullptr, nullptr, {}));
    (void)srv->StartListening(0);
    addr = base::NetAddr::IPv4({127, 0, 0, 1}, srv->LocalAddr().port());
    id = std::move(*simdevice::Register(*cfg, "bench"));
  }
  ~Fixture() {
    srv->StopListening();
    (void)srv->Close();
    std::filesystem::remove_all(dir);
  }
  // Waits out the settings writes that disconnecting set off (a connection
  // task stores the device's last-seen time when it ends), so that they do
  // not fall into the next timed connect.
  void settle() {
    for (;;) {
      const int before = fs.started;
      std::this_thread::sleep_for(20ms);
      if (fs.started == before && fs.writes == fs.started) return;
    }
  }
};

using seconds = std::chrono::duration<double>;

// Processor time of the whole process, every thread of the server and of the
// simulated devices (which share the processors it is pinned to).
seconds processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return seconds(double(ts.tv_sec) + double(ts.tv_nsec) / 1e9);
}

base::SecretBytes benchKey() {
  base::SecretBytes k(32);
  std::fill(k.data(), k.data() + 32, uint8_t(7));
  return k;
}

struct RawPair {
  std::shared_ptr<base::UDPConn> a = std::move(*base::UDPConn::Bind(*base::NetAddr::Parse("127.0.0.1:0")));
  std::shared_ptr<base::UDPConn> b = std::move(*base::UDPConn::Bind(*base::NetAddr::Parse("127.0.0.1:0")));
  std::unique_ptr<dtls::Session> server, client;

  RawPair() {
    auto sctx = *dtls::Context::Server(
        [](std::string_view) -> base::Result<base::SecretBytes> { return benchKey(); });
    auto cctx = *dtls::Context::Client("raw", benchKey());
    server = std::move(*dtls::Session::New(sctx, a, b->LocalAddr()));
    client = std::move(*dtls::Session::New(cctx, b, a->LocalAddr()));
  }
  void handshake() {
    std::thread t([&] { (void)server->Handshake(std::chrono::steady_clock::now() + 5s); });
    (void)client->Handshake(std::chrono::steady_clock::now() + 5s);
    t.join();
  }
};

// Jobs on threads started beforehand and released together. Run times them
// from their release until the last has ended, without the threads' start
// (milliseconds on a busy machine), which neither a server's waiting
// connection tasks nor a phone pay for a connect.
class Released {
 public:
  explicit Released(std::vector<std::function<void()>> jobs)
      : ready_(std::ptrdiff_t(jobs.size())), done_(std::ptrdiff_t(jobs.size())) {
    for (auto& job : jobs) {
      threads_.emplace_back([this, job = std::move(job)] {
        ready_.count_down();
        go_.wait();
        job();
        done_.count_down();
      });
    }
    ready_.wait();
  }
  ~Released() {
    if (!released_) go_.count_down();
  }
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;

  // Releases the jobs and returns once the last has ended: the time since
  // the release; `cpu`, when given, gets the process's processor time meanwhile.
  seconds Run(seconds* cpu = nullptr) {
    released_ = true;
    const seconds cpu0 = processCPU();
    const auto t0 = std::chrono::steady_clock::now();
    go_.count_down();
    done_.wait();
    const auto took = std::chrono::steady_clock::now() - t0;
    if (cpu != nullptr) *cpu = processCPU() - cpu0;
    return took;
  }

 private:
  std::latch ready_, go_{1}, done_;
  bool released_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the latches go
};

// `n` raw pairs handshaking at once, the pairs and their threads (a server
// and a client side each) made beforehand: the time of the handshakes alone.
// `cpu`, when given, gets the processor time they took.
seconds rawHandshakesOnce(int n, seconds* cpu = nullptr) {
  std::vector<std::unique_ptr<RawPair>> pairs;
  for (int i = 0; i < n; i++) pairs.push_back(std::make_unique<RawPair>());
  std::vector<std::function<void()>> sides;
  for (auto& p : pairs) {
    sides.emplace_back([&p] { (void)p->server->Handshake(std::chrono::steady_clock::now() + 5s); });
    sides.emplace_back([&p] { (void)p->client->Handshake(std::chrono::steady_clock::now() + 5s); });
  }
  Released handshakes(std::move(sides));
  return handshakes.Run(cpu);
}

// The same after one round to warm up, timed right after the connect it is
// compared with (a round after an idle pause measured several times slower
// on a shared machine).
seconds rawHandshakes(int n, seconds* cpu = nullptr) {
  (void)rawHandshakesOnce(n);
  return rawHandshakesOnce(n, cpu);
}

void setRatio(benchmark::State& state, seconds through, seconds raw) {
  const double n = double(std::max<int64_t>(1, state.iterations()));
  state.counters["raw_us"] = raw.count() / n * 1e6;
  state.counters["ratio"] = raw.count() > 0 ? through.count() / raw.count() : 0;
}

seconds median(std::vector<seconds> v) {
  if (v.empty()) return {};
  std::ranges::nth_element(v, v.begin() + v.size() / 2);
  return v[v.size() / 2];
}

// The medians of the iterations' times, through and raw, and their ratio:
// one handshake that waits out a retransmission timer (a second) moves the
// means of a whole run, on either side, but not these.
void setMedianRatio(benchmark::State& state, const std::vector<seconds>& through,
                    const std::vector<seconds>& raw) {
  const seconds t = median(through), r = median(raw);
  state.counters["p50_us"] = t.count() * 1e6;
  state.counters["raw_p50_us"] = r.count() * 1e6;
  state.counters["ratio_p50"] = r.count() > 0 ? t.count() / r.count() : 0;
}

void BM_HandshakeRaw(benchmark::State& state) {
  for (auto _ : state) {
    RawPair p;
    p.handshake();
  }
}
BENCHMARK(BM_HandshakeRaw)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Key exchange and DTLS handshake through the server, up to SERVER_CAPS,
// one device at a time, from a device whose socket is ready. hello_rt_us and auth_rt_us give the key
// exchange's two round trips (the one that spends the device's token waits on its durable write), hs_us the
// DTLS handshake and caps_us VERSION -> SERVER_CAPS; with `flush` off the settings' writes skip their
// flushes, for a reference row.
void BM_ConnectThroughServer(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  int n = 0;
  seconds through{}, raw{};
  seconds trips[2]{}, handshakes{}, versions{};
  std::vector<seconds> throughEach, rawEach;
  for (auto _ : state) {
    // Each connection from its own loopback address: the key exchange limits
    // every source to a burst of 10 datagrams and 5 a second.
    n++;
    auto local = base::NetAddr::IPv4({127, uint8_t(1 + n / 250 % 250), uint8_t(n % 250 + 2), 1}, 0);
    // The device's socket and DTLS context are made beforehand, as the raw
    // pairs' are and as a phone has them before it connects.
    state.PauseTiming();
    auto c = std::move(*simdevice::Client::New(f.id, f.addr, local));
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    // The exchange as Client::KeyExchange runs it, its round trips timed.
    int trip = 0;
    auto session = simdevice::Exchange(f.id, [&](base::ByteView request) {
      const auto sent = std::chrono::steady_clock::now();
      auto reply = c->RoundTrip(request);
      trips[trip++ % 2] += std::chrono::steady_clock::now() - sent;
      return reply;
    });
    const auto kexDone = std::chrono::steady_clock::now();
    const bool hs = session && c->Handshake(std::chrono::seconds(5), std::move(session->psk));
    const auto dtlsDone = std::chrono::steady_clock::now();
    if (!hs || !c->Send(simdevice::VersionMessage()) || !c->RecvOpcode(protocol::OpcodeServerCaps)) {
      state.SkipWithError("connect failed");
      break;
    }
    const auto capsDone = std::chrono::steady_clock::now();
    through += capsDone - t0;
    throughEach.push_back(capsDone - t0);
    handshakes += dtlsDone - kexDone;
    versions += capsDone - dtlsDone;
    c->Close();
    state.PauseTiming();
    rawEach.push_back(rawHandshakes(1));
    raw += rawEach.back();
    f.srv->Disconnect(f.id.deviceID);
    f.settle();
    state.ResumeTiming();
  }
  const double rounds = double(std::max<int64_t>(1, state.iterations()));
  state.counters["hello_rt_us"] = trips[0].count() / rounds * 1e6;
  state.counters["auth_rt_us"] = trips[1].count() / rounds * 1e6;
  state.counters["hs_us"] = handshakes.count() / rounds * 1e6;
  state.counters["caps_us"] = versions.count() / rounds * 1e6;
  setRatio(state, through, raw);
  setMedianRatio(state, throughEach, rawEach);
}
BENCHMARK(BM_ConnectThroughServer)
    ->ArgName("flush")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Eight devices connecting at once (key exchange with its durable token
// spend, DTLS handshake, up to SERVER_CAPS), each from its own address,
// against eight bare DTLS pairs handshaking at once: connections per second.
// kex_us and dtls_us give when, from the start of a round, the last key
// exchange and the last DTLS handshake ended; hello_rt_us and auth_rt_us a
// device's two key-exchange round trips (the HELLO's waits on its token's
// durable spend); start_us, hs_us and caps_us a device's wait for its task to
// run, its DTLS handshake and its VERSION -> SERVER_CAPS exchange. cpu_us
// and raw_cpu_us give the processor time of a round and of the eight raw
// handshakes (all threads, devices' included): with more of it than the
// pinned processors give in the round's time, the round waits for them.
constexpr int kAtOnce = 8;

void BM_Handshake8Raw(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<RawPair>> pairs;
    for (int i = 0; i < kAtOnce; i++) pairs.push_back(std::make_unique<RawPair>());
    state.ResumeTiming();
    {
      std::vector<std::jthread> threads;
      for (auto& p : pairs) threads.emplace_back([&p] { p->handshake(); });
    }
    state.PauseTiming();
    pairs.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kAtOnce);
}
BENCHMARK(BM_Handshake8Raw)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Connect8ThroughServer(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  (void)f.cfg->SetMaxConnections(kAtOnce);
  std::vector<simdevice::Identity> ids;
  for (int i = 0; i < kAtOnce; i++)
    ids.push_back(std::move(*simdevice::Register(*f.cfg, fmt::format("bench {}", i))));
  int n = 0;
  int64_t writes = 0;      // durable writes of the settings while connecting
  int64_t logFlushes = 0;  // and flushes of the spend log
  seconds through{}, raw{};
  // From the start of a round until the last key exchange, and the last
  // DTLS handshake, of the round ended.
  seconds kexPhase{}, dtlsPhase{};
  // Summed over every client: its two key-exchange round trips, the time
  // from the start of the round until its task ran, its DTLS handshake, and
  // its VERSION -> SERVER_CAPS.
  seconds helloTrips{}, authTrips{}, starts{}, handshakes{}, versions{};
  seconds cpu{}, rawCPU{};
  std::vector<seconds> throughEach, rawEach;
  f.settle();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<simdevice::Client>> clients;
    for (auto& id : ids) {
      n++;
      auto local = base::NetAddr::IPv4({127, uint8_t(1 + n / 250 % 250), uint8_t(n % 250 + 2), 1}, 0);
      clients.push_back(std::move(*simdevice::Client::New(id, f.addr, local)));
    }
    std::atomic<bool> failed{false};
    const int writesBefore = f.fs.writes;
    const int flushesBefore = f.fs.logFlushes;
    // When each client's task began, and its key exchange, DTLS handshake
    // and VERSION -> SERVER_CAPS ended.
    std::vector<std::chrono::steady_clock::time_point> began(kAtOnce), kexDone(kAtOnce), dtlsDone(kAtOnce),
        capsDone(kAtOnce);
    // Each client's HELLO and AUTH round trips.
    std::vector<seconds> tripTime[2] = {std::vector<seconds>(kAtOnce), std::vector<seconds>(kAtOnce)};
    // The devices' threads are started before the round, as the raw pairs'
    // are: a phone has no thread to start for its connect.
    std::vector<std::function<void()>> devices;
    for (int i = 0; i < kAtOnce; i++) {
      devices.emplace_back([&, i] {
        began[i] = std::chrono::steady_clock::now();
        auto& c = clients[i];
        // The exchange as Client::KeyExchange runs it, its two round trips timed.
        int trip = 0;
        auto session = simdevice::Exchange(ids[i], [&](base::ByteView request) {
          const auto sent = std::chrono::steady_clock::now();
          auto reply = c->RoundTrip(request);
          tripTime[trip++ % 2][i] = std::chrono::steady_clock::now() - sent;
          return reply;
        });
        kexDone[i] = std::chrono::steady_clock::now();
        const bool hs = session && c->Handshake(std::chrono::seconds(5), std::move(session->psk));
        dtlsDone[i] = std::chrono::steady_clock::now();
        if (!hs || !c->Send(simdevice::VersionMessage()) || !c->RecvOpcode(protocol::OpcodeServerCaps)) {
          failed = true;
        }
        capsDone[i] = std::chrono::steady_clock::now();
      });
    }
    auto round = std::make_unique<Released>(std::move(devices));
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    seconds roundCPU{};
    throughEach.push_back(round->Run(&roundCPU));
    through += throughEach.back();
    cpu += roundCPU;
    state.PauseTiming();
    round.reset();
    for (int i = 0; i < kAtOnce; i++) {
      helloTrips += tripTime[0][i];
      authTrips += tripTime[1][i];
      starts += began[i] - t0;
      handshakes += dtlsDone[i] - kexDone[i];
      versions += capsDone[i] - dtlsDone[i];
    }
    kexPhase += std::ranges::max(kexDone) - t0;
    dtlsPhase += std::ranges::max(dtlsDone) - t0;
    writes += f.fs.writes - writesBefore;
    logFlushes += f.fs.logFlushes - flushesBefore;
    seconds rawTook{};
    rawEach.push_back(rawHandshakes(kAtOnce, &rawTook));
    raw += rawEach.back();
    rawCPU += rawTook;
    for (auto& c : clients) c->Close();
    for (auto& id : ids) (void)f.srv->Disconnect(id.deviceID);
    f.settle();
    state.ResumeTiming();
    if (failed) {
      state.SkipWithError("connect failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kAtOnce);
  state.counters["writes_per_batch"] = benchmark::Counter(double(writes), benchmark::Counter::kAvgIterations);
  state.counters["log_flushes_per_batch"] =
      benchmark::Counter(double(logFlushes), benchmark::Counter::kAvgIterations);
  const double rounds = double(std::max<int64_t>(1, state.iterations()));
  state.counters["kex_us"] = kexPhase.count() / rounds * 1e6;
  state.counters["dtls_us"] = dtlsPhase.count() / rounds * 1e6;
  state.counters["hello_rt_us"] = helloTrips.count() / (rounds * kAtOnce) * 1e6;
  state.counters["auth_rt_us"] = authTrips.count() / (rounds * kAtOnce) * 1e6;
  state.counters["start_us"] = starts.count() / (rounds * kAtOnce) * 1e6;
  state.counters["hs_us"] = handshakes.count() / (rounds * kAtOnce) * 1e6;
  state.counters["caps_us"] = versions.count() / (rounds * kAtOnce) * 1e6;
  state.counters["cpu_us"] = cpu.count() / rounds * 1e6;
  state.counters["raw_cpu_us"] = rawCPU.count() / rounds * 1e6;
  setRatio(state, through, raw);
  setMedianRatio(state, throughEach, rawEach);
}
BENCHMARK(BM_Connect8ThroughServer)
    ->ArgName("flush")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

constexpr int kBatch = 200;

void BM_MessagesRaw(benchmark::State& state) {
  RawPair p;
  p.handshake();
  const uint8_t msg[9] = {0x09, 1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t buf[64];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) (void)p.client->Write(msg);
    for (int i = 0; i < kBatch; i++) (void)p.server->Read(buf);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MessagesRaw)->UseRealTime();

// Messages from one device to the dispatch seam; the counters give the
// latency from the device's write to the dispatch call.
void BM_MessagesThroughServer(benchmark::State& state) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  std::vector<int64_t> latenciesNS;
  f.srv->dispatchHook = [&](const std::shared_ptr<server::DeviceWriter>&, const std::string&,
                            base::ByteView m) {
    if (m.size() != 9) return;
    int64_t sent = int64_t(base::LoadLE64(m.data() + 1));
    int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::lock_guard l(mu);
    latenciesNS.push_back(now - sent);
    seen++;
    cv.notify_all();
  };
  auto c = std::move(*simdevice::Client::New(f.id, f.addr));
  if (!c->Connect() || !c->RecvOpcode(protocol::OpcodeServerCaps)) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    {
      std::lock_guard l(mu);
      seen = 0;
    }
    for (int i = 0; i < kBatch; i++) {
      (void)c->Send(
          simdevice::PingMessage(uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())));
    }
    std::unique_lock l(mu);
    // Datagrams can be lost on a loaded loopback; a batch ends when all arrived or the link went quiet.
    cv.wait_for(l, 200ms, [&] { return seen >= kBatch; });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  std::lock_guard l(mu);
  if (!latenciesNS.empty()) {
    std::sort(latenciesNS.begin(), latenciesNS.end());
    state.counters["p50_us"] = double(latenciesNS[latenciesNS.size() / 2]) / 1000.0;
    state.counters["p99_us"] = double(latenciesNS[latenciesNS.size() * 99 / 100]) / 1000.0;
  }
}
BENCHMARK(BM_MessagesThroughServer)->UseRealTime();

}  // namespace
