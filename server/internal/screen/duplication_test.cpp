/*
 * Drives the duplication backend against a scripted platform and a fake clock, so that waits, lost
 * access and rotation run without a screen or real delays. Each test opens a backend, queues the
 * frames and result codes the platform will give, captures, and then compares pixels, damage,
 * error texts and call counts. The backend owns the fake, and the tests keep a raw pointer to go
 * on scripting it, so that pointer is good just as long as the backend lives.
 */
#include "server/internal/screen/duplication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "base/bytes.h"
#include "base/log.h"
#include "server/internal/screen/capture.h"

namespace kavrin::screen {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One scripted outcome of AcquireNextFrame.
struct scriptedFrame {
  // Any other code fails the acquire, and the remaining fields then go unused.
  int32_t hr = hrOK;
  int64_t present = 1;  // 0: pointer updates only
  // Raw record bytes, whose sizes add up to the metadata size the frame reports.
  std::vector<uint8_t> move, dirty;
  bool noMetadata = false;
};

// One record is four little-endian 32-bit edges, 16 bytes, with right and bottom exclusive: (2, 1,
// 5, 3) covers 3x2 pixels.
std::vector<uint8_t> dirtyRecord(int left, int top, int right, int bottom) {
  std::vector<uint8_t> b(16);
  const int edges[] = {left, top, right, bottom};
  for (int i = 0; i < 4; ++i) base::StoreLE32(b.data() + 4 * i, static_cast<uint32_t>(edges[i]));
  return b;
}

// The platform as the state machine sees it: a desktop surface whose pixels
// the test paints, frames the test scripts, and the objects held.
struct fakeApi final : duplicationApi {
  explicit fakeApi(base::FakeClock& c) : clock(c) {}

  // The backend's own clock, moved forward by acquireNextFrame, so waiting takes no real time.
  base::FakeClock& clock;
  // One 8x4 monitor at the origin, which makes it the primary display.
  std::vector<outputInfo> outputs{[] {
    outputInfo o;
    o.deviceName = "\\\\.\\DISPLAY1";
    o.right = 8;
    o.bottom = 4;
    return o;
  }()};
  bool complete = true;
  std::deque<int32_t> duplicateResults;  // empty: S_OK
  uint32_t rotation = 1;
  int32_t removedReason = 0;
  std::deque<scriptedFrame> frames;  // empty: the wait times out
  int texW = 8, texH = 4;
  uint32_t format = dxgiFormatB8G8R8A8Unorm;
  // Nonzero bytes, so a pointer-only first frame counts as showing something.
  std::vector<uint8_t> desktop = std::vector<uint8_t>(8 * 4 * 4, 0x10);  // what the next frame shows

  bool factory = false, device = false, duplication = false, staging = false, frameHeld = false;
  int bindCount = 0, duplicateCount = 0, mapCount = 0;
  std::vector<uint8_t> stagingPix;
  int stagingW = 0;
  // The frame acquired last, which answers the move and dirty queries.
  scriptedFrame current;

