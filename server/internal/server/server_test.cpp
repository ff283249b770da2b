// The device server for real on loopback: a simulated device runs the key
// exchange, opens its DTLS session on the same port and speaks the protocol.
#include "server/internal/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/threadset_testing.h"
#include "server/internal/config/testing.h"
#include "server/internal/input/fake_backend.h"
#include "server/internal/server/dispatch_testing.h"
#include "server/internal/server/events_testing.h"
#include "tests/simdevice/client.h"
#include "tests/simdevice/simdevice.h"

namespace kavrin::server {
namespace {

using namespace std::chrono_literals;
using simdevice::Client;
using testing::Events;
using testing::eventually;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = config::Load({config::WithPath(dir / "server.json")});
    ASSERT_TRUE(cfg) << cfg.error().message();
    cfg_ = std::move(*cfg);
    auto s = Server::New(*cfg_, input, nullptr, nullptr, events.callbacks());
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    prepare(*server);
    ASSERT_TRUE(server->StartListening(0));
    addr = base::NetAddr::IPv4({127, 0, 0, 1}, server->LocalAddr().port());
  }
  void TearDown() override {
    handshakeTimeoutNS = 0;
    deviceIdleTimeoutNS = 0;
    if (server) {
      server->StopListening();
      server->Close();
    }
  }

  // A device the running server knows (no hello token: it authenticates directly).
  simdevice::Identity pair(const std::string& name = "sim") {
    auto id = simdevice::Register(*cfg_, name);
    EXPECT_TRUE(id) << id.error().message();
    return std::move(*id);
  }

  // From `local` when given: each source address has its own key-exchange
  // rate limit.
  std::unique_ptr<Client> connect(simdevice::Identity& id,
                                  std::optional<base::NetAddr> local = std::nullopt) {
    auto c = local ? Client::New(id, addr, *local) : Client::New(id, addr);
    EXPECT_TRUE(c);
    auto r = (*c)->Connect();
    EXPECT_TRUE(r) << r.error().message();
    auto caps = (*c)->RecvOpcode(protocol::OpcodeServerCaps);
    EXPECT_TRUE(caps) << caps.error().message();
    return std::move(*c);
  }

  // Before the server listens.
  virtual void prepare(Server&) {}

  config::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg_;
  std::shared_ptr<input::Backend> input;  // none unless a fixture sets it
  Events events;
  std::unique_ptr<Server> server;
  base::NetAddr addr;
};

TEST_F(ServerTest, DeviceConnectsReceivesCapsAndPingsThenDisconnects) {
  auto id = pair();
  auto c = connect(id);
  ASSERT_EQ(server->Devices().size(), 1u);
  EXPECT_EQ(server->Device(id.deviceID)->DeviceID, id.deviceID);
  {
    std::lock_guard l(events.mu);
    EXPECT_EQ(events.connected, std::vector<std::string>{id.deviceID});
  }
  ASSERT_TRUE(c->Send(simdevice::PingMessage(0x1122334455667788)));
  auto pong = c->RecvOpcode(protocol::OpcodePong);
  ASSERT_TRUE(pong) << pong.error().message();
  ASSERT_EQ(pong->size(), 9u);
  EXPECT_EQ(base::LoadLE64(pong->data() + 1), 0x1122334455667788u);

  // An opcode the codec does not decode is answered with ERROR.
  ASSERT_TRUE(c->Send(std::vector<uint8_t>{0x0D}));
  auto err = c->RecvOpcode(protocol::OpcodeError);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)[1], 0x0D);

  EXPECT_FALSE(server->Disconnect("nobody"));
  EXPECT_EQ(server->Disconnect("nobody").error().message(), "device not connected: nobody");
  ASSERT_TRUE(server->Disconnect(id.deviceID));
  EXPECT_TRUE(events.waitDisconnected(1));
  EXPECT_TRUE(server->Devices().empty());
  EXPECT_FALSE(cfg_->GetDevice(id.deviceID)->LastSeen.empty());
}

TEST_F(ServerTest, ReconnectFromANewPortSupersedesWithoutTeardown) {
  auto id = pair();
  auto first = connect(id);
  auto second = connect(id);
  // The old session is closed by the server.
  auto r = first->Recv(2s);
  EXPECT_FALSE(r);
  EXPECT_EQ(server->Devices().size(), 1u);
  EXPECT_EQ(events.disconnectCount(), 0u);
  ASSERT_TRUE(second->Send(simdevice::PingMessage(1)));
  EXPECT_TRUE(second->RecvOpcode(protocol::OpcodePong));
}

