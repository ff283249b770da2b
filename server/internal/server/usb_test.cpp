// The USB transport end to end: a fake multiplexing service announces a
// simulated device, the server opens a tunnel through it, and the device runs
// the signed handshake and speaks the protocol in frames. The USB waits run
// on a fake clock; the read limits are shortened where a test needs them.
#include "tests/simdevice/usb.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/config/testing.h"
#include "server/internal/screen/screen.h"
#include "server/internal/server/dispatch_testing.h"
#include "server/internal/server/events_testing.h"
#include "server/internal/server/framing.h"
#include "server/internal/server/server.h"
#include "server/internal/usbmux/usbmux.h"
#include "tests/fakeusbmux/fakeusbmux.h"
#include "tests/simdevice/client.h"
#include "tests/simdevice/screen.h"
#include "tests/simdevice/simdevice.h"

namespace kavrin::server {
namespace {

using namespace std::chrono_literals;
using testing::Events;
using testing::eventually;
using base::log::Capture;
using simdevice::USBDevice;

// Only a guard against a hang, for replies and closes that come at once.
constexpr auto kHang = 60s;

size_t countLogs(const Capture& logs, std::string_view msg) {
  size_t n = 0;
  for (const auto& r : logs.Records()) n += r.msg == msg ? 1 : 0;
  return n;
}

// A screen of two tiles whose every pixel changes with each capture: noise
// that no tile compresses, so every frame sends every tile in full.
class noiseScreen final : public screen::Backend {
 public:
  static constexpr int kW = 256, kH = 128;
  base::Result<screen::Image> CaptureRegion(int, int, int, int) override {
    auto img = screen::Image::Owned(kW, kH);
    std::lock_guard lock(mu_);
    for (uint8_t& b : img.Pix) {
      seed_ ^= seed_ << 13;
      seed_ ^= seed_ >> 7;
      seed_ ^= seed_ << 17;
      b = uint8_t(seed_);
    }
    return img;
  }
  base::Result<void> Close() override { return base::Ok(); }
  base::Result<screen::Size> ScreenSize() override { return screen::Size{kW, kH}; }

 private:
  std::mutex mu_;
  uint64_t seed_ = 0x9E3779B97F4A7C15;  // guarded by mu_
};

class USBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = fakeusbmux::Service::Start();
    ASSERT_TRUE(svc) << svc.error().message();
    service = std::move(*svc);
    ::setenv("USBMUXD_SOCKET_ADDRESS", service->Address().c_str(), 1);
    auto cfg = config::Load({config::WithPath(dir / "server.json")});
    ASSERT_TRUE(cfg) << cfg.error().message();
    cfg_ = std::move(*cfg);
    auto s = Server::New(*cfg_, nullptr, nullptr, nullptr, events.callbacks());
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    server->usbClock = &clock;
  }
  void TearDown() override {
    if (server) {
      server->StopListening();
      server->Close();
    }
    usbWriteTimeoutNS = 0;
    deviceIdleTimeoutNS = 0;
    service->Close();
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  }

  void listen() {
    ASSERT_TRUE(server->StartListening(0));
    ASSERT_TRUE(eventually([&] { return service->LiveSubscribers() == 1; }));
  }

  simdevice::Identity pair(const std::string& name = "sim") {
    auto id = simdevice::Register(*cfg_, name);
    EXPECT_TRUE(id) << id.error().message();
    return std::move(*id);
  }

  // The next tunnel the server opens, as a device on it.
  std::unique_ptr<USBDevice> nextDevice(simdevice::Identity& id) {
    auto t = service->NextTunnel();
    EXPECT_TRUE(t) << "no tunnel";
    if (!t) return nullptr;
    EXPECT_EQ(t->port, usbConnectPort);
    return std::make_unique<USBDevice>(id, t->conn);
  }

  // A device that has authenticated and received SERVER_CAPS.
  std::unique_ptr<USBDevice> connected(simdevice::Identity& id) {
    auto d = nextDevice(id);
    if (!d) return nullptr;
    auto hs = d->Handshake();
    EXPECT_TRUE(hs) << hs.error().message();
    auto caps = d->RecvOpcode(protocol::OpcodeServerCaps);
    EXPECT_TRUE(caps) << caps.error().message();
    return d;
  }

