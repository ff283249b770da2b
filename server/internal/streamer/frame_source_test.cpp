/*
 * Runs the frame source on a fake clock with scripted screens and subscribers, and checks when it
 * captures, which backend call it chooses and what each subscriber receives. A typical test
 * subscribes its fakes, starts the source, waits until the capture task is idle and then moves the
 * clock in steps. It waits for idle again after a step, so that the recorded calls, times and
 * frames are settled before they are compared. The fakes are used by the test thread and the
 * capture task alike; that wait is what lets a test read a subscriber's vectors without its lock.
 */
#include "server/internal/streamer/frame_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "server/internal/streamer/tile_grid_testing.h"

namespace kavrin::streamer {

using namespace std::chrono_literals;

// Reaches the capture task's inner state, so that tests can wait until it
// has handled every event the fake clock produced.
struct frameSourcePeer {
  // Takes the source's lock itself, as the Locked method relies on its caller for that.
  static base::Duration tickInterval(FrameSource& s) {
    std::lock_guard lock(s.mu_);
    return s.tickIntervalLocked();
  }
  static base::SteadyTime nextDue(FrameSource& s) {
    std::lock_guard lock(s.mu_);
    return s.nextDue_;
  }
  static base::Result<void> captureOnce(FrameSource& s) { return s.captureOnce(); }
  // True once the task waits for its next event with no event queued.
  static bool waitIdle(FrameSource& s) {
    // Real time on purpose: the fake clock stands still during the wait and would never reach a
    // limit. A stuck task thus gives false after 10 s instead of hanging the test.
    const auto giveUp = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (s.loopIdle()) return true;
      std::this_thread::sleep_for(200us);
    }
    return false;
  }
};

namespace {

constexpr int kW = 300, kH = 200;  // three levels: 3x2, 2x1 and 1x1 tiles

// A screen whose pixels the test paints. The base class offers only the
// plain contract.
class fakeScreen : public screen::Backend {
 public:
  // A black screen of 300 * 200 * 4 = 240000 bytes. Starting the product with size_t keeps the
  // whole calculation in that type.
  explicit fakeScreen(base::Clock& clock) : clock_(clock), pixels_(size_t{kW} * kH * 4, 0) {}

  // Gives a new image that owns its pixels on each call and ignores `changed`, so a still screen
  // is captured like any other.
  base::Result<screen::Image> CaptureRegion(int x, int y, int w, int h) override {
    std::lock_guard lock(mu_);
    calls.push_back("CaptureRegion");
    // The source is meant to capture the whole screen; any other region shows up as a capture
    // error.
    if (x != 0 || y != 0 || w != width || h != height) return base::Fail("unexpected region");
    screen::Image img = screen::Image::Owned(w, h);
    std::copy(pixels_.begin(), pixels_.end(), img.Pix.begin());
    return img;
  }
  base::Result<void> Close() override { return base::Ok(); }
  base::Result<screen::Size> ScreenSize() override {
    std::lock_guard lock(mu_);
    calls.push_back("ScreenSize");
    // The source asks for the size ahead of each capture, so this is where an attempt is timed. It
    // comes before the error check, so failed attempts are timed too.
    captureTimes.push_back(clock_.SteadyNow());
    if (sizeErr) return base::Fail(*sizeErr);
    return screen::Size{width, height};
  }

  // Fills the tile (tx, ty) of level 0 with `v`.
  void paintTile(int tx, int ty, uint8_t v) {
    std::lock_guard lock(mu_);
    // Tiles on the right and bottom edges can reach past the screen; clipping both ends keeps the
    // writes inside pixels_.
    for (int y = ty * TileSize; y < std::min(kH, (ty + 1) * TileSize); ++y)
      for (int x = tx * TileSize; x < std::min(kW, (tx + 1) * TileSize); ++x)
        for (int b = 0; b < 4; ++b) pixels_[(size_t(y) * kW + x) * 4 + b] = v;
    // Lets the next conditional capture return an image; the fakes that report changes clear it
    // when they capture.
    changed = true;
  }
  // Hands over the calls and empties the list, so a later check sees only what came after this
  // one.
  std::vector<std::string> takeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls, {});
  }
  std::vector<base::SteadyTime> takeTimes() {
    std::lock_guard lock(mu_);
    return std::exchange(captureTimes, {});
  }
  void setSize(int w, int h) {
    std::lock_guard lock(mu_);
    width = w;
    height = h;
  }
  // Makes every later size query fail until it is called with nullopt.
  void failSize(std::optional<base::Error> e) {
    std::lock_guard lock(mu_);
    sizeErr = std::move(e);
  }

 protected:
  base::Clock& clock_;
  std::mutex mu_;
  std::vector<uint8_t> pixels_;
  int width = kW, height = kH;
  bool changed = true;
  std::optional<base::Error> sizeErr;
  std::vector<std::string> calls;
  std::vector<base::SteadyTime> captureTimes;
};