TEST_F(ServerTest, ConnectionLimitRefusesANewDeviceAfterVersion) {
  base::log::Capture logs;
  ASSERT_TRUE(cfg_->SetMaxConnections(1));
  auto a = pair("a");
  auto b = pair("b");
  auto ca = connect(a);
  auto cb = Client::New(b, addr);
  ASSERT_TRUE(cb);
  ASSERT_TRUE((*cb)->Connect());
  EXPECT_FALSE((*cb)->Recv(2s));
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "DTLS connection limit reached, rejecting"));
  EXPECT_EQ(server->Devices().size(), 1u);
  // The connected device reconnecting is not refused.
  auto again = connect(a);
  EXPECT_EQ(server->Devices().size(), 1u);
}

// A listening period starts as many connection tasks as devices may be
// connected. The last one waiting to accept starts another when it takes a
// session, so a limit raised while listening is served in full, and a task
// whose connection has ended takes a later one.
class ServerOneWaitingTaskTest : public ServerTest {
 protected:
  void prepare(Server&) override { ASSERT_TRUE(cfg_->SetMaxConnections(1)); }
};

TEST_F(ServerOneWaitingTaskTest, MoreDevicesThanWaitingTasksConnectAndEndedTasksServeAgain) {
  ASSERT_TRUE(cfg_->SetMaxConnections(4));
  std::vector<simdevice::Identity> ids;
  for (int i = 0; i < 4; i++) ids.push_back(pair(fmt::format("d{}", i)));
  std::vector<std::unique_ptr<Client>> clients;
  uint8_t source = 0;
  auto connectAll = [&] {
    for (auto& id : ids) clients.push_back(connect(id, base::NetAddr::IPv4({127, 0, 1, ++source}, 0)));
  };
  connectAll();
  EXPECT_EQ(server->Devices().size(), 4u);
  for (auto& id : ids) ASSERT_TRUE(server->Disconnect(id.deviceID));
  EXPECT_TRUE(events.waitDisconnected(4));
  clients.clear();
  connectAll();
  EXPECT_EQ(server->Devices().size(), 4u);
}

// Devices connecting at once each find a task waiting once the tasks follow
// a raised limit; a lowered one lets the tasks beyond it end.
TEST_F(ServerOneWaitingTaskTest, WaitingTasksFollowTheLimitAsConnectionsEnd) {
  EXPECT_EQ(server->waitingConnectionTasks(), 1);
  std::vector<simdevice::Identity> ids;
  for (int i = 0; i < 4; i++) ids.push_back(pair(fmt::format("d{}", i)));
  uint8_t source = 0;
  auto cycle = [&](size_t devices) {
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < devices; i++) {
      clients.push_back(connect(ids[i], base::NetAddr::IPv4({127, 0, 2, ++source}, 0)));
    }
    ASSERT_EQ(server->Devices().size(), devices);
    for (size_t i = 0; i < devices; i++) ASSERT_TRUE(server->Disconnect(ids[i].deviceID));
  };
  ASSERT_TRUE(cfg_->SetMaxConnections(4));
  cycle(4);
  EXPECT_TRUE(eventually([&] { return server->waitingConnectionTasks() == 4; }))
      << server->waitingConnectionTasks();
  ASSERT_TRUE(cfg_->SetMaxConnections(2));
  cycle(2);
  EXPECT_TRUE(eventually([&] { return server->waitingConnectionTasks() == 2; }))
      << server->waitingConnectionTasks();
}