  base::Result<void> createFactory() override {
    factory = true;
    return base::Ok();
  }
  bool hasFactory() override { return factory; }
  bool factoryIsCurrent() override { return true; }
  base::Result<void> createPendingFactory() override { return base::Ok(); }
  void adoptPendingFactory() override {}
  std::pair<std::vector<outputInfo>, bool> enumAttachedOutputs() override { return {outputs, complete}; }
  bool hasDevice() override { return device; }
  // Drops the duplication and staging first, as the seam promises for a successful bind.
  base::Result<void> bindAdapter(int) override {
    ++bindCount;
    releaseDuplication();
    device = true;
    return base::Ok();
  }
  int32_t deviceRemovedReason() override { return removedReason; }
  // Uses up one scripted result per call and succeeds once they run out. A failure leaves no
  // duplication, so the next capture tries to rebuild it.
  base::Result<std::pair<int32_t, uint32_t>> duplicate(int) override {
    ++duplicateCount;
    int32_t hr = hrOK;
    if (!duplicateResults.empty()) {
      hr = duplicateResults.front();
      duplicateResults.pop_front();
    }
    duplication = hr >= 0;
    return std::pair{hr, rotation};
  }
  bool hasDuplication() override { return duplication; }
  int32_t acquireNextFrame(uint32_t timeoutMS, acquiredFrame& info) override {
    // Without a script the whole timeout passes in one call; a scripted frame costs 5 ms.
    if (frames.empty()) {
      clock.Advance(std::chrono::milliseconds(timeoutMS));
      return hrWaitTimeout;
    }
    current = frames.front();
    frames.pop_front();
    clock.Advance(5ms);
    // A failed acquire holds no frame, so there is nothing to release.
    if (current.hr != hrOK) return current.hr;
    frameHeld = true;
    info.lastPresentTime = current.present;
    info.totalMetadataSize =
        current.noMetadata ? 0 : static_cast<uint32_t>(current.move.size() + current.dirty.size());
    return hrOK;
  }
  void releaseFrame() override { frameHeld = false; }
  int32_t frameMoveRects(std::span<uint8_t> buf, uint32_t& used) override {
    used = static_cast<uint32_t>(current.move.size());
    std::copy(current.move.begin(), current.move.end(), buf.begin());
    return hrOK;
  }
  int32_t frameDirtyRects(std::span<uint8_t> buf, uint32_t& used) override {
    used = static_cast<uint32_t>(current.dirty.size());
    if (used > buf.size()) return static_cast<int32_t>(0x887A0003u);  // more data
    std::copy(current.dirty.begin(), current.dirty.end(), buf.begin());
    return hrOK;
  }
  base::Result<textureInfo> frameTexture() override {
    // Fails a backend that asks for the texture after releasing the frame.
    if (!frameHeld) return base::Fail("dxgi: AcquireNextFrame reported success with no frame");
    return textureInfo{texW, texH, format};
  }
  void releaseFrameTexture() override {}
  bool hasStaging() override { return staging; }
  int32_t createStaging(int w, int, uint32_t) override {
    staging = true;
    stagingW = w;
    return hrOK;
  }
  // Takes a snapshot, so pixels painted later show up in a capture just when another frame
  // arrives.
  void copyFrameToStaging() override { stagingPix = desktop; }
  int32_t mapStaging(mappedSurface& out) override {
    ++mapCount;
    out.data = stagingPix.data();
    // Rows are packed without padding, so offsets in staging and in the painted desktop agree.
    out.pitch = stagingW * 4;
    return hrOK;
  }
  void unmapStaging() override {}
  // The three releases build on each other, each dropping what the one before drops and more.
  void releaseDuplication() override { staging = duplication = false; }
  void releaseDevice() override {
    releaseDuplication();
    device = false;
  }
  void releaseAll() override {
    releaseDevice();
    factory = false;
  }
};

class DuplicationTest : public ::testing::Test {
 protected:
  // Opens a backend with no hooks. Calling it again points api at the new fake, while the clock
  // runs on across backends.
  std::shared_ptr<Backend> open(const Options& opts = {}) {
    auto owned = std::make_unique<fakeApi>(clock);
    api = owned.get();
    auto b = newDuplicationBackend(std::move(owned), opts, clock, {});
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    return b ? *b : nullptr;
  }

