/*
 * Checks how the server turns WATCH commands, screen replacements, stream settings and
 * foreground-window reports into running or stopped tasks, with no real screen or desktop behind
 * it. WatchTestAccess calls the server's handlers directly, a factory hands out fakeStreamer
 * objects that note what they are told, and recording writers keep the messages sent to devices.
 * The tests then compare three things: which streamers were made and stopped, which bytes went
 * out, and whether the window watcher runs. Two tests add threads of their own to check locking
 * and ordering.
 */
#include "server/internal/server/watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "server/internal/screen/screen.h"
#include "server/internal/server/dispatch_testing.h"
#include "server/internal/streamer/frame_source.h"

namespace kavrin::server {

// Reaches the server's handlers, hooks and locked state by name. The helpers that read or change
// guarded fields take the matching mutex themselves, so tests can call them while server tasks
// run.
class WatchTestAccess {
 public:
  static void SetFactory(Server& s, streamerFactory f) { s.newStreamer_ = std::move(f); }
  static void SetStartedHook(Server& s, std::function<void()> f) { s.streamerStartedHook_ = std::move(f); }
  // Makes the screen look replaced without touching the backend or running streamers. Called from
  // the started hook, it lets a creation in progress find that its screen generation is out of
  // date.
  static void BumpScreenGen(Server& s) {
    std::lock_guard lock(s.mu_);
    ++s.screenGen_;
  }
  static void HandleWatch(Server& s, const std::string& id, const protocol::WatchCmd& c) {
    s.handleWatch(id, c);
  }
  // Drops the declared watch first and only then looks for a streamer, so a parked watch is
  // forgotten too, and a later screen has nothing to re-arm.
  static void Unwatch(Server& s, const std::string& id, uint8_t stream) {
    s.forgetWatch(id, stream);
    if (auto st = s.tracker_.GetStreamer(id)) s.streamerUnwatch(id, *st, stream);
  }
  static void Settings(Server& s, const std::string& id, uint8_t q, uint8_t fps, bool refine) {
    s.setStreamSettings(id, q, fps, refine);
  }
  static void AppCapture(Server& s, const std::shared_ptr<DeviceWriter>& w, const std::string& id,
                         const protocol::AppCaptureCmd& c) {
    s.handleAppCapture(w, id, c);
  }
  static void ModeSwitch(Server& s, const std::shared_ptr<DeviceWriter>& w, const std::string& id,
                         uint8_t m) {
    s.handleModeSwitch(w, id, m);
  }
  static void UpdateWindowWatcher(Server& s) { s.updateWindowWatcher(); }
  // Tells whether a stop handle is set, which is not yet proof that the backend's Watch has been
  // entered on its own task. A test that needs a report has to wait for it separately.
  static bool WatcherRunning(Server& s) {
    std::lock_guard lock(s.windowWatchMu_);
    return s.windowWatchStop_ != nullptr;
  }
};

namespace {

// Fails both captures and size queries. That is enough here, because the server only needs a
// backend to be present and fakeStreamer never asks for a frame.
class fakeScreen final : public screen::Backend {
 public:
  base::Result<screen::Image> CaptureRegion(int, int, int, int) override {
    return base::Fail(base::Error("fake: no pixels"));
  }
  base::Result<void> Close() override { return base::Ok(); }
  base::Result<screen::Size> ScreenSize() override { return base::Fail(base::Error("fake: no size")); }
};

// Keeps the watched stream ids and the latest settings instead of sending tiles. The ids form a
// set, so a repeated WATCH for one stream counts once in WatchCount.
struct fakeStreamer final : watchStreamer {
  void Rebind(std::shared_ptr<DeviceWriter>) override {}
  void InvalidateAll() override {}
  void Stop() override {
    // The callback runs before the flag is set, so a test can act in the middle of a Stop while
    // the streamer does not yet count as stopped.
    if (onStop) onStop();
    stopped = true;
  }
  void Watch(uint8_t streamID, uint8_t, uint16_t, uint16_t, uint16_t, uint16_t) override {
    watches.insert(streamID);
  }
  void Unwatch(uint8_t streamID) override {
    if (streamID == protocol::UnwatchAllStreams) {
      watches.clear();
    } else {
      watches.erase(streamID);
    }
  }
  int WatchCount() override { return int(watches.size()); }
  void UpdateSettings(uint8_t q, uint8_t fps, bool r) override { settings = {q, fps, r}; }
  // The first byte, 0x0F, is what opcodes() reports for this message; the repeated-WATCH test
  // looks for exactly that value.
  std::optional<base::Bytes> CurrentScreenConfig() override { return base::Bytes{0x0F, 0x01}; }
  void PenAt(uint16_t, uint16_t) override {}
  void ObserveRTT(uint32_t) override {}
  void ObserveThroughput(uint32_t) override {}
  void InvalidateTiles(std::span<const protocol::FrameTile>) override {}
  bool InvalidateAllThrottled() override { return true; }

