/*
 * Checks the application lookup, the driver and the device gesture, mostly by comparing the
 * injections a fake backend records, in order. The driver tests feed messages to one Driver and
 * compare the calls made by each. The fixture tests drive a Gesture with a fake window, a fake
 * clock and a mutex in the role of the session's lock. Time there moves through the clock's
 * Advance, which lets a test stop just before or on the 600 ms timeout.
 */
#include "server/internal/panzoom/panzoom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "server/internal/input/fake_backend.h"

namespace kavrin::panzoom {
namespace {

using namespace std::chrono_literals;
using protocol::PanZoomCmd;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Scale counts in 256ths: 512 is a factor of 2, 576 is 2.25 and 128 is one half. It is left at 0
// for begins, ends and pans, where the driver does not read it.
PanZoomCmd msg(uint8_t phase, uint8_t intent, int16_t dx = 0, int16_t dy = 0, uint16_t scale = 0,
               uint16_t ax = 0, uint16_t ay = 0) {
  PanZoomCmd c;
  c.Phase = phase;
  c.Intent = intent;
  c.DX = dx;
  c.DY = dy;
  c.Scale = scale;
  c.AnchorX = ax;
  c.AnchorY = ay;
  return c;
}

constexpr uint8_t begin = protocol::PanZoomBegin, change = protocol::PanZoomChange,
                  end = protocol::PanZoomEnd;
constexpr uint8_t pan = 0, zoom = 1;

TEST(ProfileForTest, Lookup) {
  struct tc {
    const char* appID;
    const char* wantName;  // null: no profile
  };
  // The mixed case shows that matching ignores case, and the longer identities show that a row's
  // text may occur anywhere in them. Several identities may lead to one row, as the two for Clip
  // Studio Paint do.
  const tc cases[] = {
      {"krita", "Krita"},
      {"Photoshop", "Photoshop"},
      {"CLIPStudioPaint", "Clip Studio Paint"},
      {"CELSYS_app", "Clip Studio Paint"},
      {"RealtimeBoard", "Miro"},
      {"com.pixelmator.x", "Pixelmator Pro"},
      {"MS-WHITEBOARD", "Microsoft Whiteboard"},
      {"Microsoft.WhiteBoard", "Microsoft Whiteboard"},
      {"gimp-krita", "Krita"},  // the first row wins
      {"inkscape", "Inkscape"},
      {"ArtRage 6", "ArtRage"},
      {"", nullptr},
      {"xterm", nullptr},
  };
  for (const tc& c : cases) {
    Profile p = ProfileFor(c.appID, "linux");
    if (c.wantName == nullptr) {
      // Comparing the whole profile shows that a miss leaves no field set, not just an empty name.
      EXPECT_EQ(p, Profile{}) << c.appID;
      EXPECT_FALSE(p.Supported());
    } else {
      EXPECT_EQ(p.Name, c.wantName) << c.appID;
      EXPECT_TRUE(p.Supported()) << c.appID;
    }
  }
  // A row added to or removed from the table must be counted here too.
  EXPECT_EQ(registry().size(), 17u);
}

// Only the placeholder is replaced: Space, a real key, comes through as it is. The lookups must
// work on copies, because one table serves every operating system; resolving in place would fix
// the key of the first system asked for.
TEST(ProfileForTest, PrimaryModifierResolved) {
  const Profile win = ProfileFor("photoshop", "windows");
  EXPECT_THAT(win.ZoomInChord.Modifiers, ElementsAre(keyLeftCtrl));
  EXPECT_THAT(win.ZoomOutChord.Modifiers, ElementsAre(keyLeftCtrl));
  EXPECT_THAT(win.PanModifiers, ElementsAre(keySpace));
  EXPECT_THAT(ProfileFor("krita", "linux").ZoomModifiers, ElementsAre(keyLeftCtrl));
  EXPECT_THAT(ProfileFor("krita", "darwin").ZoomModifiers, ElementsAre(keyLeftMeta));
  // The table keeps the placeholder.
  EXPECT_THAT(mappingFor("krita")->base.ZoomModifiers, ElementsAre(PrimaryMod));
  EXPECT_THAT(KritaProfile.ZoomModifiers, ElementsAre(PrimaryMod));
}

// Zoom is discrete only when there is a chord and no zoom button, so Krita's drag zoom does not
// count. A default profile has neither buttons nor chords and is therefore unsupported.
TEST(ProfileTest, Derived) {
  EXPECT_TRUE(GimpProfile.zoomIsDiscrete());
  EXPECT_FALSE(KritaProfile.zoomIsDiscrete());
  EXPECT_TRUE(ctrlZoomOnlyProfile.Supported());
  Profile none;
  EXPECT_FALSE(none.Supported());
}

// One driver over a recording backend; each step is a message and the calls it makes.
struct step {
  PanZoomCmd cmd;
  std::vector<std::string> calls;
};

// The driver is kept across the steps, so each one starts from the state the last one left.
// Clearing the recorded calls first means a step is compared with its own calls alone, and their
// order matters.
void play(Driver& d, input::FakeBackend& fake, const std::vector<step>& steps, const std::string& name) {
  for (size_t i = 0; i < steps.size(); i++) {
    fake.ClearCalls();
    auto r = d.Handle(steps[i].cmd);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(r) << name << " step " << i << ": " << r.error().message();
    EXPECT_EQ(fake.Calls(), steps[i].calls) << name << " step " << i;
  }
}

// Changes every nonzero anchor visibly, so the expected pointer positions prove that the mapper
// was used: 1000, 2000 must arrive as 500, 1000.
std::pair<uint16_t, uint16_t> halve(uint16_t x, uint16_t y) { return {uint16_t(x / 2), uint16_t(y / 2)}; }

TEST(DriverTest, Sequences) {
  // The placeholder has to be resolved first, because the driver injects modifier codes just as
  // the profile gives them.
  Profile step11 = ctrlZoomOnlyProfile.resolvePrimaryMod("linux");
  step11.ZoomStepFactor = 1.1;
  struct tc {
    const char* name;
    Profile profile;
    std::vector<step> steps;
  };
  // Photoshop's zoom shows the carry of whole steps: a scale of 2 is 1.71 steps of 1.5, so one tap
  // is made and 1.5 recorded, and 2.25 is then one step further. Krita's shows the carry of
  // pixels. A repeated scale injects nothing in either kind of zoom once less than a step or pixel
  // is left. In the pan that turns into a zoom, the old button must go up before the pointer moves
  // to the new anchor, or the move would drag the canvas.
  const std::vector<tc> cases = {
      {"pan on Photoshop",
       ProfileFor("Photoshop", "linux"),
       {
           {msg(begin, pan, 0, 0, 0, 1000, 2000),
            {"MouseMoveAbsolute(500, 1000)", "KeyPress(57, true)", "MouseButton(1, true)"}},
           {msg(change, pan, 5, -3), {"MoveMouseRaw(5, -3)"}},
           {msg(change, pan, 0, 0), {}},
           {msg(end, pan), {"MouseButton(1, false)", "KeyPress(57, false)"}},
           {msg(change, pan, 5, 5), {}},
       }},
      {"zoom on Photoshop",
       ProfileFor("Photoshop", "windows"),
       {
           {msg(begin, zoom), {}},
           {msg(change, zoom, 0, 0, 512),
            {"KeyPress(29, true)", "KeyPress(13, true)", "KeyPress(13, false)", "KeyPress(29, false)"}},
           {msg(change, zoom, 0, 0, 576),  // 2.25: one more step of 1.5
            {"KeyPress(29, true)", "KeyPress(13, true)", "KeyPress(13, false)", "KeyPress(29, false)"}},
           {msg(end, zoom), {}},
       }},
      {"zoom out by a chord without modifiers",
       ProfileFor("gimp", "linux"),
       {
           {msg(begin, zoom), {}},
           {msg(change, zoom, 0, 0, 154), {"KeyPress(12, true)", "KeyPress(12, false)"}},
           {msg(change, zoom, 0, 0, 154), {}},
       }},
      {"zoom on Krita",
       ProfileFor("krita", "linux"),
       {
           {msg(begin, zoom, 0, 0, 0, 10, 20),
            {"MouseMoveAbsolute(5, 10)", "KeyPress(29, true)", "MouseButton(4, true)"}},
           {msg(change, zoom, 0, 0, 512), {"MoveMouseRaw(0, -99)"}},
           // -0.81 carried: from 2 to 4 is -99.81 more, -100.62 in all.
           {msg(change, zoom, 0, 0, 1024), {"MoveMouseRaw(0, -100)"}},
           {msg(change, zoom, 0, 0, 1024), {}},
           {msg(end, zoom), {"MouseButton(4, false)", "KeyPress(29, false)"}},
       }},
      {"pan on Krita turning into a zoom",
       ProfileFor("krita", "linux"),
       {
           {msg(begin, pan, 0, 0, 0, 2, 2), {"MouseMoveAbsolute(1, 1)", "MouseButton(4, true)"}},
           {msg(change, zoom, 0, 0, 512, 4, 4),
            {"MouseButton(4, false)", "MouseMoveAbsolute(2, 2)", "KeyPress(29, true)", "MouseButton(4, true)",
             "MoveMouseRaw(0, -99)"}},
           {msg(end, zoom), {"MouseButton(4, false)", "KeyPress(29, false)"}},
       }},
      {"a step factor of 1.1 caps the taps at 32 per sample",
       step11,
       {
           {msg(begin, zoom), {}},
           {msg(change, zoom, 0, 0, 8192),
            [] {
              // The scale is 8192 / 256 = 32, and ln 32 / ln 1.1 is about 36.4, so 36 steps are
              // due and 32 are tapped. The modifier goes down once around all of them, not once
              // for each tap.
              std::vector<std::string> v{"KeyPress(29, true)"};
              for (int i = 0; i < 32; i++) {
                v.push_back("KeyPress(13, true)");
                v.push_back("KeyPress(13, false)");
              }
              v.push_back("KeyPress(29, false)");
              return v;
            }()},
           // 1.1^32 is about 21.1: the same scale again is 4 more steps.
           {msg(change, zoom, 0, 0, 8192),
            {"KeyPress(29, true)", "KeyPress(13, true)", "KeyPress(13, false)", "KeyPress(13, true)",
             "KeyPress(13, false)", "KeyPress(13, true)", "KeyPress(13, false)", "KeyPress(13, true)",
             "KeyPress(13, false)", "KeyPress(29, false)"}},
       }},
      {"pan on Goodnotes does nothing",
       ProfileFor("Goodnotes", "linux"),
       {
           {msg(begin, pan, 0, 0, 0, 100, 100), {}},
           {msg(change, pan, 10, 10), {}},
           {msg(change, zoom, 0, 0, 512), {}},  // the gesture stays inactive
           {msg(end, pan), {}},
       }},
      {"zoom on Goodnotes, then a pan sample",
       ProfileFor("goodnotes", "linux"),
       {
           {msg(begin, zoom), {}},
           {msg(change, zoom, 0, 0, 128),
            {"KeyPress(29, true)", "KeyPress(12, true)", "KeyPress(12, false)", "KeyPress(29, false)"}},
           // No pan button: the gesture ends, the sample still moves once.
           {msg(change, pan, 7, 8), {"MoveMouseRaw(7, 8)"}},
           {msg(change, pan, 7, 8), {}},
           {msg(end, pan), {}},
       }},
      {"unknown phases do nothing",
       ProfileFor("photoshop", "linux"),
       {
           {msg(begin, pan, 0, 0, 0, 0, 0),
            {"MouseMoveAbsolute(0, 0)", "KeyPress(57, true)", "MouseButton(1, true)"}},
           {msg(7, pan, 5, 5), {}},
           {msg(3, pan), {"MouseButton(1, false)", "KeyPress(57, false)"}},
       }},
      {"a new begin releases the engaged gesture first",
       ProfileFor("photoshop", "linux"),
       {
           {msg(begin, pan, 0, 0, 0, 0, 0),
            {"MouseMoveAbsolute(0, 0)", "KeyPress(57, true)", "MouseButton(1, true)"}},
           {msg(begin, pan, 0, 0, 0, 0, 0),
            {"MouseButton(1, false)", "KeyPress(57, false)", "MouseMoveAbsolute(0, 0)", "KeyPress(57, true)",
             "MouseButton(1, true)"}},
       }},
      {"unsupported profile", Profile{}, {{msg(begin, pan), {}}, {msg(change, pan, 1, 1), {}}}},
  };
  for (const tc& c : cases) {
    // Each case gets its own backend and driver, so no held button or applied scale reaches the
    // next one. This backend offers raw moves, which is why the cases expect MoveMouseRaw.
    auto fake = std::make_shared<input::FakeFullBackend>();
    Driver d(fake, c.profile, halve);
    play(d, *fake, c.steps, c.name);
  }
}

// This backend has no raw moves, so the driver must fall back to MoveMouse. No mapper is given
// either, and the anchor 3, 4 reaches the backend unchanged.
TEST(DriverTest, MovesWithoutRawMoverUseMoveMouse) {
  auto fake = std::make_shared<input::FakeBackend>();
  Driver d(fake, ProfileFor("krita", "linux"));
  play(d, *fake,
       {{msg(begin, pan, 0, 0, 0, 3, 4), {"MouseMoveAbsolute(3, 4)", "MouseButton(4, true)"}},
        {msg(change, pan, -2, 9), {"MoveMouse(-2, 9)"}}},
       "plain backend");
}

// Failures set with FailOn stay in force, so the end meets both of them.
TEST(DriverTest, InjectionErrorsAreJoinedAndTheGestureGoesOn) {
  auto fake = std::make_shared<input::FakeFullBackend>();
  Driver d(fake, ProfileFor("photoshop", "linux"));
  fake->FailOn("KeyPress", base::Error("key refused"));
  auto r = d.Handle(msg(begin, pan));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "key refused");
  // The button went down although the key was refused, so the gesture must stay active for its end
  // to release it.
  EXPECT_TRUE(d.Active());
  fake->FailOn("MouseButton", base::Error("button refused"));
  r = d.Handle(msg(end, pan));
  ASSERT_FALSE(r);
  // The errors are joined in the order of the calls: the button is released before the key.
  EXPECT_EQ(r.error().message(), "button refused\nkey refused");
  EXPECT_FALSE(d.Active());
}

TEST(DriverTest, FailedModifierPressEndsTheTaps) {
  auto fake = std::make_shared<input::FakeFullBackend>();
  Driver d(fake, ProfileFor("photoshop", "linux"));
  ASSERT_TRUE(d.Handle(msg(begin, zoom)));
  // Set after the begin, although a chord zoom's begin injects nothing and would succeed either
  // way.
  fake->FailOn("KeyPress", base::Error("no"));
  fake->ClearCalls();
  EXPECT_FALSE(d.Handle(msg(change, zoom, 0, 0, 1024)));
  // No tap after the failed modifier, which is still released.
  EXPECT_THAT(fake->Calls(), ElementsAre("KeyPress(29, true)", "KeyPress(29, false)"));
}

// ---- The device's gesture with its watchdog ----

class fakeWindow : public window::Backend, public window::Focuser {
 public:
  base::Result<window::Info> ActiveWindow() override { return window::Info{}; }
  base::Result<void> Close() override { return base::Ok(); }
  base::Result<void> Watch(std::stop_token, const window::ChangeFunc&) override { return base::Ok(); }
  // The point is recorded before the failure is decided, so a refused attempt can be seen as well.
  base::Result<window::Info> FocusAt(int32_t x, int32_t y) override {
    focused.emplace_back(x, y);
    if (fail) return base::Fail("refused");
    return window::Info{"title", app, "", 1};
  }
  std::string app;
  bool fail = false;
  std::vector<std::pair<int32_t, int32_t>> focused;
};

class GestureTest : public ::testing::Test {
 protected:
  GestureTest() {
    GestureEnv env;
    env.input = fake_;
    env.window = window_;
    // The display lies away from the origin, so a calculation that forgot to add left and top
    // would give a wrong point.
    env.capturePosition = [] { return std::array<int32_t, 4>{100, 50, 1920, 1080}; };
    env.desktopSize = [] { return std::pair<int32_t, int32_t>{3840, 2160}; };
    // Read at each call, so a test can change lastApp_ after the gesture has been built.
    env.lastAppID = [this] { return lastApp_; };
    env.os = "linux";
    env.clock = &clock_;
    // Plays the owner's part: it takes the lock, then hands the generation back. Since the
    // callback locks mu_, a test must not hold that mutex while it advances the clock.
    gesture_ = std::make_unique<Gesture>(std::move(env), "dev1", [this](uint64_t gen) {
      std::lock_guard lock(mu_);
      idleGens_.push_back(gen);
      if (releaseOnIdle_) gesture_->releaseStaleLocked(gen);
    });
    // Several tests look for debug records, which the info level set again in the destructor would
    // leave out.
    base::log::SetLevel(base::log::Level::kDebug);
  }
  ~GestureTest() override { base::log::SetLevel(base::log::Level::kInfo); }

