/*
 * Checks the pen conversions against worked values, then drives penRouter with a fake digitizer
 * port and a fake synthetic pen. Both fakes append what they receive to lists in the fixture, and
 * the route helper tells from the list that grew where each sample went. Tests steer the fakes
 * through the fixture as well: fail_ breaks digitizer writes while the router is running, and
 * canCreate_ decides whether a synthetic pen can be had.
 */
#include "server/internal/input/sendinput/pen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace kavrin::input::sendinput {
namespace {

using ::testing::ElementsAre;

constexpr uint8_t hover = penBitInRange;
constexpr uint8_t touch = penBitInRange | penBitTouching;

TEST(PenPointTest, MapsOntoTheDisplayWithOnePixelOfSlack) {
  // Two 1920x1080 displays side by side; the digitizer on the right one.
  const virtualDesktop desk{0, 0, 3840, 1080};
  const vmulti::Rect right{1920, 0, 3840, 1080};
  // 32768 × 3840 - 1920 × 65535 leaves 1920, and divided by the display's width that is 1: just
  // right of its left edge.
  EXPECT_EQ(vmultiPenPoint(32768, 0, desk, right), (std::pair<uint16_t, uint16_t>{1, 0}));
  EXPECT_EQ(vmultiPenPoint(65535, 65535, desk, right), (std::pair<uint16_t, uint16_t>{65535, 65535}));
  // Pixel 1919 is one pixel left of the display: it maps to its edge.
  const uint16_t onePixelLeft = static_cast<uint16_t>(1919 * 65535 / 3840 + 1);
  // The + 1 makes up for truncation: 32751 maps back to pixel 1919, while 32750 would map to 1918
  // and already lie outside the slack.
  ASSERT_EQ(int64_t(onePixelLeft) * 3840 / 65535, 1919);
  EXPECT_EQ(vmultiPenPoint(onePixelLeft, 0, desk, right), (std::pair<uint16_t, uint16_t>{0, 0}));
  const uint16_t twoPixelsLeft = static_cast<uint16_t>(1918 * 65535 / 3840);
  EXPECT_EQ(vmultiPenPoint(twoPixelsLeft, 0, desk, right), std::nullopt);
  // Unknown geometry.
  EXPECT_EQ(vmultiPenPoint(0, 0, virtualDesktop{0, 0, 0, 1080}, right), std::nullopt);
  EXPECT_EQ(vmultiPenPoint(0, 0, desk, vmulti::Rect{}), std::nullopt);
}

TEST(PenValuesTest, DigitizerReport) {
  struct tc {
    uint8_t flags;
    uint8_t buttons;
  };
  for (const tc& c :
       {tc{hover, vmulti::BtnInRange}, tc{touch, vmulti::BtnInRange | vmulti::BtnPress},
        tc{hover | penBitEraser, vmulti::BtnInRange | vmulti::BtnInvert},
        tc{touch | penBitEraser, vmulti::BtnInRange | vmulti::BtnInvert | vmulti::BtnEraser}, tc{0, 0}}) {
    EXPECT_EQ(penInputVMulti(PenSample{.flags = c.flags}, 0, 0, 8191).buttons, c.buttons) << int(c.flags);
  }
  // Position comes from tx and ty, not from the sample. 32768 × 32767 / 65535 is 16383.75, cut to
  // 16383.
  const auto full = penInputVMulti(PenSample{.flags = touch, .pressure = 65535}, 65535, 32768, 8191);
  EXPECT_EQ(full.x, 32767);
  EXPECT_EQ(full.y, 16383);
  EXPECT_EQ(full.pressure, 8191);
  EXPECT_EQ(penInputVMulti(PenSample{.pressure = 32768}, 0, 0, 8191).pressure, 4095);
}

TEST(PenValuesTest, TiltBytes) {
  struct tc {
    int16_t in;
    int8_t want;
  };
  // Rounding goes up for both signs: 63.5 becomes 64, -63.5 becomes -63, and the smallest tilt of
  // 1 already gives 1 while -1 gives 0. 12000 and -32768 exceed 90 degrees and are clamped.
  for (const tc& c : {tc{9000, 127}, tc{-9000, -127}, tc{12000, 127}, tc{-32768, -127}, tc{4500, 64},
                      tc{-4500, -63}, tc{1, 1}, tc{-1, 0}, tc{0, 0}}) {
    EXPECT_EQ(vmultiTilt(c.in), c.want) << c.in;
  }
}

TEST(SyntheticRecordTest, Values) {
  const virtualDesktop desk{-1920, 0, 3840, 1080};
  const auto r = syntheticPenSample(PenSample{.flags = touch,
                                              .x = 0,
                                              .y = 65535,
                                              .pressure = 65535,
                                              .tiltX = -4550,
                                              .tiltY = 4599,
                                              .rotation = 950},
                                    0, desk);
  EXPECT_EQ(r.px, -1920);
  EXPECT_EQ(r.py, 1079);
  EXPECT_EQ(r.pressure, 1024u);
  EXPECT_EQ(r.rotation, 9u);
  EXPECT_EQ(r.tiltX, -45);
  EXPECT_EQ(r.tiltY, 45);
  EXPECT_EQ(r.penMask, 0x0Fu);
  EXPECT_EQ(r.penFlags, 0u);
  EXPECT_EQ(syntheticPenSample(PenSample{.flags = hover | penBitEraser}, 0, desk).penFlags, 2u);
  EXPECT_EQ(syntheticPenSample(PenSample{.flags = touch | penBitEraser}, 0, desk).penFlags, 6u);
  EXPECT_EQ(syntheticPenSample(PenSample{.x = 65535}, 0, virtualDesktop{5, 7, 1, 1}).px, 5);
}

TEST(SyntheticRecordTest, Transitions) {
  const virtualDesktop desk{0, 0, 100, 100};
  uint32_t prev = 0;
  std::vector<uint32_t> flags;
  for (uint8_t f : {hover, touch, touch, hover, uint8_t(0)}) {
    // Each result is fed back as the next call's previous flags, as down and up depend on the
    // contact bit in it.
    prev = syntheticPenSample(PenSample{.flags = f}, prev, desk).pointerFlags;
    flags.push_back(prev);
  }
  // 0x6002 is in range, primary and confidence; 0x6016 adds contact and first button. A pen that
  // appears hovering or leaves from hovering is an update, with no down or up.
  EXPECT_THAT(flags, ElementsAre(0x6002u | pointerFlagUpdate, 0x6016u | pointerFlagDown,
                                 0x6016u | pointerFlagUpdate, 0x6002u | pointerFlagUp, pointerFlagUpdate));
}

// ---- Routing ----

struct fakePort final : vmulti::controlPort {
  // Both pointers lead into the fixture and must be set before the first write. The records thus
  // outlive the port, which goes away with the device when a write fails.
  std::vector<base::Bytes>* writes;
  std::optional<base::Error>* fail;
  vmulti::Rect display;
  bool displayKnown = true;
  base::Result<void> Write(base::ByteView r) override {
    if (*fail) return base::Fail(**fail);
    writes->emplace_back(r.begin(), r.end());
    return base::Ok();
  }
  base::Result<vmulti::Rect> DisplayRect() override {
    if (!displayKnown) return base::Fail("vmulti: no pointer device matches this digitizer");
    return display;
  }
  base::Result<void> Close() override { return base::Ok(); }
};

struct fakeSynthetic final : syntheticPen {
  std::vector<PenSample>* sent;
  base::Result<void> Send(const PenSample& s) override {
    sent->push_back(s);
    return base::Ok();
  }
};

// The desktop is two displays wide: the primary on the left, the digitizer's on the right. The
// host's callbacks hold this fixture's address, so a router must not be used after the fixture is
// gone.
class RouterTest : public ::testing::Test {
 protected:
  penHost host() {
    return penHost{
        .logPrefix = "sendinput: ",
        .desktop =
            [] {
              return virtualDesktop{0, 0, 3840, 1080};
            },
        .primaryDisplay =
            [] {
              return vmulti::Rect{0, 0, 1920, 1080};
            },
        .createSynthetic = [this]() -> std::unique_ptr<syntheticPen> {
          // Counted before the refusal below, so failed attempts show up in created_ too.
          ++created_;
          if (!canCreate_) return nullptr;
          auto p = std::make_unique<fakeSynthetic>();
          p->sent = &synthetic_;
          return p;
        },
        .syntheticAvailable = [this] { return canCreate_; },
    };
  }