  std::function<void()> onStop;
  std::atomic<bool> stopped{false};
  std::set<uint8_t> watches;
  streamSettings settings;
};

// A 4 by 3 tile area with the other fields left at their defaults. Only the stream and the
// sequence number matter to these tests, since the acknowledgement echoes both.
protocol::WatchCmd watchCmd(uint8_t stream, uint16_t seq) {
  protocol::WatchCmd c;
  c.StreamID = stream;
  c.TilesW = 4;
  c.TilesH = 3;
  c.Seq = seq;
  return c;
}

// Binds one device to a recording writer and installs the fake factory. `made` lists streamers in
// order of creation and shares their ownership, so a test can still inspect one after the server
// has dropped it.
class WatchFixture : public DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    WatchTestAccess::SetFactory(*server, [this](std::shared_ptr<streamer::FrameSource>,
                                                std::shared_ptr<DeviceWriter>, const streamSettings& s) {
      auto st = std::make_shared<fakeStreamer>();
      st->settings = s;
      made.push_back(st);
      return base::Result<std::shared_ptr<watchStreamer>>(std::shared_ptr<watchStreamer>(st));
    });
    ServerTestAccess::Tracker(*server).Bind(kDevice, writer, writer);
  }
  std::vector<uint8_t> opcodes() {
    std::vector<uint8_t> ops;
    // An empty message shows up as 0 rather than being skipped, so the list keeps one entry per
    // message sent.
    for (const auto& m : writer->Sent()) ops.push_back(m.empty() ? 0 : m[0]);
    return ops;
  }
  std::vector<std::shared_ptr<fakeStreamer>> made;
};

TEST_F(WatchFixture, WatchWithoutScreenIsParkedAckedAndArmedByReplaceScreen) {
  base::log::Capture logs;
  WatchTestAccess::HandleWatch(*server, kDevice, watchCmd(0, 7));
  EXPECT_EQ(writer->Sent(), std::vector<base::Bytes>{protocol::EncodeWatchAck(0, 7)});
  EXPECT_TRUE(logs.Has("WATCH parked"));
  EXPECT_TRUE(made.empty());

  server->ReplaceScreen(std::make_shared<fakeScreen>());
  // The streamer is checked without waiting: ReplaceScreen has to arm parked watches before it
  // returns.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->watches, std::set<uint8_t>{0});
  EXPECT_EQ(writer->Sent().size(), 1u) << "a re-armed watch is not acknowledged again";

  // A second replacement stops the streamer and arms a new one; none leaves the watch declared.
  server->ReplaceScreen(std::make_shared<fakeScreen>());
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(made[0]->stopped);
  server->ReplaceScreen(nullptr);
  EXPECT_TRUE(made[1]->stopped);
  EXPECT_EQ(made.size(), 2u);
  server->ReplaceScreen(std::make_shared<fakeScreen>());
  EXPECT_EQ(made.size(), 3u);
}