TEST_F(ServerTest, BadFirstMessagesGetNoAnswer) {
  struct Case {
    const char* name;
    base::Bytes first;
    const char* log;
  } cases[] = {
      {"ping", simdevice::PingMessage(5), "DTLS expected VERSION, got unexpected opcode"},
      {"version 10", simdevice::VersionMessage(10), "DTLS protocol version mismatch"},
      {"65 bytes", base::Bytes(65, 0x12), "DTLS version handshake timeout/error"},
      {"bad size", base::Bytes{0x12, 11, 0}, "DTLS version handshake parse error"},
  };
  for (const auto& c : cases) {
    base::log::Capture logs;
    auto id = pair(c.name);
    auto cl = Client::New(id, addr);
    ASSERT_TRUE(cl);
    ASSERT_TRUE((*cl)->KeyExchange()) << c.name;
    ASSERT_TRUE((*cl)->Handshake()) << c.name;
    ASSERT_TRUE((*cl)->Send(c.first));
    auto r = (*cl)->Recv(2s);
    EXPECT_FALSE(r) << c.name;  // closed without any reply
    EXPECT_TRUE(eventually([&] { return logs.Has(c.log); })) << c.name;
    EXPECT_TRUE(server->Devices().empty()) << c.name;
  }
}

TEST_F(ServerTest, OversizedMessageEndsTheConnectionWithTeardown) {
  base::log::Capture logs;
  auto id = pair();
  auto c = connect(id);
  ASSERT_TRUE(c->Send(base::Bytes(8193, 0x09)));
  EXPECT_TRUE(events.waitDisconnected(1));
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "DTLS read error"));
}

TEST_F(ServerTest, SilentDeviceIsDisconnectedAndItsLastSeenSaved) {
  base::log::Capture logs;
  deviceIdleTimeoutNS = std::chrono::nanoseconds(300ms).count();
  auto id = pair();
  auto c = connect(id);
  EXPECT_TRUE(events.waitDisconnected(1));
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "device idle timeout, disconnecting"));
  EXPECT_FALSE(cfg_->GetDevice(id.deviceID)->LastSeen.empty());
}

// A disconnect writes server.json once: the time of the device's last
// datagram (UTC) when nobody else records the device's last_seen, else only
// what the disconnect's handler records (the hub's local time), never the
// datagram's time first and then the handler's over it.
TEST(ServerLastSeenTest, ADisconnectWritesTheSettingsOnce) {
  struct Case {
    const char* name;
    bool handlerRecords;
  } cases[] = {{"the server records", false}, {"the handler records", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::testing::TempDir dir;
    config::testing::FaultyFileSystem fs;
    auto cfg = config::Load({config::WithPath(dir / "server.json"), config::WithFileSystem(fs)});
    ASSERT_TRUE(cfg) << cfg.error().message();
    std::atomic<int> saves{0};
    // A save writes a new file and renames it over server.json.
    fs.onDone = [&](std::string_view op, const std::string& path) {
      saves += op == "rename" && path.ends_with("server.json");
    };
    Events events;
    EventCallbacks cb = events.callbacks();
    if (c.handlerRecords) {
      cb.DisconnectRecordsLastSeen = true;
      cb.OnDeviceDisconnected = [&, record = cb.OnDeviceDisconnected](const std::string& id) {
        EXPECT_TRUE(
            (*cfg)->UpdateDevice(id, [](config::Device& d) { d.LastSeen = "2026-01-02T03:04:05+01:00"; }));
        record(id);
      };
    }
    auto s = Server::New(**cfg, nullptr, nullptr, nullptr, cb);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->StartListening(0));
    auto id = simdevice::Register(**cfg, "sim");
    ASSERT_TRUE(id) << id.error().message();
    auto client = Client::New(*id, base::NetAddr::IPv4({127, 0, 0, 1}, (*s)->LocalAddr().port()));
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->Connect());
    ASSERT_TRUE((*client)->RecvOpcode(protocol::OpcodeServerCaps));

    saves = 0;
    ASSERT_TRUE((*s)->Disconnect(id->deviceID));
    ASSERT_TRUE(events.waitDisconnected(1));
    EXPECT_EQ(saves, 1);
    const std::string seen = (*cfg)->GetDevice(id->deviceID)->LastSeen;
    if (c.handlerRecords) {
      EXPECT_EQ(seen, "2026-01-02T03:04:05+01:00");
    } else {
      EXPECT_TRUE(seen.ends_with("Z")) << seen;
    }
    (*s)->StopListening();
    (void)(*s)->Close();
  }
}

TEST_F(ServerTest, StopListeningTearsEveryDeviceDownOnceAndCanStartAgain) {
  auto a = pair("a");
  auto b = pair("b");
  auto ca = connect(a);
  auto cb = connect(b);
  server->StopListening();
  EXPECT_EQ(events.disconnectCount(), 2u);
  EXPECT_TRUE(server->Devices().empty());
  server->StopListening();  // harmless

  ASSERT_TRUE(server->StartListening(0));
  addr = base::NetAddr::IPv4({127, 0, 0, 1}, server->LocalAddr().port());
  auto again = connect(a);
  EXPECT_EQ(server->Devices().size(), 1u);
  server->StopListening();
  EXPECT_EQ(events.disconnectCount(), 3u);
}