  void handle(const PanZoomCmd& c) {
    std::lock_guard lock(mu_);
    gesture_->handleLocked(c);
  }

  base::log::Capture logs_;
  base::FakeClock clock_;
  std::shared_ptr<input::FakeFullBackend> fake_ = std::make_shared<input::FakeFullBackend>();
  std::shared_ptr<fakeWindow> window_ = std::make_shared<fakeWindow>();
  std::string lastApp_;
  std::mutex mu_;  // the device session's lock
  std::vector<uint64_t> idleGens_;
  // When false, an expiry is only noted in idleGens_, and the test calls releaseStaleLocked itself
  // at a moment it chooses.
  bool releaseOnIdle_ = true;
  // Declared last and so destroyed first: its destructor may still inject releases, stop a timer
  // and write to the log, and needs the members above for that.
  std::unique_ptr<Gesture> gesture_;
};

TEST_F(GestureTest, BeginFocusesTheWindowUnderTheAnchor) {
  window_->app = "Photoshop";
  handle(msg(begin, pan, 0, 0, 0, 32768, 65535));
  // 32768 is the middle of the range and gives column 960 of 1920; 65535 gives 1079, the last row.
  EXPECT_THAT(window_->focused, ElementsAre(std::pair{100 + 960, 50 + 1079}));
  // The desktop size must come before the absolute move. With no mapper set, the move gets the
  // anchor as sent, not the pixel used for focusing.
  EXPECT_THAT(fake_->Calls(), ElementsAre("SetDesktopSize(3840, 2160)", "MouseMoveAbsolute(32768, 65535)",
                                          "KeyPress(57, true)", "MouseButton(1, true)"));
  auto rec = logs_.Find("PANZOOM: gesture start");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "profile"), "Photoshop");
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "device"), "dev1");
}

