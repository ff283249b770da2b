// The hub's duties apart from capture: the notices and their once-guards, the
// event handlers that feed the windows, the start-window gate, the firewall
// question, the log-on entry, the settings toggles and the theme mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/exepath.h"
#include "base/log.h"
#include "base/net.h"
#include "server/cmd/zemblar-server/app.h"
#include "server/cmd/zemblar-server/hub_testing.h"
#include "server/internal/config/testing.h"
#include "server/internal/elevation/elevation.h"

namespace kavrin {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Journal;
using ::testing::Not;

// These tests run a real App against settings kept in a temporary folder, with the services around
// it replaced by fakes. Most fakes write what the App asks of them into one shared journal, and a
// test calls an App method or an event callback, then compares the journal, the captured log
// records and the stored settings with what it expects. A test changes the slots of hub and
// capture first and calls make() afterwards. A test that needs a second App in the fixture drops
// the first one before building it, while the settings and the journal carry on from one App to
// the next.
class HubTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp with a fatal failure, and googletest then skips the test body,
  // so no test runs with a null cfg.
  void SetUp() override {
    auto c = config::Load({config::WithPath(dir / "server.json")});
    ASSERT_TRUE(c) << c.error().message();
    cfg = std::move(*c);
    testing::fillHub(hub, journal);
    // Must come after fillHub(), which fills the same slot. This detector gets no journal, so its
    // closing leaves no entry in tests that compare the whole journal, and the raw pointer lets a
    // test change the desktop's scheme later. initialScheme is read when the detector is made, not
    // here, so a test can still set it in its body.
    hub.newDetector = [this]() -> std::unique_ptr<SchemeDetector> {
      auto d = std::make_unique<testing::FakeDetector>(nullptr, initialScheme);
      detector = d.get();
      return d;
    };
    capture.clock = &clock;
    capture.warmScreen = []() -> base::Result<bool> { return false; };
  }
  // The new App is built before the assignment destroys the old one, so two would overlap for a
  // moment. Tests that build a second one therefore call app.reset() first.
  App& make() {
    app = std::make_unique<App>(*cfg, capture, hub);
    return *app;
  }
  // Matches the prefix at position 0 only, so "appnotice:..." and "firewall:notice:..." entries
  // are not counted as notices.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& e : journal.events()) {
      if (e.rfind("notice:", 0) == 0) out.push_back(e);
    }
    return out;
  }
  // Uses EXPECT because an ASSERT may only stand in a function that returns void. A failed add
  // still fails the test, but the device is returned all the same.
  config::Device addDevice(const std::string& id, const std::string& name) {
    config::Device d;
    d.DeviceID = id;
    d.Name = name;
    EXPECT_TRUE(cfg->AddDevice(d));
    return d;
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the settings
  // manager that stores its file there.
  config::testing::TempDir dir;
  base::FakeClock clock;
  std::unique_ptr<config::Manager> cfg;
  Journal journal;
  HubEnv hub;
  CaptureEnv capture;
  Scheme initialScheme = SchemeLight;
  // Not owned. It stays null until the App asks for a detector, and points to a dead object once
  // that detector has been destroyed.
  testing::FakeDetector* detector = nullptr;
  // Declared last so that it is destroyed first, while the settings, the journal and both
  // environments it was built from still exist.
  std::unique_ptr<App> app;
};

// ---- Notices ----

TEST_F(HubTest, PenNoticeComesOnceAndOnlyWhenThePenIsNotATablet) {
  App& a = make();
  auto pen = std::make_shared<input::FakeFullBackend>();
  // The test keeps its own pointer to the backend the App uses, so changing pen->pen below changes
  // what the App sees on its next pen event.
  a.backend = pen;
  base::log::Capture logs;
  // Pen input that goes out as a tablet must not use up the once-guard, otherwise the notice
  // expected further down would not come.
  a.onPenInput(1, 0, 0, 0, 0, 0, 0);
  EXPECT_TRUE(notices().empty()) << "a tablet needs no notice";

  pen->pen = input::PenNone;
  // Several connections at once: still one notice.
  std::vector<std::thread> ts;
  // The four threads race for the same guard. If checking and setting it were two separate steps,
  // two threads could both pass and the exact list below would hold more than one notice.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { a.onPenInput(1, 0, 0, 0, 0, 0, 0); });
  for (auto& t : ts) t.join();
  // A different kind of shortfall after the first notice brings no second one: the guard covers
  // the pen as a whole, not each support level.
  pen->pen = input::PenPointer;
  a.onPenInput(1, 0, 0, 0, 0, 0, 0);

  NoticeText none = penSupportNotice(input::PenNone);
  // ElementsAre demands exactly this one entry, so it checks the count as well as the text. The
  // text comes from the function under test, which is why the summary is compared with a literal
  // as well.
  EXPECT_THAT(notices(), ElementsAre("notice:" + none.summary + ":" + none.body));
  EXPECT_EQ(none.summary, "kavrin cannot send pen input on this computer");
  auto rec = logs.Find("pen input is not going out as a tablet; telling the user once");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, base::log::Level::kError);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "support"), "none");
}