// A listening period whose tasks get no thread (the system has none left)
// still ends: StopListening returns, nothing being counted for the tasks
// that never ran, and the next period serves devices as ever. Without a
// thread for the task that waits for the period's end either, nothing
// would listen nor end the period: the start fails, the period ended.
TEST_F(ServerTest, APeriodWhoseTasksGotNoThreadStillEnds) {
  auto a = pair("a");
  server->StopListening();
  // The threads a listening period starts; the task that serves it (waits
  // for its end) is the last.
  const long before = base::testing::ThreadStarts();
  ASSERT_TRUE(server->StartListening(0));
  const long starts = base::testing::ThreadStarts() - before;
  server->StopListening();
  struct noThreadCase {
    const char* what;
    int fail, after;     // thread starts failed, after how many made
    const char* logged;  // the error record
    const char* error;   // the start's error, when checked
  };
  const std::vector<noThreadCase> cases = {
      {"only the task that serves the period", 1, int(starts) - 1,
       "DTLS listening ended at once: no thread to serve it", nullptr},
      {"every task", 1000, 0, "DTLS peers cannot be routed: no thread for it",
       "listen: no thread to route the DTLS peers"},
      // The first a period starts: no device's handshake would reach a task.
      {"only the task that routes the DTLS peers", 1, 0, "DTLS peers cannot be routed: no thread for it",
       "listen: no thread to route the DTLS peers"},
      // The others would wait for datagrams that never come.
      {"only the task that receives the port's datagrams", 1, 1,
       "DTLS listening ended at once: no thread to receive datagrams or exchange keys",
       "listen: no thread to receive on the port"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    base::log::Capture logs;
    base::testing::FailThreadStarts(tc.fail, tc.after);
    const auto started = server->StartListening(0);
    base::testing::FailThreadStarts(0);
    ASSERT_FALSE(started);
    EXPECT_TRUE(logs.Has(base::log::Level::kError, tc.logged));
    if (tc.error != nullptr) {
      EXPECT_EQ(started.error().message(), tc.error);
      EXPECT_FALSE(logs.Has(base::log::Level::kInfo, "DTLS listening"));
    }
    server->StopListening();
  }

  ASSERT_TRUE(server->StartListening(0));
  addr = base::NetAddr::IPv4({127, 0, 0, 1}, server->LocalAddr().port());
  auto c = connect(a);
  EXPECT_EQ(server->Devices().size(), 1u);
}

// A connection task whose thread the system cannot make is not counted as
// waiting: when a device took a task that had started meanwhile, another
// still waits for the next device. Counted before its start, the failed one
// let the busy task see one more waiting than there was and start none in
// its place: nobody accepted a second device until the first one left.
TEST_F(ServerTest, AConnectionTaskWithoutAThreadIsNotCountedAsWaiting) {
  auto a = pair("a");
  auto b = pair("b");
  server->StopListening();
  ASSERT_TRUE(cfg_->SetMaxConnections(2));
  std::unique_ptr<Client> first;
  // A period's threads: its DTLS peers' routing, its datagrams', its key
  // exchanges', then its connection tasks'. The second connection task gets
  // none; just before its start fails, the first device connects through
  // the first task.
  base::testing::FailThreadStarts(1, 4, [&] {
    addr = base::NetAddr::IPv4({127, 0, 0, 1}, server->LocalAddr().port());
    first = connect(a);
  });
  const auto started = server->StartListening(0);
  base::testing::FailThreadStarts(0);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(first);
  EXPECT_EQ(server->Devices().size(), 1u);
  // The first device's task started its replacement before the failed
  // start returned: one waits, counted.
  EXPECT_EQ(server->waitingConnectionTasks(), 1);
  auto second = connect(b);
  EXPECT_EQ(server->Devices().size(), 2u);
}

TEST_F(ServerTest, StoppedServerFreesItsPort) {
  uint16_t port = server->LocalAddr().port();
  server->StopListening();
  auto other = Server::New(*cfg_, nullptr, nullptr, nullptr, {});
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->StartListening(port)) << "port " << port << " still held";
  (*other)->StopListening();
  // The first server can take its port back.
  EXPECT_TRUE(server->StartListening(port));
}