// The screen with every capability the frame source asks for.
class fakeDuplication : public fakeScreen,
                        public screen::RegionCapturerInto,
                        public screen::ChangeReportingCapturer,
                        public screen::DamageReporter {
 public:
  using fakeScreen::fakeScreen;

  // The unconditional capture: it delivers pixels even when nothing changed, and still resets the
  // change flag through intoLocked.
  base::Result<screen::Image> CaptureRegionInto(std::vector<uint8_t>& dst, int, int, int w, int h) override {
    std::lock_guard lock(mu_);
    calls.push_back("CaptureRegionInto");
    return intoLocked(dst, w, h);
  }
  base::Result<std::optional<screen::Image>> CaptureRegionIntoIfChanged(std::vector<uint8_t>& dst, int, int,
                                                                        int w, int h) override {
    std::lock_guard lock(mu_);
    calls.push_back("CaptureRegionIntoIfChanged");
    // An empty optional means "no change", which differs from the pixelless image that emptyOnce
    // produces.
    if (!changed) return std::optional<screen::Image>();
    return std::optional<screen::Image>(intoLocked(dst, w, h));
  }
  // Returns just what the test set, without looking at the pixels, so a test can report less
  // damage than it painted.
  screen::DamageReport Damage() override {
    std::lock_guard lock(mu_);
    return {damage, damageKnown};
  }

  void setDamage(std::vector<screen::Rect> rects, bool known) {
    std::lock_guard lock(mu_);
    damage = std::move(rects);
    damageKnown = known;
  }
  // Takes effect from the next capture on, when intoLocked copies it into `changed`.
  void alwaysChanged(bool on) {
    std::lock_guard lock(mu_);
    always = on;
  }
  // Also sets `changed`, because a conditional capture of a still screen would return before it
  // reaches the empty image.
  void emptyOnce() {
    std::lock_guard lock(mu_);
    emptyNext = true;
    changed = true;
  }

 private:
  // Called with mu_ held. The image it returns points into `dst`, so it is good only until `dst`
  // is resized or written again.
  screen::Image intoLocked(std::vector<uint8_t>& dst, int w, int h) {
    // Reset ahead of the empty case, so an empty image uses up the change as well.
    changed = always;
    if (emptyNext) {
      emptyNext = false;
      return screen::Image{};
    }
    // Allocates on the first call only; with the size unchanged, later calls keep the same
    // storage.
    dst.resize(pixels_.size());
    std::copy(pixels_.begin(), pixels_.end(), dst.begin());
    return screen::Image{std::span<uint8_t>(dst), w, h, w * 4, nullptr};
  }

  std::vector<screen::Rect> damage;
  bool damageKnown = false;
  bool emptyNext = false;
  bool always = false;
};

// A screen that keeps the frames' pixels itself and hands them out in place.
class fakeFrameScreen : public fakeDuplication, public screen::FrameCapturer {
 public:
  using fakeDuplication::fakeDuplication;

  // Copies the screen into the one buffer it keeps, so every image has the same pixel address. The
  // image also carries the shared pointer that owns the buffer.
  base::Result<std::optional<screen::Image>> CaptureFrame(int, int, int w, int h, bool ifChanged) override {
    std::lock_guard lock(mu_);
    calls.push_back(ifChanged ? "CaptureFrame if changed" : "CaptureFrame");
    if (ifChanged && !changed) return std::optional<screen::Image>();
    // Cleared regardless of alwaysChanged, which has no effect on this call.
    changed = false;
    *frame_ = pixels_;
    return std::optional<screen::Image>(screen::Image{std::span<uint8_t>(*frame_), w, h, w * 4, frame_});
  }
  // The address to compare with a delivered level 0, to tell that the pixels were not copied
  // elsewhere.
  const uint8_t* frameBuffer() {
    std::lock_guard lock(mu_);
    return frame_->data();
  }