  // Lets the USB task that waits on the fake clock move on by `d`.
  void advance(base::Duration d) {
    clock.BlockUntilWaiters(1);
    clock.Advance(d);
  }

  config::testing::TempDir dir;
  std::unique_ptr<fakeusbmux::Service> service;
  std::unique_ptr<config::Manager> cfg_;
  Events events;
  base::FakeClock clock;
  std::unique_ptr<Server> server;
};

TEST(USBBackoff, DoublesUpToThirtySeconds) {
  struct Case {
    int round;
    base::Duration want;
  } cases[] = {{-1, 2s}, {0, 2s}, {1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 30s}, {6, 30s}, {200, 30s}};
  for (const auto& c : cases) EXPECT_EQ(usbBackoff(c.round), c.want) << c.round;
}

TEST_F(USBTest, AttachedDeviceIsServedAndDetachTearsItDown) {
  Capture logs;
  auto id = pair();
  service->Attach(7, "udid-7");
  listen();
  auto dev = connected(id);
  ASSERT_TRUE(dev);
  EXPECT_TRUE(logs.Has(base::log::Level::kInfo, "USB device authenticated"));
  auto snap = server->Device(id.deviceID);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->ViaUSB);
  {
    std::lock_guard l(events.mu);
    EXPECT_EQ(events.connected, std::vector<std::string>{id.deviceID});
  }

  // The same dispatch as over DTLS: PING is answered, an unknown opcode gets ERROR.
  ASSERT_TRUE(dev->Send(simdevice::PingMessage(0x0102030405060708)));
  auto pong = dev->RecvOpcode(protocol::OpcodePong);
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(base::LoadLE64(pong->data() + 1), 0x0102030405060708u);
  ASSERT_TRUE(dev->Send(base::Bytes{0x0D}));
  auto err = dev->RecvOpcode(protocol::OpcodeError);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)[1], 0x0D);

  service->Detach(7);
  ASSERT_TRUE(events.waitDisconnected(1));
  EXPECT_TRUE(logs.Has("USB device detached"));
  EXPECT_TRUE(logs.Has("closing USB connection"));
  EXPECT_FALSE(dev->Recv(1s));  // the tunnel is closed
  EXPECT_TRUE(server->Devices().empty());
  EXPECT_FALSE(cfg_->GetDevice(id.deviceID)->LastSeen.empty());

  server->StopListening();
  EXPECT_EQ(service->ConnectRequests(), 1);  // no reconnect after a detach
  EXPECT_FALSE(logs.Has("USB connection lost, reconnecting"));
  EXPECT_EQ(events.disconnectCount(), 1u);
}

TEST_F(USBTest, MessagesReachDispatchInOrderWithTheFramedWriter) {
  std::mutex mu;
  std::vector<base::Bytes> got;
  bool framed = false;
  server->dispatchHook = [&](const std::shared_ptr<DeviceWriter>& w, const std::string&, base::ByteView msg) {
    {
      std::lock_guard l(mu);
      got.emplace_back(msg.begin(), msg.end());
      framed = dynamic_cast<FramedWriter*>(w.get()) != nullptr;
    }
    (void)w->Write(base::Bytes{0x09, 0, 0, 0, 0, 0, 0, 0, uint8_t(got.size())});
  };
  auto id = pair();
  service->Attach(1, "udid-1");
  listen();
  auto dev = connected(id);
  ASSERT_TRUE(dev);
  base::ByteWriter move;
  move.U8(protocol::OpcodeMove).LE16(uint16_t(int16_t(-5))).LE16(7);
  ASSERT_TRUE(dev->Send(move.bytes()));
  ASSERT_TRUE(dev->Send(simdevice::PingMessage(1)));
  ASSERT_TRUE(dev->RecvOpcode(0x09));
  ASSERT_TRUE(dev->RecvOpcode(0x09));
  std::lock_guard l(mu);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], move.bytes());
  EXPECT_EQ(got[1][0], protocol::OpcodePing);
  EXPECT_TRUE(framed);
}