TEST(ServerIdleTest, StopListeningWithoutEverListeningReturnsAtOnce) {
  config::testing::TempDir dir;
  auto cfg = config::Load({config::WithPath(dir / "server.json")});
  ASSERT_TRUE(cfg);
  auto s = Server::New(**cfg, nullptr, nullptr, nullptr, {});
  ASSERT_TRUE(s);
  (*s)->StopListening();
  (*s)->StopListening();
  EXPECT_TRUE((*s)->Close());
}

TEST_F(ServerTest, BusyPortIsAListenError) {
  auto busy = server->LocalAddr().port();
  auto s2 = Server::New(*cfg_, nullptr, nullptr, nullptr, {});
  ASSERT_TRUE(s2);
  auto r = (*s2)->StartListening(busy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("listen UDP: ", 0), 0u) << r.error().message();
  (*s2)->StopListening();  // the failed start left it idle
  EXPECT_TRUE((*s2)->StartListening(0));
}

TEST(ServerPortTest, APortOutsideTheRangeIsAListenErrorNotAnotherPort) {
  config::testing::TempDir dir;
  auto cfg = config::Load({config::WithPath(dir / "server.json")});
  ASSERT_TRUE(cfg);
  auto s = Server::New(**cfg, nullptr, nullptr, nullptr, {});
  ASSERT_TRUE(s);
  for (int port : {70000, -1, 65536, 131072 + 4444}) {
    auto r = (*s)->StartListening(port);
    ASSERT_FALSE(r) << "port " << port << " listened on " << (*s)->LocalAddr().String();
    EXPECT_EQ(r.error().message(),
              fmt::format("listen UDP: invalid port {} (the port must be 1 to 65535)", port));
    (*s)->StopListening();  // the failed start left it idle
  }
  EXPECT_TRUE((*s)->StartListening(0));
}

TEST_F(ServerTest, StartWhileListeningIsRefused) {
  base::log::Capture logs;
  auto r = server->StartListening(0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrAlreadyListening));
  EXPECT_TRUE(logs.Has("Listen called while the previous one is still shutting down, refusing"));
}

TEST_F(ServerTest, RevokedDeviceCannotHandshakeWithItsKey) {
  base::log::Capture logs;
  handshakeTimeoutNS = std::chrono::nanoseconds(500ms).count();
  auto id = pair();
  auto c = Client::New(id, addr);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->KeyExchange());
  server->RevokeDevice(id.deviceID);  // not connected: only logged, key withdrawn
  EXPECT_FALSE((*c)->Handshake(1s));
  EXPECT_TRUE(server->Devices().empty());
}

TEST_F(ServerTest, GarbageAndHandshakeFloodsDoNotStopThePairedDevice) {
  handshakeTimeoutNS = std::chrono::nanoseconds(300ms).count();
  auto id = pair();
  auto c = connect(id);
  auto junk = base::UDPConn::Bind(*base::NetAddr::Parse("127.0.0.1:0"));
  ASSERT_TRUE(junk);
  std::vector<uint8_t> d(300);
  uint32_t x = 12345;
  for (int i = 0; i < 2000; i++) {
    for (auto& b : d) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
    if (i % 3 == 0) d[0] = 22;  // a handshake-looking record
    if (i % 7 == 0) d[0] = 0xFE;
    (void)(*junk)->WriteTo(std::span<const uint8_t>(d.data(), 1 + i % d.size()), addr);
  }
  // The kernel may drop datagrams while the flood fills the socket; a device
  // pings again, as the application does.
  bool ponged = false;
  for (int i = 0; i < 10 && !ponged; i++) {
    ASSERT_TRUE(c->Send(simdevice::PingMessage(9)));
    ponged = bool(c->RecvOpcode(protocol::OpcodePong, 500ms));
  }
  EXPECT_TRUE(ponged);
  EXPECT_EQ(server->Devices().size(), 1u);
}