// The texts differ by platform. On Windows the notice speaks of the driver, elsewhere it gives a
// command to paste, so the quoting of that command is checked in the second branch only.
TEST_F(HubTest, PenNoticeTextsNameThePlatformsRemedy) {
  NoticeText pointer = penSupportNotice(input::PenPointer);
  EXPECT_EQ(pointer.summary, "kavrin is not sending your pen as a tablet");
#ifdef _WIN32
  EXPECT_THAT(pointer.body, ::testing::HasSubstr("The pen tablet driver is missing"));
#else
  // Only a pen that goes out as a plain pointer is told about, never one of
  // the tablets kavrin makes.
  EXPECT_THAT(pointer.body,
              ::testing::HasSubstr("drawing programs see a mouse instead of a pen and get no pressure"));
  // The one command that gives the access, with no driver folder: this
  // very executable.
  auto exe = base::LaunchPath();
  // Stops here when the executable's path cannot be found, because the loop below reads the path
  // from the result.
  ASSERT_TRUE(exe);
  for (const auto& t : {pointer, penSupportNotice(input::PenNone)}) {
    EXPECT_THAT(t.body, ::testing::HasSubstr("/dev/uinput and /dev/uhid"));
    // The blank lines on both sides are part of the expectation: the command stands alone in the
    // notice and can be copied without the words around it.
    EXPECT_THAT(t.body, ::testing::HasSubstr("\n\n" + penAccessCommand(exe->string()) +
                                             "\n\nThen start kavrin again."));
  }
  // Pasted into a shell, it runs that executable whatever its path.
  EXPECT_EQ(penAccessCommand("/opt/kavrin/zemblar-server"),
            "/opt/kavrin/zemblar-server --provision --vmulti");
  // A space would split the path into two shell words, so the whole path is put in single quotes.
  // The plain path above needs none and stays bare.
  EXPECT_EQ(penAccessCommand("/home/ann/My Apps/zemblar-server"),
            "'/home/ann/My Apps/zemblar-server' --provision --vmulti");
  // Nothing can be escaped inside single quotes, so the quote is closed, an escaped apostrophe is
  // added and the quote is opened again. /tmp/ann's becomes '/tmp/ann'\''s in the shell.
  EXPECT_EQ(penAccessCommand("/tmp/ann's/zemblar-server"),
            "'/tmp/ann'\\''s/zemblar-server' --provision --vmulti");
#endif
}

TEST_F(HubTest, TextNoticeComesOnceAndNeverShowsTheText) {
  App& a = make();
  auto ev = a.eventCallbacks();
  base::log::Capture logs;
  // Two failures with different text and different errors. The notice and the log record must both
  // come from the first, which the error attribute checked below shows by its U+1F642.
  ev.OnTextFailed("secret 🙂", base::Error("input/x11: no keysym for U+1F642"));
  ev.OnTextFailed("again 🙃", base::Error("input/x11: no keysym for U+1F643"));
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(
      n[0],
      "notice:kavrin could not type that:Some characters, such as emoji, cannot be typed on this desktop. "
      "Everything your keyboard layout can produce works normally.");
  auto rec = logs.Find("text could not be typed; telling the user once");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "error"), "input/x11: no keysym for U+1F642");
  // What a person types can be private, so the word from the first text is looked for in the
  // attributes of every captured record, whatever its message.
  for (const auto& r : logs.Records()) {
    for (const auto& at : r.attrs) EXPECT_EQ(at.value.find("secret"), std::string::npos);
  }
}

TEST_F(HubTest, BlockedInputIsToldOncePerProgram) {
  App& a = make();
  auto ev = a.eventCallbacks();
  // Five events with three distinct names: "Task Manager", "Setup" and the empty name. The repeats
  // of "Task Manager" and of the empty name add nothing, which gives the three notices below in
  // order of first appearance.
  for (const char* p : {"Task Manager", "Setup", "Task Manager", "", ""}) ev.OnInputBlocked(p);
  auto n = notices();
  ASSERT_EQ(n.size(), 3u);
  const std::string title = "notice:kavrin cannot move the pointer right now:";
  EXPECT_EQ(
      n[0],
      title +
          "Windows is blocking it because Task Manager runs with administrator rights. Close it, or "
          "run the kavrin installer again to put back the pen tablet driver, which sends the mouse in a "
          "way Windows does not block.");
  EXPECT_THAT(n[1], ::testing::HasSubstr("because Setup runs"));
  // The empty name means the program could not be named. It counts as a program of its own for the
  // once-guard and gets a sentence that does without a name.
  EXPECT_EQ(n[2],
            title +
                "A program running with administrator rights has focus, and Windows will not let kavrin send "
                "the mouse to it. Close it, or run the kavrin installer again to put back the pen tablet "
                "driver, which sends the mouse in a way Windows does not block.");
}