 private:
  std::shared_ptr<std::vector<uint8_t>> frame_ =
      std::make_shared<std::vector<uint8_t>>(size_t{kW} * kH * 4);  // never reallocated
};

// A subscriber that records what it receives; `log` (shared) records the
// order of deliveries across subscribers.
class fakeSub : public Subscriber {
 public:
  // `log` is written under this subscriber's lock, which does not exclude another subscriber
  // sharing it. That works because the capture task delivers to them one after the other. The
  // vector must outlive the deliveries.
  fakeSub(std::string name, uint8_t fps, std::vector<std::string>* log = nullptr)
      : name_(std::move(name)), fps_(fps), log_(log) {}

  bool Admit() override {
    std::lock_guard lock(mu_);
    return admit;
  }
  uint8_t MaxFPS() override {
    std::lock_guard lock(mu_);
    return fps_;
  }
  base::Result<void> OnFrame(const Frame& f) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      // Kept to compare identity and not to be dereferenced: the pixels behind it last only until
      // the next capture starts. What the tests need later is copied below.
      frames.push_back(&f);
      sizes.push_back({f.W, f.H});
      hashes.push_back(f.Hashes);
      level0.push_back(f.Pyramid.Level(0) != nullptr ? f.Pyramid.Level(0)->Pix.data() : nullptr);
      levelImages.push_back(0);
      // Counts the levels that have an image: with three levels and a depth of 1, only level 0 has
      // one and the count is 1.
      for (int l = 0; l < f.Pyramid.NumLevels(); ++l) levelImages.back() += f.Pyramid.Level(l) != nullptr;
      if (log_) log_->push_back(name_);
      // Copied here and run after the lock is released, since a hook that leads back to WantsFrame
      // or Admit would otherwise block on this mutex.
      hook = onFrame;
    }
    if (hook) hook();
    // Fails only after recording, so a failed delivery still counts as a received frame.
    if (fail) return base::Fail("subscriber broke");
    return base::Ok();
  }
  bool WantsFrame() override {
    std::lock_guard lock(mu_);
    return wants;
  }
  int WatchDepth() override {
    std::lock_guard lock(mu_);
    return depth;
  }

  // Sets, in this order, the answers of WantsFrame, Admit and WatchDepth.
  void set(bool w, bool a, int d) {
    std::lock_guard lock(mu_);
    wants = w;
    admit = a;
    depth = d;
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return frames.size();
  }

  std::mutex mu_;
  std::vector<const Frame*> frames;
  std::vector<screen::Size> sizes;
  std::vector<LevelHashes> hashes;
  std::vector<const uint8_t*> level0;
  std::vector<int> levelImages;
  std::function<void()> onFrame;
  bool fail = false;

 private:
  std::string name_;
  uint8_t fps_;
  std::vector<std::string>* log_;
  bool wants = true, admit = true;
  int depth = 1;
};

// The member order matters: `src` comes after the clock and the screen, so it is destroyed first
// and its capture task ends while both still exist.
struct FrameSourceTest : ::testing::Test {
  // Waits before taking t0, so that the task is ready for its first event before a test moves the
  // clock.
  void start() {
    src.Start();
    ASSERT_TRUE(frameSourcePeer::waitIdle(src));
    t0 = clock.SteadyNow();
  }
  // Without the wait, the next step could move the clock before the task had read the time, and a
  // capture would be recorded too late.
  void advance(base::Duration d) {
    clock.Advance(d);
    ASSERT_TRUE(frameSourcePeer::waitIdle(src));
  }
  // Drains the recorded times, so each call covers only the captures since the previous one.
  std::vector<base::Duration> captureOffsets() {
    std::vector<base::Duration> out;
    for (base::SteadyTime t : dup->takeTimes()) out.push_back(t - t0);
    return out;
  }