  base::FakeClock clock;
  fakeApi* api = nullptr;
};

// The cast throws if the backend lacks the interface, which fails the test.
template <typename T>
T& as(const std::shared_ptr<Backend>& b) {
  return dynamic_cast<T&>(*b);
}

// Copies the rectangles out, so that they can be compared as a plain vector.
std::vector<Rect> damageOf(const std::shared_ptr<Backend>& b) {
  const DamageReport d = as<DamageReporter>(b).Damage();
  return {d.Rects.begin(), d.Rects.end()};
}

TEST_F(DuplicationTest, DirtyRectangleBecomesTheDamageAndOnlyItsRowsAreCopied) {
  auto b = open();
  ASSERT_NE(b, nullptr);
  api->frames.push_back({});
  std::vector<uint8_t> buf;
  auto first = as<RegionCapturerInto>(b).CaptureRegionInto(buf, 0, 0, 8, 4);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(buf, api->desktop);
  // There was no earlier capture to compare with, so the damage is unknown and the whole region
  // was copied.
  EXPECT_FALSE(as<DamageReporter>(b).Damage().Known);

  // The desktop changes in (2,1)-(5,3); a byte outside it in the caller's
  // buffer shows whether anything else was written.
  for (int y = 1; y < 3; ++y) {
    for (int x = 2; x < 5; ++x) api->desktop[(y * 8 + x) * 4] = 0x99;
  }
  // Pixel (0,0) lies outside the damage, so this byte survives just if nothing but the damaged
  // rows is written.
  buf[0] = 0xAB;
  api->frames.push_back({.dirty = dirtyRecord(2, 1, 5, 3)});
  auto next = as<ChangeReportingCapturer>(b).CaptureRegionIntoIfChanged(buf, 0, 0, 8, 4);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  ASSERT_TRUE(next->has_value());
  // Edges 2 to 5 and 1 to 3 become a width of 3 and a height of 2.
  EXPECT_THAT(damageOf(b), ElementsAre(Rect{2, 1, 3, 2}));
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(buf[(1 * 8 + 2) * 4], 0x99);

  // No new frame: no image, nothing mapped.
  const int maps = api->mapCount;
  // No frame is queued, so the poll times out and the unchanged region is skipped before mapping.
  auto same = as<ChangeReportingCapturer>(b).CaptureRegionIntoIfChanged(buf, 0, 0, 8, 4);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->has_value());
  EXPECT_EQ(api->mapCount, maps);
  // Without skipping the same picture comes back with empty known damage.
  ASSERT_TRUE(b->CaptureRegion(0, 0, 8, 4).has_value());
  EXPECT_TRUE(as<DamageReporter>(b).Damage().Known);
  EXPECT_TRUE(damageOf(b).empty());
}