// The anchor names a pixel of the captured display (at 100,50, 1920x1080),
// its last row and column included, never one past it on a neighbour.
TEST_F(GestureTest, TheAnchorFocusesAPixelOfTheCapturedDisplay) {
  struct tc {
    uint16_t ax, ay;
    std::pair<int32_t, int32_t> want;
  };
  // The corner cases keep the point inside the display. For the last case, 34 / 65535 of the width
  // is just under one pixel, so an expected 101 instead of 100 shows that the position is rounded
  // and not cut off.
  const tc cases[] = {
      {0, 0, {100, 50}},
      {65535, 65535, {100 + 1919, 50 + 1079}},
      {65535, 0, {100 + 1919, 50}},
      {34, 61, {101, 51}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ax << "," << c.ay);
    window_->focused.clear();
    handle(msg(begin, pan, 0, 0, 0, c.ax, c.ay));
    EXPECT_THAT(window_->focused, ElementsAre(c.want));
    // Ending the gesture here gives the next case a begin with nothing left to release.
    handle(msg(end, pan));
  }
}

// Both ways of learning nothing from the window lead to the last reported application: an error
// from FocusAt, and a success with an empty identity.
TEST_F(GestureTest, FallsBackToTheLastForegroundApplication) {
  window_->fail = true;
  lastApp_ = "krita";
  handle(msg(begin, zoom, 0, 0, 0, 0, 0));
  EXPECT_TRUE(logs_.Has(base::log::Level::kDebug, "PANZOOM: focus failed"));
  EXPECT_TRUE(gesture_->activeLocked());
  EXPECT_EQ(gesture_->driverLocked()->profile().Name, "Krita");

  // An empty answer falls back too.
  window_->fail = false;
  window_->app = "";
  lastApp_ = "gimp";
  // The Krita gesture has not ended, so this begin also replaces a driver that is still engaged.
  handle(msg(begin, zoom));
  EXPECT_EQ(gesture_->driverLocked()->profile().Name, "GIMP");
}