  base::FakeClock clock;
  std::shared_ptr<fakeDuplication> dup = std::make_shared<fakeDuplication>(clock);
  FrameSource src{dup, clock};
  base::SteadyTime t0;
};

TEST_F(FrameSourceTest, IntervalFollowsTheFastestClampedSubscriber) {
  struct Case {
    std::vector<uint8_t> fps;
    base::Duration want;
  } cases[] = {
      {{}, 100ms},        {{0}, 100ms},           {{200}, 16666666ns},
      {{60}, 16666666ns}, {{15, 30}, 33333333ns}, {{30, 15}, 33333333ns},
  };
  // The interval is one second divided by the highest rate, cut to whole nanoseconds. 200 is
  // clamped to 60 and gives 16666666 ns; 0 is clamped to 10 and gives 100 ms, as does having no
  // subscriber. These sources are never started.
  for (const Case& c : cases) {
    FrameSource s(dup, clock);
    for (uint8_t f : c.fps) s.Subscribe(std::make_shared<fakeSub>("s", f));
    EXPECT_EQ(frameSourcePeer::tickInterval(s), c.want) << c.fps.size();
  }
}

TEST_F(FrameSourceTest, WithoutInterestTheTickerBeatsAndNothingIsCaptured) {
  start();
  for (int i = 0; i < 5; ++i) advance(100ms);
  auto idle = std::make_shared<fakeSub>("idle", 30);
  // It would admit a frame but does not want one, which is not enough for a capture.
  idle->set(false, true, 1);
  src.Subscribe(idle);
  for (int i = 0; i < 5; ++i) advance(100ms);
  src.Kick();
  ASSERT_TRUE(frameSourcePeer::waitIdle(src));
  // Not even the screen size was asked for: interest is checked before the backend is touched.
  EXPECT_TRUE(dup->takeCalls().empty());
  EXPECT_EQ(idle->count(), 0u);
  EXPECT_EQ(frameSourcePeer::nextDue(src), base::SteadyTime{});  // never advanced
}

TEST_F(FrameSourceTest, CapturesOnTheFastestSubscribersBeat) {
  std::vector<std::string> order;
  auto slow = std::make_shared<fakeSub>("slow", 15, &order);
  auto fast = std::make_shared<fakeSub>("fast", 30, &order);
  src.Subscribe(slow);
  src.Subscribe(fast);
  start();
  for (int i = 0; i < 3; ++i) {
    dup->paintTile(i, 0, static_cast<uint8_t>(i + 1));
    advance(33333333ns);
  }
  // Three intervals of 33333333 ns end at 99999999 ns, just short of 100 ms.
  EXPECT_EQ(captureOffsets(), (std::vector<base::Duration>{33333333ns, 66666666ns, 99999999ns}));
  // Delivery follows the order of subscription, and the 15 fps subscriber gets every frame: the
  // source does not thin frames out for slower ones.
  EXPECT_EQ(order, (std::vector<std::string>{"slow", "fast", "slow", "fast", "slow", "fast"}));
  ASSERT_EQ(slow->count(), 3u);
  EXPECT_EQ(slow->frames, fast->frames);  // one frame per capture, shared
  EXPECT_EQ(slow->sizes[0], (screen::Size{kW, kH}));
  EXPECT_EQ(slow->hashes[2].NumLevels(), 3);
}

TEST_F(FrameSourceTest, TheTickerFollowsANewFastestRateAfterItsNextBeat) {
  start();
  // Until now the ticker ran at 100 ms, the interval without subscribers. After the capture at 100
  // ms it beats every 33333333 ns.
  auto sub = std::make_shared<fakeSub>("s", 30);
  src.Subscribe(sub);
  advance(100ms);  // the beat of the old interval captures and resets the ticker
  advance(33333333ns);
  advance(33333333ns);
  EXPECT_EQ(captureOffsets(), (std::vector<base::Duration>{100ms, 133333333ns, 166666666ns}));
}