TEST_F(USBTest, RefusedHandshakesCloseWithoutReplyAndRetryAfterAPause) {
  auto id = pair();
  auto stranger = simdevice::NewIdentity();
  ASSERT_TRUE(stranger);
  struct Case {
    const char* name;
    std::function<void(USBDevice&)> run;  // the device's side up to the server's refusal
    const char* log;
    bool waitsOut = false;  // the refusal comes once the handshake's time limit has passed
  } cases[] = {
      {"protocol version 10", [](USBDevice& d) { ASSERT_TRUE(d.SendHello(10)); },
       "USB protocol version mismatch"},
      {"not a hello", [](USBDevice& d) { ASSERT_TRUE(d.Send(simdevice::PingMessage(1))); },
       "USB expected USB_HELLO, got unexpected opcode"},
      {"malformed hello",
       [](USBDevice& d) {
         ASSERT_TRUE(d.Send(base::Bytes{0x21, 11}));
       },
       "USB_HELLO parse error"},
      {"no hello in time", [](USBDevice&) {}, "USB_HELLO read error", true},
      {"no auth in time",
       [](USBDevice& d) {
         ASSERT_TRUE(d.SendHello());
         ASSERT_TRUE(d.ReadChallenge());
       },
       "USB_AUTH read error", true},
      {"wrong signature",
       [](USBDevice& d) {
         ASSERT_TRUE(d.SendHello());
         ASSERT_TRUE(d.ReadChallenge());
         ASSERT_TRUE(d.SendAuth({.corruptSignature = true}));
       },
       "USB auth signature rejected"},
      {"signed for another server",
       [&](USBDevice& d) {
         ASSERT_TRUE(d.SendHello());
         ASSERT_TRUE(d.ReadChallenge());
         ASSERT_TRUE(d.SendAuth({.serverPublicKey = stranger->publicKey}));
       },
       "USB auth signature rejected"},
      {"unknown identity",
       [&](USBDevice& d) {
         ASSERT_TRUE(d.SendHello());
         ASSERT_TRUE(d.ReadChallenge());
         std::array<uint8_t, 16> raw{};
         auto b = base::Base64URLDecode(stranger->deviceID);
         std::copy(b->begin(), b->end(), raw.begin());
         ASSERT_TRUE(d.SendAuth({.rawID = raw}));
       },
       "USB unknown device_id"},
  };
  service->Attach(3, "udid-3");
  listen();
  int tunnels = 0;
  for (const auto& c : cases) {
    auto dev = nextDevice(id);
    ASSERT_TRUE(dev) << c.name;
    tunnels++;
    // From here on the records are this tunnel's: the server says nothing of
    // it until the device speaks or the clock moves.
    Capture logs;
    c.run(*dev);
    // The limit runs on the fake clock: no device is refused for being slow.
    if (c.waitsOut) advance(usbAuthTimeout);
    auto r = dev->Recv(kHang);
    ASSERT_FALSE(r) << c.name << ": got a reply";
    EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << c.name << ": " << r.error().message();
    EXPECT_TRUE(eventually([&] { return logs.Has(c.log); })) << c.name;
    EXPECT_TRUE(server->Devices().empty()) << c.name;
    if (c.waitsOut) {
      // A tunnel that lasted the whole limit is no quick failure: the next follows at once.
      EXPECT_TRUE(eventually([&] { return logs.Has("USB connection lost, reconnecting"); })) << c.name;
      EXPECT_FALSE(logs.Has("USB connection died quickly, waiting before reconnect")) << c.name;
      continue;
    }
    // A failure within 2 s: the loop pauses 2 s before the next tunnel.
    EXPECT_TRUE(eventually([&] { return logs.Has("USB connection died quickly, waiting before reconnect"); }))
        << c.name;
    EXPECT_EQ(service->ConnectRequests(), tunnels) << c.name;
    advance(usbRetryInterval);
  }
  EXPECT_TRUE(eventually([&] { return service->ConnectRequests() == tunnels + 1; }));
  EXPECT_EQ(events.disconnectCount(), 0u);
}