// Each case captures twice, as damage is known just from the second capture of a region on. A new
// backend per case also keeps the metadata buffer at the size of that case's frame, which the move
// case needs in order to fill it.
TEST_F(DuplicationTest, DamageTable) {
  struct {
    const char* what;
    scriptedFrame frame;
    Rect region;
    bool known;
    // Expected in region coordinates. In the first case the damage covers rows 0 and 1 and the
    // region starts at (4,1), so row 1 with columns 4 to 7 remains and is reported as (0,0) with
    // size 4x1.
    std::vector<Rect> rects;
  } cases[] = {
      {"clipped to the region", {.dirty = dirtyRecord(0, 0, 8, 2)}, {4, 1, 4, 3}, true, {{0, 0, 4, 1}}},
      {"no metadata", {.noMetadata = true}, {0, 0, 8, 4}, false, {}},
      {"move rectangles fill the buffer", {.move = std::vector<uint8_t>(24, 0)}, {0, 0, 8, 4}, false, {}},
      {"overlapping rectangles merge",
       {.dirty =
            [] {
              // The two 2x2 squares share pixel (1,1) and merge into one 3x3 rectangle.
              auto a = dirtyRecord(0, 0, 2, 2), c = dirtyRecord(1, 1, 3, 3);
              a.insert(a.end(), c.begin(), c.end());
              return a;
            }()},
       {0, 0, 8, 4},
       true,
       {{0, 0, 3, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = open();
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> buf;
    api->frames.push_back({});
    ASSERT_TRUE(
        as<RegionCapturerInto>(b).CaptureRegionInto(buf, c.region.X, c.region.Y, c.region.W, c.region.H));
    api->frames.push_back(c.frame);
    ASSERT_TRUE(
        as<RegionCapturerInto>(b).CaptureRegionInto(buf, c.region.X, c.region.Y, c.region.W, c.region.H));
    EXPECT_EQ(as<DamageReporter>(b).Damage().Known, c.known);
    EXPECT_EQ(damageOf(b), c.rects);
  }
}

TEST_F(DuplicationTest, FirstFrameWaitAndAdoption) {
  // Pointer-only frames for the whole budget: no image yet.
  auto b = open();
  ASSERT_NE(b, nullptr);
  // An all-zero picture is not adopted, so the backend goes on waiting.
  api->desktop.assign(api->desktop.size(), 0);
  // More than the budget can use: at 5 ms each, 50 frames fill the 250 ms, and the rest stay
  // queued.
  for (int i = 0; i < 100; ++i) api->frames.push_back({.present = 0});
  auto img = b->CaptureRegion(0, 0, 8, 4);
  ASSERT_FALSE(img.has_value());
  // This is the plain timeout text, not the pointer-only one, because the loop ended at its
  // deadline.
  EXPECT_EQ(img.error().message(), "dxgi: no desktop image yet");
  EXPECT_TRUE(base::Is(img.error(), errNoDesktopImageYet));

  // A pointer-only first frame that shows ink is adopted, once.
  auto c = open();
  ASSERT_NE(c, nullptr);
  api->frames.push_back({.present = 0});
  auto adopted = c->CaptureRegion(0, 0, 8, 4);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().message();
  // The byte painted by default shows that the desktop was really copied.
  EXPECT_EQ(adopted->Pix[0], 0x10);
  EXPECT_FALSE(as<DamageReporter>(c).Damage().Known);

  // Nothing at all within the budget.
  auto d = open();
  ASSERT_NE(d, nullptr);
  const base::SteadyTime start = clock.SteadyNow();
  auto none = d->CaptureRegion(0, 0, 8, 4);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "dxgi: no desktop image yet");
  // A single acquire was given the full budget, and no second wait followed.
  EXPECT_EQ(clock.SteadyNow() - start, 250ms);
}

// Walks through a lock screen: access is lost, two rebuilds are refused, a third works, and images
// return with the capture after that.
TEST_F(DuplicationTest, AccessLostThenRefusedThenResumed) {
  auto b = open();
  ASSERT_NE(b, nullptr);
  api->frames.push_back({});
  ASSERT_TRUE(b->CaptureRegion(0, 0, 8, 4).has_value());

  api->frames.push_back({.hr = hrAccessLost});
  // Answers for the next two rebuilds; the third finds the script empty and succeeds.
  api->duplicateResults = {hrAccessDenied, hrAccessDenied};
  auto lost = b->CaptureRegion(0, 0, 8, 4);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(
      lost.error().message(),
      "dxgi: recreate after access lost: dxgi: desktop duplication refused (the lock screen, a UAC prompt or "
      "Ctrl+Alt+Del is in front; capture resumes when it closes)");

  // Half of the retry interval, so the gate turns the attempt down without calling the platform.
  clock.Advance(500ms);
  auto waiting = b->CaptureRegion(0, 0, 8, 4);
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().message(), "dxgi: duplication unavailable, waiting to retry");

  // Now exactly one second after the first attempt, which is when the gate opens again.
  clock.Advance(500ms);
  auto refused = b->CaptureRegion(0, 0, 8, 4);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("refused"));

  clock.Advance(1s);
  auto recreated = b->CaptureRegion(0, 0, 8, 4);
  ASSERT_FALSE(recreated.has_value());
  // The successful rebuild still answers with an error, as no frame has come from it yet.
  EXPECT_EQ(recreated.error().message(), "dxgi: duplication recreated, retry");

  api->frames.push_back({});
  auto img = b->CaptureRegion(0, 0, 8, 4);
  ASSERT_TRUE(img.has_value()) << img.error().message();
  // One call at set-up, two refused and one that worked; the paced capture added none.
  EXPECT_EQ(api->duplicateCount, 4);
}