TEST_F(GestureTest, NoProfileMakesTheGestureANoOp) {
  window_->app = "xterm";
  handle(msg(begin, pan));
  handle(msg(change, pan, 4, 4));
  // Not even SetDesktopSize is called, because the begin returns before it when no profile is
  // found.
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  EXPECT_TRUE(logs_.Has(base::log::Level::kDebug, "PANZOOM: no mapping for application"));
  EXPECT_EQ(clock_.Waiters(), 0);  // no watchdog
  EXPECT_EQ(gesture_->driverLocked(), nullptr);
}

TEST_F(GestureTest, WatchdogReleasesAnAbandonedGesture) {
  window_->app = "photoshop";
  handle(msg(begin, pan));
  handle(msg(change, pan, 1, 1));
  fake_->ClearCalls();
  // No time passes between the two messages, so the timeout ends 600 ms after the change: 599 ms
  // is still too early and one more is enough.
  clock_.Advance(599ms);
  EXPECT_THAT(fake_->Calls(), IsEmpty());
  clock_.Advance(1ms);
  EXPECT_THAT(fake_->Calls(), ElementsAre("MouseButton(1, false)", "KeyPress(57, false)"));
  EXPECT_TRUE(logs_.Has(base::log::Level::kWarn, "PANZOOM gesture timed out, releasing"));
  EXPECT_EQ(gesture_->driverLocked(), nullptr);
  // A late change finds no driver.
  fake_->ClearCalls();
  handle(msg(change, pan, 1, 1));
  EXPECT_THAT(fake_->Calls(), IsEmpty());
}