TEST_F(FrameSourceTest, FirstCaptureComesOnTheFirstEvent) {
  auto sub = std::make_shared<fakeSub>("s", 10);
  src.Subscribe(sub);
  start();
  src.Kick();  // due at once: the due time starts at zero
  ASSERT_TRUE(frameSourcePeer::waitIdle(src));
  EXPECT_EQ(captureOffsets(), std::vector<base::Duration>{0ns});
  src.Kick();  // the due time only caught up with now, so this one captures too
  ASSERT_TRUE(frameSourcePeer::waitIdle(src));
  EXPECT_EQ(captureOffsets(), std::vector<base::Duration>{0ns});
  src.Kick();  // due in 100 ms: arms the deadline instead
  ASSERT_TRUE(frameSourcePeer::waitIdle(src));
  EXPECT_TRUE(captureOffsets().empty());
  advance(100ms);  // beat and deadline together capture once
  EXPECT_EQ(captureOffsets(), std::vector<base::Duration>{100ms});
  // The due time went from zero to t0 with the first kick, to 100 ms with the second and to 200 ms
  // here. Had beat and deadline both captured, it would be 300 ms.
  EXPECT_EQ(frameSourcePeer::nextDue(src), t0 + 200ms);
}

TEST_F(FrameSourceTest, PenInputPullsTheNextCaptureForward) {
  auto sub = std::make_shared<fakeSub>("s", 10);
  src.Subscribe(sub);
  // Otherwise the capture at 120 ms would find nothing new, and the recent input would pull the
  // following one to 170 ms, as the next test shows.
  dup->alwaysChanged(true);
  start();
  // The due time was zero and only catches up to 100 ms, which is why a capture is already due at
  // 120 ms.
  advance(100ms);  // beat: capture
  advance(20ms);
  src.PullDeadline();  // the capture was due already: at once, next due at 200
  ASSERT_TRUE(frameSourcePeer::waitIdle(src));
  advance(10ms);
  src.PullDeadline();  // 130: due pulled from 200 to 180
  ASSERT_TRUE(frameSourcePeer::waitIdle(src));
  advance(50ms);   // 180: the deadline timer captures; next due 280
  advance(20ms);   // 200: a beat, not due
  advance(100ms);  // 300: due again
  EXPECT_EQ(captureOffsets(), (std::vector<base::Duration>{100ms, 120ms, 180ms, 300ms}));
  EXPECT_EQ(sub->count(), 4u);
}

TEST_F(FrameSourceTest, UnchangedCapturesKeepPullingWhilePenInputIsRecent) {
  auto sub = std::make_shared<fakeSub>("s", 10);
  src.Subscribe(sub);
  start();
  advance(100ms);
  advance(20ms);
  src.PullDeadline();  // 120: captures at once; input recent until 220
  ASSERT_TRUE(frameSourcePeer::waitIdle(src));
  // The capture at 120 ms moved the due time to 200 ms, but an unchanged screen with recent input
  // pulled it to 120 + 50 = 170 ms.
  advance(50ms);   // 170: unchanged, pulled to 220
  advance(30ms);   // 200: beat, not due
  // Input still counts as recent at exactly 220 ms; otherwise the next due time would be 320 ms
  // and nothing would be captured at 270 ms.
  advance(20ms);   // 220: unchanged, input still recent: pulled to 270
  advance(50ms);   // 270: unchanged, input old: next due 370
  advance(30ms);   // 300: not due
  advance(100ms);  // 400
  EXPECT_EQ(captureOffsets(), (std::vector<base::Duration>{100ms, 120ms, 170ms, 220ms, 270ms, 400ms}));
  const auto calls = dup->takeCalls();
  // Only the first capture is unconditional, as there is no earlier frame to deliver again.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CaptureRegionInto"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CaptureRegionIntoIfChanged"), 5);
  ASSERT_EQ(sub->count(), 6u);
  for (const Frame* f : sub->frames) EXPECT_EQ(f, sub->frames[0]);  // the very same frame again
}