// A mode change takes the duplication's access away; the display that was
// asked for may be missing from the list while it happens and back after.
TEST_F(DuplicationTest, ChosenDisplayThatComesBackIsCapturedAgain) {
  // Built by hand, because the second monitor must be listed before set-up runs.
  auto owned = std::make_unique<fakeApi>(clock);
  api = owned.get();
  outputInfo second;
  second.deviceName = "\\\\.\\DISPLAY2";
  second.left = 8;
  // Spans 8 to 14, so it is 6 wide and lies just right of the first monitor.
  second.right = 14;
  second.bottom = 3;
  api->outputs.push_back(second);
  auto made = newDuplicationBackend(std::move(owned), {"\\\\.\\DISPLAY2", false}, clock, {});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  std::shared_ptr<Backend> b = *made;
  EXPECT_EQ(as<CapturePositioner>(b).CapturePosition(), (Rect{8, 0, 6, 3}));

  // Gone from a complete list: the fallback is captured meanwhile.
  api->outputs.pop_back();
  api->frames.push_back({.hr = hrAccessLost});
  // The capture fails although the rebuild works, and the new position and ID can be read already.
  EXPECT_FALSE(b->CaptureRegion(0, 0, 6, 3).has_value());
  EXPECT_EQ(as<DisplayIdentifier>(b).DisplayID(), "\\\\.\\DISPLAY1");
  EXPECT_EQ(as<CapturePositioner>(b).CapturePosition(), (Rect{0, 0, 8, 4}));

  // Back at the next set-up.
  second.top = 1;
  second.bottom = 4;
  api->outputs.push_back(second);
  api->frames.push_back({.hr = hrAccessLost});
  // No image has arrived since the last rebuild to reset the gate, so the interval has to pass
  // first.
  clock.Advance(duplicationRetryInterval);
  EXPECT_FALSE(b->CaptureRegion(0, 0, 6, 3).has_value());
  EXPECT_EQ(as<DisplayIdentifier>(b).DisplayID(), "\\\\.\\DISPLAY2");
  EXPECT_EQ(as<CapturePositioner>(b).CapturePosition(), (Rect{8, 1, 6, 3}));
}

TEST_F(DuplicationTest, LostDeviceIsRebuilt) {
  auto b = open();
  ASSERT_NE(b, nullptr);
  api->frames.push_back({});
  ASSERT_TRUE(b->CaptureRegion(0, 0, 8, 4).has_value());
  base::log::Capture logs;
  api->frames.push_back({.hr = hrDeviceRemoved});
  auto r = b->CaptureRegion(0, 0, 8, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dxgi: duplication recreated, retry");
  auto rec = logs.Find("dxgi: D3D device lost, rebuilding it");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "hresult"), "0x887a0005");
  // One bind at set-up and one after the loss. The adapter is the same, but its device was
  // released, so it has to be bound again.
  EXPECT_EQ(api->bindCount, 2);
}

TEST_F(DuplicationTest, RotatedDisplay) {
  // A display turned 90 degrees: 4 x 8 on the desktop over an 8 x 4 surface.
  auto owned = std::make_unique<fakeApi>(clock);
  api = owned.get();
  api->outputs[0].right = 4;
  api->outputs[0].bottom = 8;
  api->rotation = rotation90;
  // The first byte of each pixel is its index, row * 8 + column, so every output pixel tells where
  // it came from.
  for (int i = 0; i < 32; ++i) api->desktop[i * 4] = static_cast<uint8_t>(i);
  auto b = newDuplicationBackend(std::move(owned), {}, clock, {});
  ASSERT_TRUE(b.has_value());
  api->frames.push_back({.dirty = dirtyRecord(0, 0, 1, 1)});
  auto img = (*b)->CaptureRegion(0, 0, 4, 8);
  ASSERT_TRUE(img.has_value()) << img.error().message();
  EXPECT_EQ((*b)->ScreenSize().value(), (Size{4, 8}));
  // Output (0,0) shows surface (0, 3); output (3,7) shows surface (7, 0).
  EXPECT_EQ(img->Pix[0], 24);
  EXPECT_EQ(img->Pix[(7 * 4 + 3) * 4], 7);
  // The same region with valid dirty records: it would be known damage on an upright display, but
  // a rotated one reports it as unknown.
  api->frames.push_back({.dirty = dirtyRecord(0, 0, 1, 1)});
  ASSERT_TRUE((*b)->CaptureRegion(0, 0, 4, 8).has_value());
  EXPECT_FALSE(as<DamageReporter>(*b).Damage().Known);
}