TEST_F(GestureTest, EveryMessageRearmsTheWatchdog) {
  window_->app = "photoshop";
  handle(msg(begin, pan));
  clock_.Advance(500ms);
  // Arrives at 500 ms and moves the deadline from 600 to 1100 ms. The gesture is therefore alive
  // at 1000 ms and released at 1100 ms.
  handle(msg(7, pan));  // an unknown phase injects nothing but counts as life
  clock_.Advance(500ms);
  EXPECT_FALSE(logs_.Has("PANZOOM gesture timed out, releasing"));
  EXPECT_TRUE(gesture_->activeLocked());
  clock_.Advance(100ms);
  EXPECT_FALSE(gesture_->activeLocked());
}

TEST_F(GestureTest, NewBeginReleasesTheOldGestureAndItsWatchdog) {
  window_->app = "photoshop";
  handle(msg(begin, pan));
  clock_.Advance(300ms);
  fake_->ClearCalls();
  window_->app = "krita";
  handle(msg(begin, pan, 0, 0, 0, 0, 0));
  // The old button and key are let go before anything of the new gesture is sent. The releases
  // come from Photoshop's profile and the last press from Krita's, so the old driver must be used
  // before it is replaced.
  EXPECT_THAT(fake_->Calls(),
              ElementsAre("MouseButton(1, false)", "KeyPress(57, false)", "SetDesktopSize(3840, 2160)",
                          "MouseMoveAbsolute(0, 0)", "MouseButton(4, true)"));
  EXPECT_TRUE(logs_.Has(base::log::Level::kDebug, "PANZOOM: releasing gesture"));
  // Now at 600 ms. The second begin came at 300 ms, so its own watchdog is not due until 900 ms.
  clock_.Advance(300ms);  // the first watchdog would have fired here
  EXPECT_TRUE(gesture_->activeLocked());
  EXPECT_FALSE(logs_.Has("PANZOOM gesture timed out, releasing"));
}