TEST_F(FrameSourceTest, PullDeadlineOnAStoppedSourceOnlyMovesTheDueTime) {
  auto sub = std::make_shared<fakeSub>("s", 10);
  src.Subscribe(sub);
  start();
  advance(100ms);
  src.Kick();  // captured again; due at 200
  ASSERT_TRUE(frameSourcePeer::waitIdle(src));
  src.Stop();
  src.Kick();
  src.PullDeadline();
  // Half an interval from now, 100 + 50 ms, is earlier than the 200 ms that stood, so the due time
  // moves although no task is there to act on it.
  EXPECT_EQ(frameSourcePeer::nextDue(src), t0 + 150ms);
  clock.Advance(1s);
  EXPECT_EQ(sub->count(), 2u);
  EXPECT_EQ(captureOffsets(), (std::vector<base::Duration>{100ms, 100ms}));
}

TEST_F(FrameSourceTest, ADeeperWatchForcesAFullCapture) {
  auto sub = std::make_shared<fakeSub>("s", 10);
  src.Subscribe(sub);
  start();
  advance(100ms);
  advance(100ms);  // unchanged
  // The last frame has pixels for level 0 only. A "no change" answer would leave nothing to build
  // level 2 from, so the source must ask for the image unconditionally.
  sub->set(true, true, 3);
  advance(100ms);  // unchanged, but level 2 was never built
  advance(100ms);  // unchanged again, at depth 3 now
  EXPECT_EQ(dup->takeCalls(),
            (std::vector<std::string>{"ScreenSize", "CaptureRegionInto", "ScreenSize",
                                      "CaptureRegionIntoIfChanged", "ScreenSize", "CaptureRegionInto",
                                      "ScreenSize", "CaptureRegionIntoIfChanged"}));
  ASSERT_EQ(sub->count(), 4u);
  EXPECT_EQ(sub->frames[1], sub->frames[0]);
  EXPECT_EQ(sub->levelImages, (std::vector<int>{1, 1, 3, 3}));
  EXPECT_EQ(sub->frames[3], sub->frames[2]);
}

// A backend that keeps the frames delivers level 0 in its own buffer, asked
// for only when changed while the last frame can be delivered again.
TEST_F(FrameSourceTest, FramesOfABackendThatKeepsThemAreItsOwnPixels) {
  auto frames = std::make_shared<fakeFrameScreen>(clock);
  FrameSource s(frames, clock);
  auto sub = std::make_shared<fakeSub>("s", 10);
  s.Subscribe(sub);
  s.Start();
  ASSERT_TRUE(frameSourcePeer::waitIdle(s));
  auto beat = [&] {
    clock.Advance(100ms);
    ASSERT_TRUE(frameSourcePeer::waitIdle(s));
  };
  beat();
  beat();  // unchanged
  // Marks the screen as changed, so the third capture is still the conditional call but returns an
  // image.
  frames->paintTile(1, 1, 9);
  beat();
  sub->set(true, true, 3);
  beat();  // unchanged, but level 2 was never built
  EXPECT_EQ(frames->takeCalls(), (std::vector<std::string>{
                                     "ScreenSize", "CaptureFrame", "ScreenSize", "CaptureFrame if changed",
                                     "ScreenSize", "CaptureFrame if changed", "ScreenSize", "CaptureFrame"}));
  ASSERT_EQ(sub->count(), 4u);
  EXPECT_EQ(sub->frames[1], sub->frames[0]);
  EXPECT_NE(sub->hashes[2].Get(0, 1, 1), sub->hashes[0].Get(0, 1, 1));
  EXPECT_EQ(sub->hashes[3].Get(0, 1, 1), sub->hashes[2].Get(0, 1, 1));
  EXPECT_EQ(sub->levelImages, (std::vector<int>{1, 1, 1, 3}));
  // Level 0 is the backend's own buffer in every frame, whether new or delivered again.
  for (const uint8_t* p : sub->level0) EXPECT_EQ(p, frames->frameBuffer());
  s.Stop();
}

TEST_F(FrameSourceTest, SubscribersThatDoNotAdmitMissTheFrame) {
  std::vector<std::string> order;
  auto a = std::make_shared<fakeSub>("a", 10, &order);
  auto b = std::make_shared<fakeSub>("b", 10, &order);
  src.Subscribe(a);
  src.Subscribe(b);
  start();
  a->set(true, false, 1);
  advance(100ms);
  EXPECT_EQ(order, std::vector<std::string>{"b"});
  b->set(true, false, 1);
  advance(100ms);  // nobody admitted: no capture, but the due time moved on
  EXPECT_EQ(frameSourcePeer::nextDue(src), t0 + 200ms);
  // Both calls belong to the first beat. Admit is asked before the backend, so the second beat
  // leaves no ScreenSize behind.
  EXPECT_EQ(dup->takeCalls(), (std::vector<std::string>{"ScreenSize", "CaptureRegionInto"}));
}