// Krita's settings found blocked: told once per application identity, and
// never again once the user asked not to be told.
TEST_F(HubTest, DrawingApplicationNoticeOncePerApplication) {
  // Without a settings path for Krita there is nothing for the check to open, so the test is
  // skipped rather than failed.
  if (!appcheck::kritarcPath()) GTEST_SKIP() << "no settings folder for Krita here";
  // Returns the same blocked setting whatever path is asked for, so the outcome does not depend on
  // whether Krita is installed on the machine running the test.
  hub.appSettingsOpener = [](const std::string&) -> base::Result<std::unique_ptr<std::istream>> {
    return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>("useWin8PointerInput=false\n"));
  };
  App& a = make();
  // Krita's check also where this platform does not make it (Linux), with
  // the hub's suppression hook.
  auto suppressed = a.appNotices.checker->Suppressed;
  // The hook is copied out before this line because the assignment destroys the checker that held
  // it. Without putting it back, the new checker would not ask the stored settings which
  // applications the user has silenced.
  a.appNotices.checker = std::make_unique<appcheck::Checker>(
      hub.appSettingsOpener, std::vector<appcheck::Check>{appcheck::KritaCheck()});
  a.appNotices.checker->Suppressed = suppressed;
  base::log::Capture logs;
  a.onActiveWindow({.Title = "Krita", .AppID = "krita", .PID = 10});
  a.onActiveWindow({.Title = "Krita", .AppID = "krita", .PID = 11});  // a second process, same application
  // The same program under another identity: the spelling of AppID decides, not the title or the
  // process. Three windows with two identities therefore give two notices.
  a.onActiveWindow({.Title = "Krita", .AppID = "KRITA.exe", .PID = 12});
  // waitFor rather than has, so the entry may also come from another thread a little later than
  // the call above returns.
  ASSERT_TRUE(journal.waitFor("appnotice:KRITA.exe"));
  auto n = notices();
  ASSERT_EQ(n.size(), 2u);
  auto f = a.appNotices.finding();
  ASSERT_TRUE(f);
  EXPECT_EQ(n[0], "notice:" + f->App + " cannot see your kavrin pen:" + f->Remedy +
                      " Open kavrin to see how to change it.");
  EXPECT_TRUE(
      logs.Has(base::log::Level::kWarn, "appcheck: this application cannot receive the pen as a tablet"));
  // Dismissing clears the finding that is on show. It is a separate thing from the lasting request
  // not to be told, which is stored in the settings just below.
  a.appNotices.dismiss();
  EXPECT_FALSE(a.appNotices.finding());

  ASSERT_TRUE(cfg->SuppressAppNotice("krita"));
  a.onActiveWindow({.Title = "Krita", .AppID = "krita", .PID = 13});
  EXPECT_EQ(notices().size(), 2u);
}

// ---- Handlers that feed the windows ----

TEST_F(HubTest, GamepadEventsRegisterTheControllerByItsStoredName) {
  addDevice("dev-a", "Tablet");
  App& a = make();
  auto ev = a.eventCallbacks();
  // The negative value checks that the sign survives the way from the callback to the window's
  // event: -300 must arrive as -300.
  ev.OnGamepadAxis("dev-a", 2, -300);
  ev.OnGamepadButton("gone", 5, true);  // not paired any more: its identity is its name
  ev.OnKeyEvent(30, true);
  // Each controller has to be registered before its first axis or button entry, and the redraw
  // comes after the event it shows. InOrder allows other entries in between, so only the relative
  // order counts.
  EXPECT_TRUE(testing::InOrder(
      journal.events(),
      {"controller:dev-a:Tablet", "axis:dev-a:2:-300", "refresh:testing", "controller:gone:gone",
       "button:gone:5:true", "refresh:testing", "key:30:true", "refresh:testing"}));
}

TEST_F(HubTest, LastSeenAfterADisconnectIsRFC3339InWholeSeconds) {
  addDevice("dev-a", "Tablet");
  App& a = make();
  // The hub's save is the disconnect's only one: the server leaves it to it.
  EXPECT_TRUE(a.eventCallbacks().DisconnectRecordsLastSeen);
  // Called directly, without a server, so the time checked below can only have been saved by the
  // hub itself.
  a.onDeviceDisconnected("dev-a");
  auto d = cfg->GetDevice("dev-a");
  ASSERT_TRUE(d);
  static const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  // regex_match has to cover the whole string, so a fraction fails: 10:20:30Z or 10:20:30+02:00
  // passes at the end, 10:20:30.5Z does not.
  EXPECT_TRUE(std::regex_match(d->LastSeen, rfc3339)) << d->LastSeen;
  EXPECT_THAT(journal.events(), Contains("refresh:config"));
}

TEST_F(HubTest, LatencyUpdatesRedrawTheMainWindow) {
  App& a = make();
  a.eventCallbacks().OnLatencyUpdate("dev-a", 1500);
  // The whole journal is compared, so one update must cause exactly one redraw and touch no other
  // window.
  EXPECT_THAT(journal.events(), ElementsAre("refresh:config"));
}

// The device's row shows its input mode: a switch redraws the main window,
// into pencil mode and out of it.
TEST_F(HubTest, ModeSwitchesRedrawTheMainWindow) {
  // Entering pencil mode may want the screen. A backend that refuses keeps the test off the real
  // desktop, and shows that the row is redrawn even when no picture can be had.
  capture.newScreenBackend = [](const screen::Options&) -> base::Result<std::shared_ptr<screen::Backend>> {
    return base::Fail("no desktop here");
  };
  App& a = make();
  auto redraws = [&] { return std::ranges::count(journal.events(), std::string("refresh:config")); };
  for (uint8_t mode : {3, 0}) {
    SCOPED_TRACE(int(mode));
    // The journal keeps growing over both rounds, so each round compares with its own starting
    // count instead of a fixed number.
    const auto before = redraws();
    a.eventCallbacks().OnModeSwitch("dev-a", mode);
    // Work started by the mode switch can still be running when the callback returns. Counting
    // before it has settled would make the result depend on timing.
    a.capture.waitIdle();
    EXPECT_GT(redraws(), before);
  }
}