TEST_F(USBTest, FrameViolationsAndSilenceTearTheDeviceDown) {
  struct Case {
    const char* name;
    base::Bytes sent;
    const char* log;
  } cases[] = {
      {"zero-length frame", base::Bytes{0, 0}, "framing: zero-length frame, closing connection"},
      {"frame of 32769 bytes", base::Bytes{0x01, 0x80},
       "framing: frame size exceeds max, closing connection"},
      {"silence", {}, "device idle timeout, disconnecting"},
  };
  deviceIdleTimeoutNS = std::chrono::nanoseconds(300ms).count();
  auto id = pair();
  service->Attach(4, "udid-4");
  listen();
  size_t n = 0;
  for (const auto& c : cases) {
    Capture logs;
    auto dev = connected(id);
    ASSERT_TRUE(dev) << c.name;
    if (!c.sent.empty()) {
      ASSERT_TRUE(dev->SendRaw(c.sent));
    }
    ASSERT_TRUE(events.waitDisconnected(++n)) << c.name;
    EXPECT_TRUE(logs.Has(c.log)) << c.name;
    EXPECT_FALSE(dev->Recv(1s)) << c.name;
    EXPECT_TRUE(server->Devices().empty()) << c.name;
    ASSERT_TRUE(
        eventually([&] { return logs.Has("USB connection died quickly, waiting before reconnect"); }));
    advance(usbRetryInterval);
  }
  // The largest frame passes: a 32768-byte message reaches dispatch.
  std::atomic<size_t> size{0};
  server->dispatchHook = [&](const std::shared_ptr<DeviceWriter>&, const std::string&, base::ByteView msg) {
    size = msg.size();
  };
  auto dev = connected(id);
  ASSERT_TRUE(dev);
  base::Bytes big(32768, 0x30);
  ASSERT_TRUE(dev->Send(big));
  EXPECT_TRUE(eventually([&] { return size.load() == 32768u; }));
}

TEST_F(USBTest, LostSubscriptionClosesTunnelsAndReconnectsWithBackoff) {
  Capture logs;
  auto id = pair();
  service->Attach(5, "udid-5");
  listen();
  auto dev = connected(id);
  ASSERT_TRUE(dev);

  const char* delays[] = {"2s", "4s", "8s"};
  for (int i = 0; i < 3; i++) {
    size_t before = countLogs(logs, "USB: retrying usbmuxd listener");
    service->DropSubscribers();
    ASSERT_TRUE(eventually([&] { return countLogs(logs, "USB: retrying usbmuxd listener") == before + 1; }));
    std::optional<base::log::Record> last;
    for (const auto& r : logs.Records()) {
      if (r.msg == "USB: retrying usbmuxd listener") last = r;
    }
    EXPECT_EQ(Capture::AttrOf(*last, "delay"), delays[i]) << i;
    if (i == 0) {
      // The device's tunnel went with the subscription.
      EXPECT_TRUE(events.waitDisconnected(1));
      EXPECT_FALSE(dev->Recv(1s));
    }
    advance(usbBackoff(i + 1));
    ASSERT_TRUE(eventually([&] { return service->Subscriptions() == i + 2; })) << i;
    // The new subscription announces the device again; take its tunnel.
    ASSERT_TRUE(eventually([&] { return countLogs(logs, "USB device attached") == size_t(i + 2); }));
    dev = connected(id);
    ASSERT_TRUE(dev);
  }
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "usbmuxd listener lost, reconnecting"));
  ASSERT_TRUE(dev->Send(simdevice::PingMessage(3)));
  EXPECT_TRUE(dev->RecvOpcode(protocol::OpcodePong));
}

TEST_F(USBTest, OversizedServiceMessageLosesTheSubscription) {
  Capture logs;
  listen();
  service->SendToSubscribers(fakeusbmux::BareHeader(1048577));
  ASSERT_TRUE(eventually([&] { return logs.Has("usbmuxd listener lost, reconnecting"); }));
  auto rec = logs.Find("usbmuxd listener lost, reconnecting");
  EXPECT_EQ(Capture::AttrOf(*rec, "error"), "usbmux: message body exceeds maximum: 1048577 > 1048576");
  advance(usbRetryInterval);
  EXPECT_TRUE(eventually([&] { return service->Subscriptions() == 2; }));
}