// An independent DTLS peer: OpenSSL's command-line client with the session
// key obtained through the simulated device's key exchange.
TEST_F(ServerTest, OpenSSLClientCompletesAHandshake) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  base::log::Capture logs;
  auto id = pair();
  auto c = Client::New(id, addr);
  ASSERT_TRUE(c);
  auto s = (*c)->KeyExchange();
  ASSERT_TRUE(s);
  std::string hex;
  for (size_t i = 0; i < s->psk.size(); i++) hex += fmt::format("{:02x}", s->psk[i]);
  std::string cmd = fmt::format(
      "printf '\\022\\013' | timeout 10 openssl s_client -dtls1_2 -connect 127.0.0.1:{} -psk_identity '{}' "
      "-psk {} -cipher PSK-AES128-GCM-SHA256 -quiet -ign_eof >/dev/null 2>&1 &",
      addr.port(), id.deviceID, hex);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(eventually([&] { return logs.Has(base::log::Level::kInfo, "device connected"); }, 10s));
  EXPECT_TRUE(eventually([&] { return !server->Devices().empty(); }, 10s));
}

// A server whose backend records what reaches it, with the click hold's and
// the idle time's clocks in the test's hands.
class ServerInputTest : public ServerTest {
 protected:
  ServerInputTest() { input = backend; }
  void prepare(Server& s) override {
    ServerTestAccess::SetClock(s, &inputClock);
    ServerTestAccess::SetIdleClock(s, &idleClock);
  }

  std::shared_ptr<input::FakeBackend> backend = std::make_shared<input::FakeBackend>();
  base::FakeClock inputClock, idleClock;
};

// A click released at once is held to its least length on the device's
// connection task. The quick messages behind it wait for it (they keep their
// order), while another device is served meanwhile.
TEST_F(ServerInputTest, MessagesBehindAHeldClickKeepTheirOrderWhileOtherDevicesGoOn) {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, letGo = false;  // guarded by mu
  ServerTestAccess::SetSleep(*server, [&](base::Duration, std::stop_token) {
    std::unique_lock l(mu);
    holding = true;
    cv.notify_all();
    cv.wait(l, [&] { return letGo; });
    return true;
  });
  auto a = pair("a");
  auto b = pair("b");
  auto ca = connect(a);
  auto cb = connect(b);
  ASSERT_TRUE(ca->Send(btnMsg(1, 1)));
  ASSERT_TRUE(ca->Send(btnMsg(1, 0)));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return holding; }));
  }
  ASSERT_TRUE(ca->Send(base::ByteWriter().U8(protocol::OpcodeMove).LE16(5).LE16(6).take()));
  ASSERT_TRUE(ca->Send(base::ByteWriter().U8(protocol::OpcodeKey).LE16(30).U8(1).take()));
  ASSERT_TRUE(cb->Send(simdevice::PingMessage(7)));
  EXPECT_TRUE(cb->RecvOpcode(protocol::OpcodePong));
  EXPECT_EQ(backend->Calls(), std::vector<std::string>{"MouseButton(1, true)"});
  {
    std::lock_guard l(mu);
    letGo = true;
    cv.notify_all();
  }
  const std::vector<std::string> want{"MouseButton(1, true)", "MouseButton(1, false)", "MoveMouse(5, 6)",
                                      "KeyPress(30, true)"};
  EXPECT_TRUE(eventually([&] { return backend->Calls().size() >= want.size(); }));
  EXPECT_EQ(backend->Calls(), want);
}

// Messages handled as they come keep the device from counting as idle; the
// idle time runs from the last one.
TEST_F(ServerInputTest, MessagesKeepTheDeviceFromIdling) {
  base::log::Capture logs;
  deviceIdleTimeoutNS = std::chrono::nanoseconds(1s).count();
  auto id = pair();
  auto c = connect(id);
  // Settled: the connection's task waits on the idle clock, or has ended.
  auto settled = [&] { return idleClock.Waiters() == 1 || events.disconnectCount() > 0; };
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(c->Send(simdevice::PingMessage(uint64_t(i))));
    ASSERT_TRUE(c->RecvOpcode(protocol::OpcodePong)) << i;
    idleClock.Advance(700ms);
    ASSERT_TRUE(eventually(settled));
    ASSERT_EQ(events.disconnectCount(), 0u) << "after " << i + 1 << " pings";
  }
  idleClock.Advance(300ms);
  EXPECT_TRUE(events.waitDisconnected(1));
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "device idle timeout, disconnecting"));
}

}  // namespace
}  // namespace kavrin::server