TEST_F(HubTest, EveryCallbackButPanZoomIsSupplied) {
  auto ev = make().eventCallbacks();
  EXPECT_TRUE(ev.OnDeviceConnected && ev.OnDeviceDisconnected && ev.OnLatencyUpdate && ev.OnModeSwitch &&
              ev.OnPenInput && ev.OnKeyEvent && ev.OnGamepadAxis && ev.OnGamepadButton && ev.OnActiveWindow &&
              ev.OnInputBlocked && ev.OnTextFailed);
  // An unset std::function converts to false. A new callback added to the hub belongs in the list
  // above, while this one has to stay empty.
  EXPECT_FALSE(ev.OnPanZoom);
}

// ---- Listening ----

// The power button: off withdraws the advertisement and stops listening; on
// again makes a new advertisement; a port that cannot be opened shows no
// dialog and leaves the server off.
TEST_F(HubTest, TheServerTurnsOffAndOnWithANewAdvertisementEachTime) {
  App& a = make();
  // The three null arguments leave out parts of the server this test does not use. The callbacks
  // are those of the App, so the server and the App are joined as far as listening needs.
  auto srv = server::Server::New(*cfg, nullptr, nullptr, nullptr, a.eventCallbacks());
  ASSERT_TRUE(srv) << srv.error().message();
  a.srv = std::move(*srv);
  // Port 0 lets the system choose a free port, so tests running side by side do not fight over a
  // fixed one.
  a.startListening(0);
  ASSERT_TRUE(a.serverRunning());
  a.toggleServer();
  EXPECT_FALSE(a.serverRunning());
  // This socket holds its port until the end of the test, which is what makes the last start below
  // fail.
  auto busy = base::UDPConn::Listen(0);
  ASSERT_TRUE(busy);
  EXPECT_TRUE(
      testing::InOrder(journal.events(), {"disc:new", "disc:advertise", "disc:stop", "refresh:config"}));
  a.startListening(0);
  EXPECT_TRUE(a.serverRunning());
  int made = 0;
  // The comparison adds 1 or 0. Two starts must give two "disc:new" entries, because a withdrawn
  // advertisement is not used again.
  for (const auto& e : journal.events()) made += e == "disc:new";
  EXPECT_EQ(made, 2);
  // Puts the server back to off, so the start on the busy port begins from the same state as a
  // press of the button.
  a.stopListening();

  a.startListening((*busy)->LocalAddr().port());
  EXPECT_FALSE(a.serverRunning());
  // Searches the journal of the whole test, so the ordinary starts and stops must not have opened
  // a dialog either. A "dialog:" prefix does not match the "dialog-look:" entry that goes with it.
  for (const auto& e : journal.events()) EXPECT_EQ(e.rfind("dialog:", 0), std::string::npos) << e;
}