// Each case sends three WATCHes. The first arms the stream; the second repeats sequence number 3,
// which for stream 0 brings the screen configuration and then the acknowledgement, for stream 1
// the acknowledgement alone. The third carries number 4 and is only acknowledged, on either
// stream.
TEST_F(WatchFixture, RepeatedWatchReannouncesScreenConfigOnlyForStreamZero) {
  struct Case {
    uint8_t stream;
    std::vector<uint8_t> second;  // opcodes written for the repeated WATCH
  };
  for (const auto& c : {Case{0, {0x0F, protocol::OpcodeWatchAck}}, Case{1, {protocol::OpcodeWatchAck}}}) {
    SCOPED_TRACE(int(c.stream));
    server->ReplaceScreen(std::make_shared<fakeScreen>());
    WatchTestAccess::HandleWatch(*server, kDevice, watchCmd(c.stream, 3));
    writer->sent.clear();
    WatchTestAccess::HandleWatch(*server, kDevice, watchCmd(c.stream, 3));
    EXPECT_EQ(opcodes(), c.second);
    writer->sent.clear();
    WatchTestAccess::HandleWatch(*server, kDevice, watchCmd(c.stream, 4));
    EXPECT_EQ(opcodes(), std::vector<uint8_t>{protocol::OpcodeWatchAck});
    writer->sent.clear();
    WatchTestAccess::Unwatch(*server, kDevice, protocol::UnwatchAllStreams);
  }
}

// With screenSwapRetries at 3 there are at most four attempts. Two replacements spoil the first
// two streamers and the third stays, so three are made and one lives. Four replacements spoil all
// four, so none lives and the start error is logged. The WATCH is acknowledged in both cases.
TEST_F(WatchFixture, CreationRetriesWhileTheScreenKeepsBeingReplaced) {
  struct Case {
    int replacements;  // creations that see a newer screen generation
    size_t live;       // streamers left running
    bool startError;
  };
  for (const auto& c : {Case{2, 1, false}, Case{4, 0, true}}) {
    SCOPED_TRACE(c.replacements);
    made.clear();
    server->ReplaceScreen(std::make_shared<fakeScreen>());
    int left = c.replacements;
    WatchTestAccess::SetStartedHook(*server, [&] {
      // Runs once per created streamer and counts down, so exactly the first `replacements`
      // creations become stale.
      if (left-- > 0) WatchTestAccess::BumpScreenGen(*server);
    });
    base::log::Capture logs;
    writer->sent.clear();
    WatchTestAccess::HandleWatch(*server, kDevice, watchCmd(0, 1));
    EXPECT_EQ(made.size(), size_t(std::min(c.replacements + 1, 4)));
    size_t live = 0;
    for (const auto& m : made) live += m->stopped ? 0 : 1;
    EXPECT_EQ(live, c.live);
    EXPECT_EQ(logs.Has("streamer start error"), c.startError);
    EXPECT_EQ(opcodes(), std::vector<uint8_t>{protocol::OpcodeWatchAck});
    // The hook refers to `left`, which ends with this pass of the loop, so it must be gone before
    // then.
    WatchTestAccess::SetStartedHook(*server, nullptr);
    // A watch left declared would be re-armed by the next case's ReplaceScreen, and that streamer
    // would be counted in `made`.
    WatchTestAccess::Unwatch(*server, kDevice, protocol::UnwatchAllStreams);
  }
}