  // A router with a digitizer on the right half of the desktop.
  std::unique_ptr<penRouter> withDigitizer(bool displayKnown = true) {
    auto r = std::make_unique<penRouter>(host());
    auto port = std::make_unique<fakePort>();
    port->writes = &digitizer_;
    port->fail = &fail_;
    port->display = {1920, 0, 3840, 1080};
    port->displayKnown = displayKnown;
    r->setDigitizer(std::make_unique<vmulti::Device>(std::move(port), vmulti::penReport{5, 8191},
                                                     vmulti::mouseReport{3}, true, "k"));
    return r;
  }

  // Where each sample went: 'd' digitizer, 's' synthetic.
  std::string route(penRouter& r, std::initializer_list<PenSample> samples) {
    std::string out;
    for (const PenSample& s : samples) {
      const size_t d = digitizer_.size(), syn = synthetic_.size();
      EXPECT_TRUE(r.Input(s));
      // The digitizer is looked at first: an ending sample that also takes the synthetic pen out
      // grows both lists and still counts as 'd'.
      out += digitizer_.size() > d ? 'd' : synthetic_.size() > syn ? 's' : '-';
    }
    return out;
  }

  std::vector<base::Bytes> digitizer_;
  std::vector<PenSample> synthetic_;
  std::optional<base::Error> fail_;
  bool canCreate_ = true;
  int created_ = 0;
};

// 49152 is about desktop pixel 2880, the middle of the right display; 16384 is about 960, the
// middle of the left one.
constexpr uint16_t onRight = 49152;  // x on the digitizer's display
constexpr uint16_t onLeft = 16384;   // x well off it

TEST_F(RouterTest, StrokeOnTheDisplayGoesToTheDigitizerAndWanderingSamplesToTheSyntheticPen) {
  auto r = withDigitizer();
  EXPECT_EQ(route(*r, {{hover, onRight, 100},
                       {touch, onRight, 100},
                       {touch, onLeft, 100},
                       {touch, onRight, 200},
                       {hover, onRight, 200},
                       {0, onRight, 200}}),
            "ddsddd");
  // The ending sample goes where the stroke went, and to the synthetic pen
  // when it too lies off the display.
  EXPECT_EQ(route(*r, {{touch, onRight, 100}, {touch, onLeft, 100}, {0, onLeft, 100}}), "dss");
  // Reports of both strokes pile up in digitizer_, so index 0 is the first hover; byte 2 holds the
  // report id and byte 3 the buttons.
  EXPECT_EQ(digitizer_[0][2], 5);
  EXPECT_EQ(digitizer_[0][3], vmulti::BtnInRange);
}

// A digitizer stroke whose wandering samples brought the synthetic pen into
// range or contact: by the time the stroke has ended, the synthetic pen has
// been taken out too, where it last was, and only once.
TEST_F(RouterTest, SyntheticPenBroughtInByAWanderingStrokeLeavesWhenTheStrokeEnds) {
  struct tc {
    const char* name;
    std::vector<PenSample> stroke;
    std::string route;
    std::vector<std::pair<uint8_t, uint16_t>> synthetic;  // flags and x of each synthetic sample
  } cases[] = {
      {"back on the display before the end",
       {{touch, onRight, 100}, {touch, onLeft, 100}, {touch, onRight, 200}, {0, onRight, 200}},
       "dsdd",
       {{touch, onLeft}, {0, onLeft}}},
      {"hovering off and back",
       {{hover, onRight, 100}, {hover, onLeft, 100}, {hover, onRight, 100}, {0, onRight, 100}},
       "dsdd",
       {{hover, onLeft}, {0, onLeft}}},
      {"ending off the display",
       {{touch, onRight, 100}, {touch, onLeft, 100}, {0, onLeft, 100}},
       "dss",
       {{touch, onLeft}, {0, onLeft}}},
      {"never off the display", {{touch, onRight, 100}, {0, onRight, 100}}, "dd", {}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    // Only synthetic_ is compared as a whole, so only it is cleared; route looks at growth alone.
    // The new router keeps one case's stroke state out of the next.
    synthetic_.clear();
    auto r = withDigitizer();
    std::string got;
    for (const PenSample& s : c.stroke) got += route(*r, {s});
    EXPECT_EQ(got, c.route);
    std::vector<std::pair<uint8_t, uint16_t>> sent;
    for (const PenSample& s : synthetic_) sent.emplace_back(s.flags, s.x);
    // An exact match shows the removal sent once, with x still onLeft even when the stroke ended
    // on the right.
    EXPECT_EQ(sent, c.synthetic);
  }
}

TEST_F(RouterTest, StrokeStartingOffTheDisplayIsSyntheticThroughout) {
  base::log::Capture logs;
  auto r = withDigitizer();
  // The second sample is on the digitizer's display yet stays synthetic, since the first one fixed
  // the route.
  EXPECT_EQ(route(*r, {{hover, onLeft, 0}, {touch, onRight, 0}, {0, onRight, 0}}), "sss");
  EXPECT_EQ(route(*r, {{touch, onLeft, 0}, {0, onLeft, 0}}), "ss");
  int infos = 0;
  for (const auto& rec : logs.Records()) {
    if (rec.msg ==
        "sendinput: pen is aimed outside the digitizer's display, injecting as a synthetic pointer for "
        "this stroke") {
      ++infos;
    }
  }
  EXPECT_EQ(infos, 2);
}

TEST_F(RouterTest, UnknownDisplayAssumesThePrimaryAndWarnsOnce) {
  base::log::Capture logs;
  auto r = withDigitizer(false);
  // The primary is the left display here.
  EXPECT_EQ(route(*r, {{hover, onLeft, 0}, {0, onLeft, 0}, {hover, onLeft, 0}, {0, onLeft, 0}}), "dddd");
  int warnings = 0;
  for (const auto& rec : logs.Records()) {
    if (rec.msg.starts_with("sendinput: cannot tell which display the pen digitizer is mapped to"))
      ++warnings;
  }
  // Both strokes ask for the display and fail, but the router warns for the first only.
  // setDigitizer logs the failure in other words, which the prefix does not match.
  EXPECT_EQ(warnings, 1);
}

TEST_F(RouterTest, FailedDigitizerWriteFallsBackForGood) {
  base::log::Capture logs;
  auto r = withDigitizer();
  EXPECT_EQ(r->Support(), PenTablet);
  EXPECT_EQ(route(*r, {{hover, onRight, 0}}), "d");
  fail_ = base::Error("device removed");
  EXPECT_EQ(route(*r, {{touch, onRight, 0}}), "s");
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn,
                       "sendinput: vmulti pen write failed, falling back to synthetic pointer"));
  EXPECT_EQ(r->digitizer(), nullptr);
  EXPECT_EQ(r->Support(), PenPointer);
  // Clearing the error changes nothing for this router: it dropped the digitizer at the failed
  // write.
  fail_.reset();
  EXPECT_EQ(route(*r, {{touch, onRight, 0}, {0, onRight, 0}, {hover, onRight, 0}}), "sss");
  EXPECT_EQ(created_, 1);
}

TEST_F(RouterTest, NoPenDeviceAtAll) {
  canCreate_ = false;
  penRouter r(host());
  EXPECT_EQ(r.Support(), PenNone);
  for (int i = 0; i < 2; ++i) {
    auto e = r.Input(PenSample{.flags = hover});
    // The first pass fails at creation, the second at the remembered attempt, with the same text.
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "pen device not available");
  }
  // Tried once, on demand.
  EXPECT_EQ(created_, 1);
}

TEST_F(RouterTest, SyntheticPenMadeOnDemandOnce) {
  penRouter r(host());
  // The host says a pen can be made, which is enough before one exists.
  EXPECT_EQ(r.Support(), PenPointer);
  ASSERT_TRUE(r.Input(PenSample{.flags = hover, .x = 7}));
  ASSERT_TRUE(r.Input(PenSample{.flags = 0, .x = 8}));
  EXPECT_EQ(created_, 1);
  ASSERT_EQ(synthetic_.size(), 2u);
  EXPECT_EQ(synthetic_[0].x, 7);
  EXPECT_EQ(r.Support(), PenPointer);
  r.Close();
  EXPECT_EQ(r.digitizer(), nullptr);
}

}  // namespace
}  // namespace kavrin::input::sendinput