// A press of the power button that comes while the server is still starting
// (here: publishing the advertisement) takes effect once that start has
// ended: the advertisement is withdrawn and freed after it was published,
// never in the middle of it, and the server ends off.
TEST_F(HubTest, APressWhileTheServerStartsTakesEffectOnceTheStartHasEnded) {
  // Holds its Advertise() open until the test lets it go, and reports when it was entered, so the
  // test can place the second press exactly in the middle of publishing instead of guessing with
  // sleeps.
  class slowDisc final : public Advertisement {
   public:
    slowDisc(Journal& j, std::shared_ptr<std::promise<void>> entered, std::shared_future<void> open)
        : j_(j), entered_(std::move(entered)), open_(std::move(open)) {}
    // Marks the moment of freeing. The final order check needs it to show that the object lived
    // until its Advertise() had returned to the point of "disc:advertised".
    ~slowDisc() override { j_.add("disc:gone"); }
    base::Result<void> Advertise(const std::string&, int) override {
      // Nothing of this object is read after the wait: a stop that came
      // meanwhile may have freed it.
      Journal& j = j_;
      std::shared_future<void> open = open_;
      j.add("disc:advertise");
      // A promise can be fulfilled once and throws the second time, so this fake is good for a
      // single Advertise(). The test starts the server once.
      entered_->set_value();
      open.wait();
      j.add("disc:advertised");
      return base::Ok();
    }
    base::Result<void> Stop() override {
      j_.add("disc:stop");
      return base::Ok();
    }

   private:
    Journal& j_;
    std::shared_ptr<std::promise<void>> entered_;
    std::shared_future<void> open_;
  };
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> advertising = entered->get_future();
  std::promise<void> release;
  // Shared so that the fake can hold a copy and wait on it. A plain future could be moved into one
  // place only.
  std::shared_future<void> open = release.get_future().share();
  hub.newDisc = [&]() -> std::unique_ptr<Advertisement> {
    return std::make_unique<slowDisc>(journal, entered, open);
  };
  App& a = make();
  auto srv = server::Server::New(*cfg, nullptr, nullptr, nullptr, a.eventCallbacks());
  ASSERT_TRUE(srv) << srv.error().message();
  a.srv = std::move(*srv);

  // The async policy forces a thread of its own. A deferred task would not begin until get(), and
  // the wait on the next line would then last for good.
  auto on = std::async(std::launch::async, [&] { a.startListening(0); });
  advertising.wait();
  // Begun only after Advertise() is known to be running, so this press certainly falls within the
  // start.
  auto off = std::async(std::launch::async, [&] { a.toggleServer(); });
  // The second press has not ended while the first still publishes. The
  // wait only gives a second press that does not wait the time to show it.
  EXPECT_EQ(off.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Must come before the two get() calls: the start cannot end until it is released, and the press
  // cannot end until the start has.
  release.set_value();
  on.get();
  off.get();

  EXPECT_FALSE(a.serverRunning());
  // "disc:stop" after "disc:advertised" shows that the withdrawal waited, and "disc:gone" at the
  // end that the object was freed after both.
  EXPECT_TRUE(
      testing::InOrder(journal.events(), {"disc:advertise", "disc:advertised", "disc:stop", "disc:gone"}));
}

// ---- Start-window gate and firewall ----

TEST(StartWindowGateTest, QueuedWorkRunsInOrderAtTheReleaseThenAtOnce) {
  startWindowGate g;
  std::vector<int> ran;
  g.after([&] { ran.push_back(1); });
  g.after([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  g.release();
  // A second release must not run the queue again; the exact list below would otherwise read 1, 2,
  // 1, 2.
  g.release();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // Once released, the gate runs work inside after() itself, so the result can be checked on the
  // next line without waiting.
  g.after([&] { ran.push_back(3); });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(FirewallAskKeyTest, NamesTheNeedAndPort) {
  EXPECT_EQ(firewallAskKey(NeedCreate, 4444), "create:4444");
  EXPECT_EQ(firewallAskKey(NeedReplace, 5000), "replace:5000");
  // A need outside the known values does not fail: it falls back to the word "nothing", with the
  // port still in the key.
  EXPECT_EQ(firewallAskKey(7, 1), "nothing:1");
}

TEST_F(HubTest, FirewallQuestionWaitsForTheStartWindowAndIsAskedOncePerSituation) {
  hub.ensureFirewallRules = [](int) -> base::Result<int> { return NeedCreate; };
  std::function<void()> firstFrame;
  // Replaces the stock window, which reports its first frame at once, by one that hands the
  // callback to the test. The test can then look at the time between opening and first frame.
  hub.openConfigWindow = [&](std::function<void()> f) { firstFrame = std::move(f); };
  App& a = make();
  a.checkFirewall(4444);
  // The state is set by the check itself, while the question is still held back by the gate, so a
  // window can show the need before anyone has been asked.
  EXPECT_EQ(a.fwState.get(), (std::pair<int, int>{NeedCreate, 4444}));
  a.openStartWindow(true);
  EXPECT_FALSE(journal.has("firewall:notice")) << "not before the window's first frame";
  firstFrame();
  // The entry holds the need as a number and then the port; the 1 is what NeedCreate prints as.
  ASSERT_TRUE(journal.waitFor("firewall:notice:1:4444"));

  // Already answered for this situation: no second question.
  ASSERT_TRUE(cfg->SetFirewallAskedFor("create:4444"));
  base::log::Capture logs;
  a.checkFirewall(4444);
  EXPECT_TRUE(
      logs.Has(base::log::Level::kInfo, "firewall: already asked about this, leaving it to Settings"));
  auto warn = logs.Find("firewall: no rule lets a device on the network reach this server");
  // The warning belongs to the check and not to the question, so it is logged although the
  // question is left out.
  ASSERT_TRUE(warn);
  EXPECT_EQ(base::log::Capture::AttrOf(*warn, "need"), "create");
}

TEST_F(HubTest, GrantingTheFirewallClearsTheAnswerOrChecksAgain) {
  ASSERT_TRUE(cfg->SetFirewallAskedFor("create:4444"));
  App& a = make();
  // With the stock fakes the grant succeeds. The stored answer is then cleared, so that the
  // question can be asked again if the rules disappear later.
  a.grantFirewall(4444);
  EXPECT_EQ(cfg->Get().FirewallAskedFor, "");
  EXPECT_EQ(a.fwState.get(), (std::pair<int, int>{NeedNothing, 4444}));
  EXPECT_THAT(journal.events(), Contains("refresh:settings"));

  app.reset();
  hub.grantFirewall = [](int) -> base::Result<void> { return base::Fail("elevation: refused"); };
  // After a failed grant the state is taken from a new check, not assumed. This slot returns
  // NeedReplace, which is what fwState must show below.
  hub.ensureFirewallRules = [](int) -> base::Result<int> { return NeedReplace; };
  ASSERT_TRUE(cfg->SetFirewallAskedFor("replace:4444"));
  App& b = make();
  base::log::Capture logs;
  b.grantFirewall(4444);
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "firewall: rules were not written"));
  EXPECT_EQ(b.fwState.get(), (std::pair<int, int>{NeedReplace, 4444}));
  // Nothing has changed for the person, so the earlier answer stands and the question is not
  // repeated at the next start.
  EXPECT_EQ(cfg->Get().FirewallAskedFor, "replace:4444");
}

// A check that cannot read the rules leaves the state "cannot tell", not
// "allowed", and asks nothing at start: Settings offers to look.
TEST_F(HubTest, FirewallThatCannotBeReadIsCannotTell) {
  hub.ensureFirewallRules = [](int) -> base::Result<int> {
    return base::Fail("cannot tell whether the firewall lets devices in: read /etc/ufw/user.rules: denied");
  };
  std::function<void()> firstFrame;
  hub.openConfigWindow = [&](std::function<void()> f) { firstFrame = std::move(f); };
  App& a = make();
  base::log::Capture logs;
  a.checkFirewall(4444);
  EXPECT_EQ(a.fwState.get(), (std::pair<int, int>{NeedUnknown, 4444}));
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn, "firewall: could not check the rules"));
  a.openStartWindow(true);
  // Opens the gate, so the absence checked next means that no question was queued, not that one is
  // still waiting.
  firstFrame();
  EXPECT_FALSE(journal.has("firewall:notice"));
}