TEST_F(DuplicationTest, SurfaceMatchingNoOrientationIsCapturedUnrotated) {
  auto owned = std::make_unique<fakeApi>(clock);
  api = owned.get();
  // A 6x2 texture fits the listed 8x4 monitor in no orientation.
  api->texW = 6;
  api->texH = 2;
  api->desktop.resize(6 * 2 * 4);
  auto b = newDuplicationBackend(std::move(owned), {}, clock, {});
  ASSERT_TRUE(b.has_value());
  api->frames.push_back({});
  // Clamped to the texture's 6x2 and not to the listed 8x4, since the frame is read before the
  // region is clamped.
  auto img = (*b)->CaptureRegion(0, 0, 100, 100);
  ASSERT_TRUE(img.has_value()) << img.error().message();
  EXPECT_EQ(img->Width, 6);
  EXPECT_EQ((*b)->ScreenSize().value(), (Size{6, 2}));
}

TEST_F(DuplicationTest, SurfaceThatIsNotBGRA8GivesAnErrorForTheFrame) {
  auto b = open();
  ASSERT_NE(b, nullptr);
  // Opening worked because the format is not known until a frame arrives.
  api->format = 24;  // R10G10B10A2
  base::log::Capture logs;
  api->frames.push_back({});
  auto img = b->CaptureRegion(0, 0, 8, 4);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().message(), "dxgi: the duplicated surface is not BGRA8 (format 24); not capturing it");
  EXPECT_TRUE(logs.Has(base::log::Level::kError,
                       "dxgi: the duplicated surface is not BGRA8; its frames are refused"));
}

// Covers set-ups that fail, with their exact texts, and then how an unknown display ID is
// reported.
TEST_F(DuplicationTest, SetUpFailuresAndChoice) {
  struct {
    int32_t hr;
    const char* err;
  } cases[] = {
      {hrNotCurrentlyAvailable,
       "dxgi: desktop duplication not available (another app may be using it, or this is a remote desktop "
       "session)"},
      {static_cast<int32_t>(0x80004005u), "dxgi: DuplicateOutput: HRESULT 0x80004005"},
  };
  for (const auto& c : cases) {
    auto owned = std::make_unique<fakeApi>(clock);
    // Set before the fake is handed over, because set-up duplicates at once.
    owned->duplicateResults = {c.hr};
    auto b = newDuplicationBackend(std::move(owned), {}, clock, {});
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), c.err);
  }
  auto owned = std::make_unique<fakeApi>(clock);
  owned->outputs.clear();
  auto none = newDuplicationBackend(std::move(owned), {}, clock, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "dxgi: no attached outputs found");

  // An identifier missing from a short list is kept; from a complete one it
  // is replaced by the fallback's.
  for (bool complete : {true, false}) {
    auto o = std::make_unique<fakeApi>(clock);
    o->complete = complete;
    auto b = newDuplicationBackend(std::move(o), {"gone", false}, clock, {});
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(as<DisplayIdentifier>(*b).DisplayID(), complete ? "\\\\.\\DISPLAY1" : "gone");
    // The single listed output leaves no other display to move to.
    EXPECT_FALSE(as<Resharer>(*b).CanReshare());
  }
}

TEST_F(DuplicationTest, CloseTwiceThenCapturesFail) {
  auto b = open();
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->Close().has_value());
  EXPECT_TRUE(b->Close().has_value());
  // The backend object is still alive here, so the fake can be read; a missing factory shows that
  // everything was released.
  EXPECT_FALSE(api->factory);
  EXPECT_EQ(b->CaptureRegion(0, 0, 8, 4).error().message(), "dxgi: backend closed");
  EXPECT_EQ(b->ScreenSize().error().message(), "dxgi: backend closed");
  // The position outlives closing, unlike the screen size, which then gives an error.
  EXPECT_EQ(as<CapturePositioner>(b).CapturePosition(), (Rect{0, 0, 8, 4}));
}

TEST(RetryGateTest, OncePerInterval) {
  base::FakeClock clock;
  retryGate gate(1s, clock);
  EXPECT_TRUE(gate.allow());
  EXPECT_FALSE(gate.allow());
  clock.Advance(999ms);
  EXPECT_FALSE(gate.allow());
  // Completes the interval to the millisecond; the gate is open at its end, not just past it.
  clock.Advance(1ms);
  EXPECT_TRUE(gate.allow());
  // Opens the gate at once, although the previous call had just started a new interval.
  gate.reset();
  EXPECT_TRUE(gate.allow());
}

}  // namespace
}  // namespace kavrin::screen