// A stale streamer's Stop joins its capture task; meanwhile every device's
// datagrams must still get through the registry.
TEST_F(WatchFixture, AStreamerMadeStaleByAReplacementStopsOutsideTheRegistryLock) {
  auto& tracker = ServerTestAccess::Tracker(*server);
  auto other = tracker.Bind("dev-b", writer, writer);
  server->ReplaceScreen(std::make_shared<fakeScreen>());
  int left = 1;
  WatchTestAccess::SetStartedHook(*server, [&] {
    if (left-- > 0) WatchTestAccess::BumpScreenGen(*server);
  });
  std::vector<bool> datagramPassed;
  // Kept out here: a datagram stuck behind the lock completes once Stop has
  // returned, and must not be waited for inside it.
  std::vector<std::future<bool>> notes;
  WatchTestAccess::SetFactory(*server, [&](std::shared_ptr<streamer::FrameSource>,
                                           std::shared_ptr<DeviceWriter>, const streamSettings&) {
    auto st = std::make_shared<fakeStreamer>();
    st->onStop = [&] {
      // Another device's datagram, on its own task, while this Stop runs.
      notes.push_back(
          std::async(std::launch::async, [&] { return tracker.NoteDatagram("dev-b", other.gen); }));
      auto& note = notes.back();
      // If the registry lock were held during Stop, the datagram would block and the wait would
      // run out, giving false instead of a hang. get() is reached only once the result is ready,
      // so it cannot block either.
      bool passed = note.wait_for(std::chrono::seconds(20)) == std::future_status::ready && note.get();
      datagramPassed.push_back(passed);
    };
    made.push_back(st);
    return base::Result<std::shared_ptr<watchStreamer>>(std::shared_ptr<watchStreamer>(st));
  });
  base::log::Capture logs;
  WatchTestAccess::HandleWatch(*server, kDevice, watchCmd(0, 1));
  ASSERT_EQ(made.size(), 2u);
  EXPECT_TRUE(made[0]->stopped);
  EXPECT_FALSE(made[1]->stopped);
  // One entry means one Stop so far: the first streamer went stale, the second is still running.
  EXPECT_EQ(datagramPassed, std::vector<bool>{true});
  WatchTestAccess::SetStartedHook(*server, nullptr);
  // The last unwatch stops this streamer as well. Its callback would start another datagram and
  // uses locals of this test, so it is removed first.
  made[1]->onStop = nullptr;
  WatchTestAccess::Unwatch(*server, kDevice, protocol::UnwatchAllStreams);
}

TEST_F(WatchFixture, CloseStopsTheRunningFrameSourceAndStartsNoOther) {
  std::vector<std::shared_ptr<streamer::FrameSource>> sources;
  WatchTestAccess::SetFactory(*server, [&](std::shared_ptr<streamer::FrameSource> source,
                                           std::shared_ptr<DeviceWriter>, const streamSettings&) {
    source->Start();  // as the tile streamer does
    sources.push_back(source);
    auto st = std::make_shared<fakeStreamer>();
    made.push_back(st);
    return base::Result<std::shared_ptr<watchStreamer>>(std::shared_ptr<watchStreamer>(st));
  });
  base::log::Capture logs;
  server->ReplaceScreen(std::make_shared<fakeScreen>());
  WatchTestAccess::HandleWatch(*server, kDevice, watchCmd(0, 1));
  ASSERT_EQ(sources.size(), 1u);
  ASSERT_TRUE(sources[0]->Running());

  ASSERT_TRUE(server->Close());
  // fakeStreamer::Stop never touches the source, so this holds only if the server stops the frame
  // source itself.
  EXPECT_FALSE(sources[0]->Running());
  // A WATCH after the end finds no screen to capture.
  WatchTestAccess::HandleWatch(*server, "dev-b", watchCmd(0, 1));
  ServerTestAccess::Tracker(*server).Bind("dev-b", writer, writer);
  WatchTestAccess::HandleWatch(*server, "dev-b", watchCmd(0, 2));
  EXPECT_EQ(sources.size(), 1u);
}

// Both streams of a device share one streamer. Dropping stream 1 leaves stream 0 watched and the
// streamer running; dropping the rest brings the count to zero and stops it.
TEST_F(WatchFixture, UnwatchStopsTheStreamerWithItsLastWatch) {
  server->ReplaceScreen(std::make_shared<fakeScreen>());
  WatchTestAccess::HandleWatch(*server, kDevice, watchCmd(0, 1));
  WatchTestAccess::HandleWatch(*server, kDevice, watchCmd(1, 1));
  ASSERT_EQ(made.size(), 1u);
  WatchTestAccess::Unwatch(*server, kDevice, 1);
  EXPECT_FALSE(made[0]->stopped);
  WatchTestAccess::Unwatch(*server, kDevice, protocol::UnwatchAllStreams);
  EXPECT_TRUE(made[0]->stopped);
  server->ReplaceScreen(std::make_shared<fakeScreen>());
  EXPECT_EQ(made.size(), 1u) << "no declared watch is left to re-arm";
}