TEST_F(FrameSourceTest, SubscriberListKeepsOrderAndIdentity) {
  std::vector<std::string> order;
  auto a = std::make_shared<fakeSub>("a", 10, &order);
  auto b = std::make_shared<fakeSub>("b", 10, &order);
  auto c = std::make_shared<fakeSub>("c", 10, &order);
  src.Subscribe(a);
  src.Subscribe(b);
  src.Subscribe(a);  // already listed
  src.Subscribe(c);
  src.Unsubscribe(b.get());
  src.Unsubscribe(b.get());  // absent
  start();
  advance(100ms);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  src.Unsubscribe(a.get());
  src.Unsubscribe(c.get());
  advance(100ms);  // the task runs on with nobody
  EXPECT_EQ(order.size(), 2u);
}

TEST_F(FrameSourceTest, EmptyScreenCapturesNothing) {
  auto sub = std::make_shared<fakeSub>("s", 10);
  src.Subscribe(sub);
  // A size of 0 x 0 ends the attempt after the size query: no capture call and no delivery.
  dup->setSize(0, 0);
  start();
  advance(100ms);
  EXPECT_EQ(dup->takeCalls(), std::vector<std::string>{"ScreenSize"});
  EXPECT_EQ(sub->count(), 0u);
}

TEST_F(FrameSourceTest, SubscriberErrorsAreLoggedAndTheOthersServed) {
  base::log::Capture logs;
  auto a = std::make_shared<fakeSub>("a", 10);
  auto b = std::make_shared<fakeSub>("b", 10);
  // OnFrame reads `fail` without a lock, so it is set before the capture task starts.
  a->fail = true;
  // Listed ahead of `b`, so its error comes before `b` is served.
  src.Subscribe(a);
  src.Subscribe(b);
  start();
  advance(100ms);
  advance(100ms);  // unchanged: the failed frame still became the last one
  ASSERT_EQ(b->count(), 2u);
  EXPECT_EQ(b->frames[1], b->frames[0]);
  auto r = logs.Find("frame source: subscriber error");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->level, base::log::Level::kWarn);
  EXPECT_EQ(base::log::Capture::AttrOf(*r, "error"), "subscriber broke");
}

TEST_F(FrameSourceTest, CaptureErrorsAreLoggedByKind) {
  base::log::Capture logs;
  debugLogging debug;
  auto sub = std::make_shared<fakeSub>("s", 10);
  src.Subscribe(sub);
  start();
  dup->failSize(base::Errorf("x11: capture failed"));
  src.Kick();
  ASSERT_TRUE(frameSourcePeer::waitIdle(src));
  // The not-ready error is recognised inside its wrapping and logged at debug level, while other
  // capture errors are warnings.
  dup->failSize(base::Wrap("pipewire", screen::ErrStreamNotReady));
  advance(100ms);
  dup->failSize(std::nullopt);
  advance(100ms);  // the next beat captures

  std::vector<base::log::Record> errs;
  for (const auto& r : logs.Records())
    if (r.msg == "frame source: capture error") errs.push_back(r);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].level, base::log::Level::kWarn);
  EXPECT_EQ(base::log::Capture::AttrOf(errs[0], "trigger"), "kick");
  EXPECT_EQ(base::log::Capture::AttrOf(errs[0], "error"), "x11: capture failed");
  EXPECT_EQ(errs[1].level, base::log::Level::kDebug);
  EXPECT_EQ(base::log::Capture::AttrOf(errs[1], "trigger"), "tick");
  EXPECT_EQ(sub->count(), 1u);
}