TEST_F(GestureTest, EndStopsTheWatchdog) {
  window_->app = "photoshop";
  handle(msg(begin, pan));
  handle(msg(end, pan));
  // A watchdog left armed would still be waiting on the clock.
  EXPECT_EQ(clock_.Waiters(), 0);
  EXPECT_EQ(gesture_->driverLocked(), nullptr);
}

// Covers the race in which the timer fires but a new message gets the lock before the owner
// handles the expiry. Releasing then would cut off a gesture that is still moving.
TEST_F(GestureTest, ALateTimerOfAnOldGenerationDoesNothing) {
  releaseOnIdle_ = false;  // the timer's task has not got the lock yet
  window_->app = "photoshop";
  handle(msg(begin, pan));
  clock_.Advance(600ms);
  ASSERT_EQ(idleGens_.size(), 1u);
  handle(msg(change, pan, 1, 0));  // arrives first and re-arms
  std::lock_guard lock(mu_);
  // The change stopped and re-armed the watchdog, which raised the generation past the recorded
  // one, so this call must return without releasing.
  gesture_->releaseStaleLocked(idleGens_[0]);
  EXPECT_TRUE(gesture_->activeLocked());
  EXPECT_FALSE(logs_.Has("PANZOOM gesture timed out, releasing"));
}