TEST_F(WatchFixture, StreamSettingsApplyToLaterStreamers) {
  server->ReplaceScreen(std::make_shared<fakeScreen>());
  WatchTestAccess::HandleWatch(*server, kDevice, watchCmd(0, 1));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->settings.quality, defaultStreamQuality);
  EXPECT_EQ(made[0]->settings.maxFPS, defaultStreamMaxFPS);
  EXPECT_FALSE(made[0]->settings.refineIdle);
  WatchTestAccess::Settings(*server, kDevice, 40, 20, true);
  // The running streamer gets the new values at once, and the server also keeps them for the one
  // made after the next screen replacement.
  EXPECT_EQ(made[0]->settings.quality, 40);
  server->ReplaceScreen(std::make_shared<fakeScreen>());
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[1]->settings.quality, 40);
  EXPECT_EQ(made[1]->settings.maxFPS, 20);
  EXPECT_TRUE(made[1]->settings.refineIdle);
}

// The cases build on each other, so their order matters. Number 10 turns capture on for mode 0; 9
// is older and changes nothing, yet is acknowledged under its own number with capture still on; 11
// turns it off; 12 sets mode 3, which does not affect a device in mode 0.
TEST_F(WatchFixture, AppCaptureIsAcknowledgedWithTheRegistryResult) {
  struct Case {
    uint16_t seq;
    uint8_t mode;
    bool enabled;
    bool capture;  // in the acknowledgement
  };
  // Input mode 0: an override for mode 0 decides; an older sequence is not applied.
  const Case cases[] = {
      {10, 0, true, true}, {9, 0, false, true}, {11, 0, false, false}, {12, 3, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    writer->sent.clear();
    protocol::AppCaptureCmd cmd;
    cmd.Seq = c.seq;
    cmd.Mode = c.mode;
    cmd.Enabled = c.enabled;
    WatchTestAccess::AppCapture(*server, writer, kDevice, cmd);
    EXPECT_EQ(writer->Sent(), std::vector<base::Bytes>{protocol::EncodeAppCaptureAck(c.seq, 0, c.capture)});
  }
  writer->sent.clear();
  protocol::AppCaptureCmd gone;
  WatchTestAccess::AppCapture(*server, writer, "someone-else", gone);
  // A device the registry does not know gets no acknowledgement at all.
  EXPECT_TRUE(writer->Sent().empty());
}

// Reports one window at once, then waits until stopped.
class fakeWindows final : public window::Backend {
 public:
  base::Result<window::Info> ActiveWindow() override { return window::Info{}; }
  base::Result<void> Close() override { return base::Ok(); }
  base::Result<void> Watch(std::stop_token st, const window::ChangeFunc& onChange) override {
    watches++;
    onChange(window::Info{"Canvas", "krita", "5.2", 42});
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true and nobody notifies, so only a stop request ends the wait.
    cv.wait(lock, st, [] { return false; });
    return base::Fail(window::ErrWatchCanceled);
  }
  std::atomic<int> watches{0};
};

TEST(WindowWatcher, RunsWhileADeviceWantsReportsAndBroadcastsToThem) {
  config::testing::TempDir dir;
  auto cfg = config::Load({config::WithPath(dir / "server.json")});
  ASSERT_TRUE(cfg);
  auto windows = std::make_shared<fakeWindows>();
  std::atomic<int> reported{0};
  EventCallbacks ev;
  ev.OnActiveWindow = [&](const window::Info&) { reported++; };
  auto made = Server::New(**cfg, nullptr, nullptr, windows, ev);
  ASSERT_TRUE(made);
  auto& s = **made;
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  s.tracker().Bind("a", a, a);
  s.tracker().Bind("b", b, b);

  WatchTestAccess::UpdateWindowWatcher(s);
  EXPECT_FALSE(WatchTestAccess::WatcherRunning(s)) << "nobody wants reports";
  // Wanted but not listening: still not started.
  WatchTestAccess::ModeSwitch(s, a, "a", 3);
  EXPECT_FALSE(WatchTestAccess::WatcherRunning(s));

  ASSERT_TRUE(s.StartListening(0));
  WatchTestAccess::UpdateWindowWatcher(s);
  EXPECT_TRUE(WatchTestAccess::WatcherRunning(s));
  // The report comes from the watcher's own task, so the test polls for it, up to 500 times 2 ms.
  for (int i = 0; i < 500 && reported.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(reported.load(), 1);
  auto want = protocol::EncodeActiveWindow("Canvas", "krita", "5.2", kServerOS);
  EXPECT_EQ(a->Sent(), std::vector<base::Bytes>{want});
  EXPECT_TRUE(b->Sent().empty()) << "b has application capture off";

  // b turns capture on: it gets the known window at once.
  WatchTestAccess::ModeSwitch(s, b, "b", 3);
  EXPECT_EQ(b->Sent(), std::vector<base::Bytes>{want});

  WatchTestAccess::ModeSwitch(s, a, "a", 0);
  // The watcher must outlive the first device's leaving, because b still wants reports.
  EXPECT_TRUE(WatchTestAccess::WatcherRunning(s));
  WatchTestAccess::ModeSwitch(s, b, "b", 0);
  EXPECT_FALSE(WatchTestAccess::WatcherRunning(s));
  EXPECT_EQ(s.lastWindow(), window::Info{});
  s.StopListening();
  // One call over the whole test shows that b joining and a leaving did not restart the watch.
  EXPECT_EQ(windows->watches.load(), 1);
}

// Devices entering and leaving pencil mode at once, each on its own task:
// whatever order their decisions take, the watcher runs afterwards exactly
// when some device wants reports.
TEST(WindowWatcher, ConcurrentChangesLeaveItRunningExactlyWhenWanted) {
  config::testing::TempDir dir;
  auto cfg = config::Load({config::WithPath(dir / "server.json")});
  ASSERT_TRUE(cfg);
  auto windows = std::make_shared<fakeWindows>();
  auto made = Server::New(**cfg, nullptr, nullptr, windows, {});
  ASSERT_TRUE(made);
  auto& s = **made;
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  s.tracker().Bind("a", a, a);
  s.tracker().Bind("b", b, b);
  ASSERT_TRUE(s.StartListening(0));
  base::log::Capture quiet;
  for (int round = 0; round < 300; round++) {
    std::atomic<int> ready{0};
    auto switcher = [&](const std::shared_ptr<RecordingWriter>& w, const char* id, uint8_t mode) {
      // The parameters are copied because they end when `switcher` returns, before the thread may
      // have read them; `ready` is shared by reference and outlives both joins.
      return std::thread([&, w, id, mode] {
        ready++;
        while (ready.load() < 2) std::this_thread::yield();
        WatchTestAccess::ModeSwitch(s, w, id, mode);
      });
    };
    // The modes repeat every six rounds: both on, both off, a, b, a, both off. From round 2 to 3,
    // a leaves while b enters, so a stop and a start compete.
    std::thread ta = switcher(a, "a", round % 2 == 0 ? 3 : 0);
    std::thread tb = switcher(b, "b", round % 3 == 0 ? 3 : 0);
    ta.join();
    tb.join();
    bool wanted = false;
    // Both threads are joined by now, so the registry holds the final modes and gives the expected
    // answer whichever switch came first.
    for (const auto& d : s.Devices()) wanted = wanted || d.AppCapture;
    ASSERT_EQ(WatchTestAccess::WatcherRunning(s), wanted) << "round " << round;
  }
  s.StopListening();
  EXPECT_FALSE(WatchTestAccess::WatcherRunning(s));
}

}  // namespace
}  // namespace kavrin::server