TEST_F(USBTest, TunnelAttemptsBackOffInRounds) {
  Capture logs;
  service->connectResult = 3;
  service->Attach(6, "udid-6");
  listen();
  // Round 1: three attempts 2 s apart, then a 2 s backoff; round 2 backs off 4 s.
  // Each wait is advanced only once the loop has logged the step before it.
  auto failures = [&](size_t n) {
    return eventually([&] { return countLogs(logs, "USB connect failed") == n; });
  };
  auto rounds = [&](size_t n) {
    return eventually([&] { return countLogs(logs, "USB connect failed, retrying") == n; });
  };
  ASSERT_TRUE(failures(1));
  EXPECT_EQ(Capture::AttrOf(*logs.Find("USB connect failed"), "error"), "usbmux connect: error code 3");
  advance(usbRetryInterval);
  ASSERT_TRUE(failures(2));
  advance(usbRetryInterval);
  ASSERT_TRUE(rounds(1));
  EXPECT_EQ(countLogs(logs, "USB connect failed"), 3u);
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "USB connect failed after retries"));
  EXPECT_EQ(Capture::AttrOf(*logs.Find("USB connect failed, retrying"), "delay"), "2s");
  advance(2s);
  ASSERT_TRUE(failures(4));
  advance(usbRetryInterval);
  ASSERT_TRUE(failures(5));
  advance(usbRetryInterval);
  ASSERT_TRUE(rounds(2));
  std::optional<base::log::Record> last;
  for (const auto& r : logs.Records()) {
    if (r.msg == "USB connect failed, retrying") last = r;
  }
  EXPECT_EQ(Capture::AttrOf(*last, "delay"), "4s");
  EXPECT_EQ(service->ConnectRequests(), 6);

  // The device becomes reachable: the next round's tunnel is served.
  service->connectResult = 0;
  auto id = pair();
  advance(4s);
  auto dev = connected(id);
  ASSERT_TRUE(dev);
  EXPECT_EQ(server->Devices().size(), 1u);
}

TEST_F(USBTest, UnansweredTunnelRequestHoldsUpNoOtherDeviceAndEndsWithDetachOrStop) {
  // Whatever happens below, the service's end goes away with the test, which
  // answers the request by closing it.
  struct closeService {
    fakeusbmux::Service& s;
    ~closeService() { s.Close(); }
  } guard{*service};
  auto id = pair();
  service->unansweredConnects = 11;
  service->Attach(11, "udid-11");
  listen();
  ASSERT_TRUE(eventually([&] { return service->ConnectRequests() == 1; }));

  // Another device attached meanwhile is served.
  service->Attach(12, "udid-12");
  auto dev = connected(id);
  ASSERT_TRUE(dev);

  // The device goes: its request is withdrawn.
  service->Detach(11);
  EXPECT_TRUE(eventually([&] { return service->WithdrawnConnects() == 1; }));

  // Attached again, and again unanswered: the end of listening withdraws it.
  service->Attach(11, "udid-11");
  ASSERT_TRUE(eventually([&] { return service->ConnectRequests() == 3; }));
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    server->StopListening();
    stopped = true;
  });
  bool ended = eventually([&] { return stopped.load(); });
  if (!ended) service->Close();
  stop.join();
  EXPECT_TRUE(ended) << "listening did not end while a tunnel request was unanswered";
  EXPECT_TRUE(eventually([&] { return service->WithdrawnConnects() == 2; }));
  EXPECT_EQ(events.disconnectCount(), 1u);
}

TEST_F(USBTest, DeviceOnDTLSMovesToUSB) {
  auto id = pair();
  listen();
  auto cl = simdevice::Client::New(id, base::NetAddr::IPv4({127, 0, 0, 1}, server->LocalAddr().port()));
  ASSERT_TRUE(cl);
  ASSERT_TRUE((*cl)->Connect());
  ASSERT_TRUE((*cl)->RecvOpcode(protocol::OpcodeServerCaps));
  ASSERT_FALSE(server->Device(id.deviceID)->ViaUSB);

  service->Attach(8, "udid-8");
  auto dev = connected(id);
  ASSERT_TRUE(dev);
  EXPECT_TRUE(server->Device(id.deviceID)->ViaUSB);
  EXPECT_FALSE((*cl)->Recv(2s));  // the DTLS session was closed
  EXPECT_EQ(server->Devices().size(), 1u);
  EXPECT_EQ(events.disconnectCount(), 0u);
}