TEST_F(GestureTest, TeardownReleasesAndLogsErrors) {
  window_->app = "photoshop";
  handle(msg(begin, pan));
  // Only the button release fails; the teardown must log that and still end with no watchdog and
  // no active gesture.
  fake_->FailOn("MouseButton", base::Error("gone"));
  {
    std::lock_guard lock(mu_);
    gesture_->releaseLocked();
  }
  EXPECT_TRUE(logs_.Has(base::log::Level::kWarn, "PANZOOM release error"));
  EXPECT_EQ(clock_.Waiters(), 0);
  EXPECT_FALSE(gesture_->activeLocked());
}

TEST_F(GestureTest, ApplyErrorsAreLogged) {
  window_->app = "photoshop";
  fake_->FailOn("KeyPress", base::Error("refused"));
  handle(msg(begin, pan));
  auto rec = logs_.Find("PANZOOM apply error");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "error"), "refused");
  // An injection error does not end the gesture: the driver stays, so a later end can release what
  // was pressed.
  EXPECT_TRUE(gesture_->activeLocked());
}

TEST_F(GestureTest, UnknownCapturePositionSkipsFocusing) {
  GestureEnv env;
  env.input = fake_;
  env.window = window_;
  // A width of 0 makes the position unusable, so there is no point to focus and the application
  // comes from lastAppID.
  env.capturePosition = [] { return std::array<int32_t, 4>{0, 0, 0, 1080}; };
  env.lastAppID = [] { return std::string("gimp"); };
  env.os = "linux";
  env.clock = &clock_;
  // A null onIdle is allowed, as the timer's callback checks it before calling. No lock is taken
  // around this gesture, since it is used by this test alone and the clock is not advanced.
  Gesture g(std::move(env), "dev2", nullptr);
  g.handleLocked(msg(begin, pan, 0, 0, 0, 9, 9));
  EXPECT_THAT(window_->focused, IsEmpty());
  EXPECT_EQ(g.driverLocked()->profile().Name, "GIMP");
  g.releaseLocked();
}

}  // namespace
}  // namespace kavrin::panzoom