TEST_F(FrameSourceTest, KnownDamageLimitsRehashingUntilAnEmptyImage) {
  auto sub = std::make_shared<fakeSub>("s", 10);
  src.Subscribe(sub);
  start();
  advance(100ms);
  // Tiles (0,0) and (1,0) change, but only (0,0) is reported.
  dup->setDamage({{0, 0, 10, 10}}, true);
  // Both tiles are painted but the report covers only the first, so an old hash for (1,0) shows
  // that hashing was limited to the damage.
  dup->paintTile(0, 0, 5);
  dup->paintTile(1, 0, 6);
  advance(100ms);
  ASSERT_EQ(sub->count(), 2u);
  EXPECT_NE(sub->hashes[1].Get(0, 0, 0), sub->hashes[0].Get(0, 0, 0));
  EXPECT_EQ(sub->hashes[1].Get(0, 1, 0), sub->hashes[0].Get(0, 1, 0));  // trusted the damage

  dup->emptyOnce();
  advance(100ms);  // nothing delivered; the damage report is stale now
  EXPECT_EQ(sub->count(), 2u);
  // Used as it stands, this report would mean that no tile needs hashing, and the old hash of
  // (1,0) would survive.
  dup->setDamage({}, true);
  advance(100ms);
  ASSERT_EQ(sub->count(), 3u);
  // The empty image had reset `changed`, so a conditional capture would have returned none. A new
  // hash here also shows that the source captured unconditionally.
  EXPECT_NE(sub->hashes[2].Get(0, 1, 0), sub->hashes[0].Get(0, 1, 0));  // every tile hashed again
}

TEST_F(FrameSourceTest, PlainBackendCapturesIntoNewImages) {
  auto plain = std::make_shared<fakeScreen>(clock);
  FrameSource s(plain, clock);
  auto sub = std::make_shared<fakeSub>("s", 10);
  s.Subscribe(sub);
  s.Start();
  ASSERT_TRUE(frameSourcePeer::waitIdle(s));
  for (int i = 0; i < 2; ++i) {
    clock.Advance(100ms);
    ASSERT_TRUE(frameSourcePeer::waitIdle(s));
  }
  // This backend cannot report "no change", so the still screen is captured in full twice; only
  // the equal hashes show that nothing moved.
  EXPECT_EQ(plain->takeCalls(),
            (std::vector<std::string>{"ScreenSize", "CaptureRegion", "ScreenSize", "CaptureRegion"}));
  ASSERT_EQ(sub->count(), 2u);
  EXPECT_EQ(sub->hashes[0].Get(0, 0, 0), sub->hashes[1].Get(0, 0, 0));
}

TEST_F(FrameSourceTest, ASecondCaptureDuringDeliveryIsRefused) {
  auto sub = std::make_shared<fakeSub>("s", 10);
  std::optional<base::Error> inner;
  // Runs on the capture task inside OnFrame, while the outer capture is still delivering. If the
  // inner one were let through, it would reuse the buffers of that frame and call this hook again
  // without end.
  sub->onFrame = [&] {
    if (auto r = frameSourcePeer::captureOnce(src); !r) inner = r.error();
  };
  src.Subscribe(sub);
  start();
  advance(100ms);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->message(), "concurrent capture would overwrite a frame still being delivered");
  EXPECT_EQ(sub->count(), 1u);
  EXPECT_EQ(frameSourcePeer::nextDue(src), t0 + 100ms);  // not advanced by the refused one
}

TEST_F(FrameSourceTest, StopWaitsAndAStoppedSourceStartsAgain) {
  auto sub = std::make_shared<fakeSub>("s", 10);
  src.Subscribe(sub);
  start();
  src.Stop();
  // Stopping a stopped source does nothing, just as the second Start below does.
  src.Stop();
  // Moves the clock directly, as there is no task to wait for.
  clock.Advance(1s);
  EXPECT_EQ(sub->count(), 0u);
  EXPECT_EQ(clock.Waiters(), 0);  // no timer of the old task is left
  src.Start();
  src.Start();
  ASSERT_TRUE(frameSourcePeer::waitIdle(src));
  src.Kick();
  ASSERT_TRUE(frameSourcePeer::waitIdle(src));
  // No capture has happened before, so the due time is still zero and the kick captures at once.
  // The delivery shows that the subscriber stayed listed across the restart.
  EXPECT_EQ(sub->count(), 1u);
}

}  // namespace
}  // namespace kavrin::streamer