TEST_F(USBTest, DeviceThatStopsReadingHoldsUpNoOtherDevicesFrames) {
  // The stalled device's writes would wait far longer than the test runs.
  usbWriteTimeoutNS = std::chrono::nanoseconds(10min).count();
  deviceIdleTimeoutNS = std::chrono::nanoseconds(10min).count();
  auto slowID = pair("slow");
  auto phoneID = pair("phone");
  service->Attach(9, "udid-9");
  listen();
  server->ReplaceScreen(std::make_shared<noiseScreen>());

  // Over USB: watches the whole screen, then never reads again.
  auto slow = connected(slowID);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Send(simdevice::WatchMessage(0, 0, 0, 0, 2, 1, 1)));
  std::shared_ptr<DeviceWriter> w;
  ASSERT_TRUE(eventually(
      [&] { return (w = ServerTestAccess::Tracker(*server).GetWriter(slowID.deviceID)) != nullptr; }));
  auto* framed = dynamic_cast<FramedWriter*>(w.get());
  ASSERT_TRUE(framed);
  ASSERT_TRUE(eventually([&] { return framed->Backlogged(); }, 30s)) << "the device's queue never backed up";

  // Over DTLS: frame after frame arrives while the other device's tunnel
  // stays stalled, connected and within its queue's bound.
  auto phone =
      simdevice::Client::New(phoneID, base::NetAddr::IPv4({127, 0, 0, 1}, server->LocalAddr().port()));
  ASSERT_TRUE(phone);
  ASSERT_TRUE((*phone)->Connect());
  ASSERT_TRUE((*phone)->RecvOpcode(protocol::OpcodeServerCaps));
  ASSERT_TRUE((*phone)->Send(simdevice::WatchMessage(0, 0, 0, 0, 2, 1, 1)));
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE((*phone)->RecvOpcode(protocol::OpcodeFrameEnd, 10s));
  }
  EXPECT_TRUE(framed->Backlogged());
  EXPECT_LE(framed->QueuedBytes(), usbSendQueueBytes);
  auto snap = server->Device(slowID.deviceID);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->ViaUSB);
  (*phone)->Close();
}

TEST_F(USBTest, USBDevicesAreNotLimitedByMaxConnections) {
  ASSERT_TRUE(cfg_->SetMaxConnections(1));
  std::vector<simdevice::Identity> ids;
  for (int i = 0; i < 3; i++) ids.push_back(pair(fmt::format("d{}", i)));
  listen();
  std::vector<std::unique_ptr<USBDevice>> devs;
  for (int i = 0; i < 3; i++) {
    service->Attach(uint64_t(20 + i), fmt::format("udid-{}", i));
    devs.push_back(connected(ids[size_t(i)]));
    ASSERT_TRUE(devs.back());
  }
  EXPECT_EQ(server->Devices().size(), 3u);
  server->StopListening();
  EXPECT_EQ(events.disconnectCount(), 3u);
  for (auto& d : devs) EXPECT_FALSE(d->Recv(1s));
}

TEST_F(USBTest, MissingServiceLeavesUSBOff) {
  Capture logs;
  ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + dir / "none").c_str(), 1);
  ASSERT_TRUE(server->StartListening(0));
  ASSERT_TRUE(eventually([&] { return logs.Has("USB support unavailable"); }));
  EXPECT_TRUE(logs.Has("USB: waiting for usbmuxd (plug in an iOS device to activate)"));
  EXPECT_EQ(Capture::AttrOf(*logs.Find("USB support unavailable"), "reason"), usbmux::serviceMissingText());
  EXPECT_EQ(service->Subscriptions(), 0);
}

TEST_F(USBTest, NonUSBDevicesAreIgnoredAndCloseEndsTunnels) {
  base::log::SetLevel(base::log::Level::kDebug);
  Capture logs;
  auto id = pair();
  service->Attach(9, "udid-wifi", "Network");
  service->Attach(10, "udid-10");
  listen();
  auto dev = connected(id);
  ASSERT_TRUE(dev);
  EXPECT_TRUE(logs.Has(base::log::Level::kDebug, "ignoring non-USB device"));
  EXPECT_EQ(service->ConnectRequests(), 1);
  base::log::SetLevel(base::log::Level::kInfo);
  ASSERT_TRUE(server->Close());
  EXPECT_FALSE(dev->Recv(2s));
}

}  // namespace
}  // namespace kavrin::server