// A grant that did not work is told to the person with its reason, and the
// state stays what the check finds afterwards ("cannot tell" when it still
// cannot read the rules), never "allowed".
TEST_F(HubTest, AFailedGrantIsToldWithItsReason) {
  // reason is the short text kept with the firewall state, body is how the notice to the person
  // begins. The two are worded differently for the same error.
  struct tc {
    const char* name;
    base::Error err;
    const char* reason;
    const char* body;
  };
  // The first two cases are told apart by the error's code. The last two carry no code and differ
  // in their message only, "timed out" against the child's own report.
  const tc cases[] = {
      {"dismissed", base::Error("elevated process exited with code 126").WithCode(elevation::errCancelled),
       "the administrator prompt was dismissed", "The administrator prompt was dismissed"},
      {"not authorised",
       base::Error("elevated process exited with code 127").WithCode(elevation::errNotAuthorised),
       "not authorised to change the firewall", "Your account may not change the firewall"},
      {"timed out", base::Error("elevated process timed out"), "the change did not finish in time",
       "Changing the firewall did not finish in time"},
      {"tool failed", base::Error("child failed: kavrin Server: exit status 1: ERROR: problem running\nmore"),
       "the firewall tool failed",
       "The firewall tool failed: child failed: kavrin Server: exit status 1: ERROR: problem running"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    app.reset();
    // The journal is shared by the four cases, so the search starts at this index. A notice from
    // an earlier case cannot count for a later one.
    const size_t before = journal.events().size();
    hub.grantFirewall = [&c](int) -> base::Result<void> { return base::Fail(c.err); };
    hub.ensureFirewallRules = [](int) -> base::Result<int> { return base::Fail("cannot tell"); };
    App& a = make();
    a.grantFirewall(4444);
    EXPECT_EQ(a.fwState.get(), (std::pair<int, int>{NeedUnknown, 4444}));
    EXPECT_EQ(a.fwState.failure(), c.reason);
    bool told = false;
    const std::vector<std::string> events = journal.events();
    // Compares the beginning of each entry, so the notice may go on after the expected body with
    // further advice.
    for (size_t i = before; i < events.size(); ++i)
      told = told || events[i].rfind(std::string("notice:The firewall was not changed:") + c.body, 0) == 0;
    EXPECT_TRUE(told) << ::testing::PrintToString(events);
  }
  // A grant that works clears the reason.
  app.reset();
  hub.grantFirewall = [](int) -> base::Result<void> { return base::Ok(); };
  App& ok = make();
  // Plants a reason as a failed grant would leave it, so the empty reason below is the work of the
  // successful grant and not merely the starting value.
  ok.fwState.set(NeedUnknown, 4444, "the administrator prompt was dismissed");
  ok.grantFirewall(4444);
  EXPECT_EQ(ok.fwState.get(), (std::pair<int, int>{NeedNothing, 4444}));
  EXPECT_EQ(ok.fwState.failure(), "");
}

// ---- Log-on entry ----

TEST_F(HubTest, AutoStartIsBroughtInLineWithTheSetting) {
  // want is the setting, enabled says whether an entry exists, current whether it points to this
  // executable. For example true, true, false is an entry for another executable: it is rewritten
  // with the same Enable call that creates one.
  struct Case {
    const char* name;
    bool want, enabled, current;
    const char* log;  // nullptr: nothing logged
    const char* call;
  } cases[] = {
      {"wanted and current", true, true, true, nullptr, nullptr},
      {"wanted, other executable", true, true, false,
       "autostart: rewriting entry (recorded path is not this executable)", "autostart:Enable"},
      {"wanted, missing", true, false, false, "autostart: re-enabling (entry was missing)",
       "autostart:Enable"},
      {"unwanted but there", false, true, true, "autostart: removing (config says off)", "autostart:Disable"},
      {"unwanted and absent", false, false, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A journal for each case, so a call made for one row is not found again while checking the
    // next.
    Journal j;
    auto as = std::make_shared<testing::FakeAutoStart>(j);
    as->enabled = c.enabled;
    as->current = c.current;
    hub.autostart = as;
    app.reset();
    App& a = make();
    base::log::Capture logs;
    a.reconcileAutoStart(c.want);
    if (c.log) {
      EXPECT_TRUE(logs.Has(base::log::Level::kInfo, c.log));
    }
    // Both sides are truth values: a row without an expected call demands that neither Enable nor
    // Disable was made, although the queries may have been.
    EXPECT_EQ(j.has("autostart:Enable") || j.has("autostart:Disable"), c.call != nullptr);
    if (c.call) {
      EXPECT_TRUE(j.has(c.call));
    }
  }
}

// ---- Settings toggles ----

TEST_F(HubTest, AutoStartToggleKeepsTheSettingWhenTheEntryCannotBeWritten) {
  auto as = std::make_shared<testing::FakeAutoStart>(journal);
  hub.autostart = as;
  App& a = make();
  a.toggleAutoStart();
  EXPECT_TRUE(cfg->Get().AutoStart);
  EXPECT_TRUE(as->enabled);

  // From here on the fake reports an error and leaves its flags alone. The second toggle wants to
  // go from on to off, so it is the removal that fails.
  as->fail = true;
  base::log::Capture logs;
  a.toggleAutoStart();
  // The setting follows the entry: had it been saved as off, the program would still start at
  // log-on while Settings claimed otherwise.
  EXPECT_TRUE(cfg->Get().AutoStart) << "the old value stays";
  auto rec = logs.Find("autostart toggle failed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "enabled"), "false");
}

TEST_F(HubTest, MaxConnectionsAndUpdateSwitches) {
  App& a = make();
  base::log::Capture logs;
  // Setting the value it already has must not count as a change, hence no log record.
  a.setMaxConnections(cfg->Get().MaxConnections);
  EXPECT_FALSE(logs.Has("max connections changed"));
  a.setMaxConnections(0);
  EXPECT_EQ(cfg->Get().MaxConnections, 1);
  // The stored limit is raised to 1, so that at least one device can connect, while the log keeps
  // the number that was asked for.
  EXPECT_EQ(base::log::Capture::AttrOf(*logs.Find("max connections changed"), "value"), "0");

  // The setting is optional, and an unset one counts as on. The first toggle therefore has to
  // store false.
  EXPECT_TRUE(cfg->Get().UpdateCheck.value_or(true));
  a.toggleUpdateCheck();
  // Compares an optional with a value, so it holds only when false was really stored; an unset
  // setting would fail here.
  EXPECT_EQ(cfg->Get().UpdateCheck, false);
  a.toggleUpdateAutoApply();
  EXPECT_TRUE(cfg->Get().UpdateAutoApply);
  a.toggleUpdateAutoApply();
  EXPECT_FALSE(cfg->Get().UpdateAutoApply);
}

// The main window's update bar follows "Check for Updates": switching it
// off hides the bar at once, switching it on shows it again.
TEST_F(HubTest, UpdateCheckSwitchRedrawsTheUpdateBar) {
  ASSERT_TRUE(cfg->SetLatestVersion("2.0.0"));
  App& a = make();
  // Running 1.0.0 with 2.0.0 stored as the latest gives the bar something to show. The hook on the
  // next line stands in for the question whether an update is on offer.
  a.updates.setRunning("1.0.0");
  a.updates.offered = [] { return true; };
  ASSERT_FALSE(a.updates.updateBar().HowTo.empty());

  a.toggleUpdateCheck();
  EXPECT_EQ(a.updates.updateBar(), UpdateBar{});
  // The setup above redraws nothing, so this list holds the one redraw of the toggle. The same
  // list with two entries follows the second toggle.
  EXPECT_THAT(journal.events(), ElementsAre("refresh:config"));

  a.toggleUpdateCheck();
  EXPECT_FALSE(a.updates.updateBar().HowTo.empty());
  EXPECT_THAT(journal.events(), ElementsAre("refresh:config", "refresh:config"));
}

// ---- Theme ----

TEST(ParseThemeModeTest, OnlyLightAndSystemAreNotDark) {
  // Case and surrounding white space are ignored, as " LIGHT\n" shows. Empty and unknown words
  // give dark, so a damaged setting still yields a usable theme.
  struct {
    const char* in;
    ThemeMode want;
  } cases[] = {{"light", ThemeLight}, {" LIGHT\n", ThemeLight}, {"System", ThemeSystem},
               {"dark", ThemeDark},   {"", ThemeDark},          {"sepia", ThemeDark}};
  for (const auto& c : cases) EXPECT_EQ(ParseThemeMode(c.in), c.want) << c.in;
}

TEST_F(HubTest, ThemeChoiceIsSavedAndRedrawsOnlyWhenItChanges) {
  // Written straight to the store before the App exists, so it leaves no redraw in the journal.
  ASSERT_TRUE(cfg->SetThemeMode("dark"));
  App& a = make();
  EXPECT_EQ(a.currentThemeMode(), ThemeDark);
  a.setThemeMode(ThemeDark);
  EXPECT_TRUE(journal.events().empty()) << "the same theme saves and redraws nothing";
  a.setThemeMode(ThemeLight);
  EXPECT_EQ(cfg->Get().ThemeMode, "light");
  // Exact list and order for one change of theme: first all windows are invalidated, then the main
  // window is refreshed.
  EXPECT_THAT(journal.events(), ElementsAre("refresh:all", "refresh:config"));
  EXPECT_EQ(a.effectiveThemeMode(), ThemeLight);
}

TEST_F(HubTest, SystemThemeFollowsTheDesktopOnlyInSystemMode) {
  ASSERT_TRUE(cfg->SetThemeMode("system"));
  App& a = make();
  a.watchSystemTheme();
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(a.effectiveThemeMode(), ThemeLight);
  // The fake runs the App's callback on this thread, so the new theme and both redraws can be
  // checked at once.
  detector->change(SchemeDark);
  EXPECT_EQ(a.effectiveThemeMode(), ThemeDark);
  EXPECT_THAT(journal.events(), ElementsAre("refresh:all", "refresh:config"));

  a.setThemeMode(ThemeDark);
  // Taken after setThemeMode(), whose own redraws would otherwise be mistaken for a reaction to
  // the desktop.
  auto before = journal.events().size();
  // Dark to light is a real change. The fake returns early when the scheme stays the same, and
  // this check would then prove nothing.
  detector->change(SchemeLight);
  EXPECT_EQ(journal.events().size(), before) << "a chosen dark theme ignores the desktop";
  EXPECT_EQ(a.effectiveThemeMode(), ThemeDark);
}

TEST_F(HubTest, DarkDesktopAtStartUpIsSeen) {
  // Set before the detector is made. No change is reported afterwards, so the dark scheme can only
  // be seen by reading it when the watch begins.
  initialScheme = SchemeDark;
  ASSERT_TRUE(cfg->SetThemeMode("system"));
  App& a = make();
  a.watchSystemTheme();
  EXPECT_EQ(a.effectiveThemeMode(), ThemeDark);
}

TEST_F(HubTest, ThemeThatCannotBeSavedStaysForTheRunWithANotice) {
  App& a = make();
  // The store refuses to write into a folder that is gone.
  config::testing::TempDir other;
  auto c2 = config::Load({config::WithPath(other / "sub/server.json")});
  ASSERT_TRUE(c2);
  // Loading works without a file, and the folder is removed only afterwards, so it is the later
  // save that fails and not the start.
  std::filesystem::remove_all(other.path());
  App b(**c2, capture, hub);
  base::log::Capture logs;
  b.setThemeMode(ThemeLight);
  // The choice is kept in memory although the save failed; the notice below tells the person that
  // it lasts until the restart.
  EXPECT_EQ(b.currentThemeMode(), ThemeLight);
  EXPECT_TRUE(logs.Has(base::log::Level::kError, "could not save the theme selection"));
  EXPECT_THAT(notices(),
              ElementsAre("notice:kavrin could not save the theme:The theme you picked is in use now, "
                          "but it will be forgotten when kavrin restarts."));
  (void)a;
}

// ---- The already-running message's look ----

TEST_F(HubTest, SavedThemeReadsTheStoredModeAndAsksTheDesktopForSystem) {
  struct lookCase {
    const char* stored;  // theme_mode in server.json; null: no file
    Scheme desktop;
    ThemeMode want;
    bool asksDesktop;
  };
  // A fixed theme wins over an opposite desktop scheme in the second and third rows. An unknown
  // scheme under "system" counts as light, unlike an absent setting, which is dark.
  const lookCase cases[] = {
      {nullptr, SchemeDark, ThemeDark, false},  // no file: the default, dark
      {"light", SchemeDark, ThemeLight, false},    {"dark", SchemeLight, ThemeDark, false},
      {"system", SchemeDark, ThemeDark, true},     {"system", SchemeLight, ThemeLight, true},
      {"system", SchemeUnknown, ThemeLight, true},
  };
  for (const lookCase& c : cases) {
    SCOPED_TRACE(std::string(c.stored ? c.stored : "(none)") + " " + std::to_string(int(c.desktop)));
    config::testing::TempDir folder;
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before savedTheme() reads it.
    if (c.stored) std::ofstream(folder / "server.json") << "{\"theme_mode\": \"" << c.stored << "\"}\n";
    Journal j;
    // Gives the detector this case's journal, unlike the fixture's own, so that both its creation
    // and its closing can be checked.
    auto detector = [&]() -> std::unique_ptr<SchemeDetector> {
      j.add("detector:new");
      return std::make_unique<testing::FakeDetector>(&j, c.desktop);
    };
    EXPECT_EQ(savedTheme(folder.path(), detector), c.want);
    // Equality in both directions: a stored light or dark theme must not create a detector at all.
    EXPECT_EQ(j.has("detector:new"), c.asksDesktop);
    EXPECT_EQ(j.has("detector:close"), c.asksDesktop) << "read once and closed";
  }
}

// ---- The tray icon ----

TEST_F(HubTest, NoTrayFollowsWhatTheTrayReports) {
  App& a = make();
  EXPECT_TRUE(a.noTray()) << "no icon until the tray says so";
  base::log::Capture logs;
  a.trayIcon(true);
  // The report is remembered, so trayShowsIcon() has its answer and returns without waiting for
  // the clock.
  EXPECT_FALSE(a.noTray());
  EXPECT_TRUE(a.trayShowsIcon());
  a.trayIcon(false);
  EXPECT_TRUE(a.noTray());
  EXPECT_TRUE(logs.Has("tray: no icon shows; closing the main window ends kavrin"));
  a.trayIcon(true);
  EXPECT_FALSE(a.noTray());
}

TEST_F(HubTest, WaitingForTheTraysFirstReportEndsOnTheFakeClock) {
  App& a = make();
  std::promise<bool> shows;
  std::thread waiter([&] { shows.set_value(a.trayShowsIcon()); });
  // Waits until the other thread is really waiting on the fake clock. Advancing earlier would be
  // missed by a wait that begins afterwards, and the test would hang.
  clock.BlockUntilWaiters(1);
  clock.Advance(trayAnswerWait);
  // get() blocks until the thread has its answer, so no real time has to be guessed.
  EXPECT_FALSE(shows.get_future().get()) << "a tray that never answers shows no icon";
  waiter.join();
}

}  // namespace
}  // namespace kavrin
