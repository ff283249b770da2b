/*
 * Runs the X11 capture backend against a private Xvfb server and checks its pixels, damage reports
 * and choice of display. The fixture starts the server and opens a second connection, through
 * which tests lay out monitors and draw, while the backend has to notice those changes over its
 * own connection. Captures are judged by marker bytes planted in the caller's buffer, by known
 * colours, or by comparison with an independent XGetImage read. What a capture reports depends on
 * the buffer, region and display of the one before it, so the order of draws and captures inside a
 * test is part of what it checks. The pixel layout check at the end needs no server.
 */
#include "server/internal/screen/screen_x11.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/internal/screen/screen.h"
#include "tests/xvfb/xvfb.h"

// clang-format off
// After every other header: Xlib's macros would clash with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

namespace kavrin::screen {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using PrivateXServer = kavrin::testing::PrivateXServer;

// A monitor to lay out, with its place and size in root window pixels. The name becomes the
// monitor's atom, and the tests expect it back as the display's identifier.
struct monitorSpec {
  const char* name;
  int x, y, w, h;
  bool primary;
};

// Gives each test its own X server, so monitors, windows and drawings left by one test cannot
// reach the next. The backend under test is not kept here; tests open it themselves, often after
// laying out monitors.
class ScreenX11Test : public ::testing::Test {
 protected:
  // Depth 24 gives the 4-byte BGRA pixels that the byte checks below count on.
  void SetUp() override { start("1920x1080x24"); }

  // Starts the server and connects to it. A failed ASSERT leaves other_ null, which TearDown
  // allows for.
  void start(const char* screen) {
    server_ = std::make_unique<PrivateXServer>(screen);
    ASSERT_FALSE(server_->name().empty()) << "Xvfb did not start";
    // New, Displays and Warm are given no display name here; they find the server through DISPLAY.
    // It must therefore be set before a test calls them, and it replaces the value of the test
    // before.
    setenv("DISPLAY", server_->name().c_str(), 1);
    other_ = XOpenDisplay(server_->name().c_str());
    ASSERT_NE(other_, nullptr);
  }

  // The connection is closed while the server still runs: server_ is destroyed with the fixture,
  // which happens after TearDown.
  void TearDown() override {
    if (other_ != nullptr) XCloseDisplay(other_);
  }

  // Replaces the screen's monitors: the first takes over the server's one
  // output (so its automatic monitor goes away), the others have none.
  void setMonitors(const std::vector<monitorSpec>& specs) {
    Window root = DefaultRootWindow(other_);
    XRRScreenResources* res = XRRGetScreenResources(other_, root);
    ASSERT_NE(res, nullptr);
    ASSERT_GE(res->noutput, 1);
    for (size_t i = 0; i < specs.size(); ++i) {
      // The argument is the number of outputs the monitor has room for, so outputs[0] may be
      // written just for the first one.
      XRRMonitorInfo* m = XRRAllocateMonitor(other_, i == 0 ? 1 : 0);
      // False makes the server create the atom when the name is new, which it is on a fresh
      // server.
      m->name = XInternAtom(other_, specs[i].name, False);
      m->primary = specs[i].primary;
      m->x = specs[i].x;
      m->y = specs[i].y;
      m->width = specs[i].w;
      m->height = specs[i].h;
      // The size in millimetres, at 4 pixels to the millimetre: a width of 960 gives 240.
      m->mwidth = specs[i].w / 4;
      m->mheight = specs[i].h / 4;
      if (i == 0) m->outputs[0] = res->outputs[0];
      XRRSetMonitor(other_, root, m);
      XRRFreeMonitors(m);
    }
    XRRFreeScreenResources(res);
    // Waits until the server has handled the requests. The backend uses another connection, so
    // without this its next request could overtake the change.
    XSync(other_, False);
  }

  // Adds a monitor without an output beside the others, as a re-laid monitor
  // comes back.
  void addMonitor(const monitorSpec& spec) {
    // Unlike setMonitors, this leaves the server's output with the monitor that holds it, so the
    // monitors already there stay.
    XRRMonitorInfo* m = XRRAllocateMonitor(other_, 0);
    m->name = XInternAtom(other_, spec.name, False);
    m->primary = spec.primary;
    m->x = spec.x;
    m->y = spec.y;
    m->width = spec.w;
    m->height = spec.h;
    m->mwidth = spec.w / 4;
    m->mheight = spec.h / 4;
    XRRSetMonitor(other_, DefaultRootWindow(other_), m);
    XRRFreeMonitors(m);
    XSync(other_, False);
  }

  void deleteMonitor(const char* name) {
    // Atoms belong to the server, so interning the same name again finds the atom the monitor was
    // set with.
    XRRDeleteMonitor(other_, DefaultRootWindow(other_), XInternAtom(other_, name, False));
    XSync(other_, False);
  }

  // Fills a rectangle of the root window from the second connection.
  void draw(int x, int y, int w, int h, unsigned long pixel) {
    // The pixel is 0xRRGGBB on the depth 24 screen. Coordinates are those of the root window, not
    // of the captured display.
    Window root = DefaultRootWindow(other_);
    GC gc = XCreateGC(other_, root, 0, nullptr);
    XSetForeground(other_, gc, pixel);
    // By default a window's children clip what is drawn on it. IncludeInferiors paints over them,
    // so the whole rectangle changes even where a test has mapped a window.
    XSetSubwindowMode(other_, gc, IncludeInferiors);
    XFillRectangle(other_, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(other_, gc);
    // The drawing is finished on the server when this returns, so a capture that follows must show
    // it.
    XSync(other_, False);
  }

  // Opens a backend through New. On failure it records the error and returns null, so callers
  // check for null before using the result.
  std::shared_ptr<Backend> open(const Options& opts = {}) {
    auto b = New(opts);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().message());
    return b ? *b : nullptr;
  }

  // Outlives other_'s connection, which TearDown closes first.
  std::unique_ptr<PrivateXServer> server_;
  ::Display* other_ = nullptr;
};

// Reaches one of the optional interfaces of a backend. Casting to a reference throws std::bad_cast
// when the backend lacks the interface, so the test fails there instead of going on with a null
// pointer. The backend itself must not be null.
template <typename T>
T& as(const std::shared_ptr<Backend>& b) {
  return dynamic_cast<T&>(*b);
}

// Points at the four bytes of a pixel: blue, green, red and a fourth. Coordinates are relative to
// the image and are not checked. With a stride of 7680, pixel (100, 100) starts at 100 * 7680 +
// 100 * 4 = 768400.
const uint8_t* pixel(const Image& img, int x, int y) {
  return img.Pix.data() + static_cast<size_t>(y) * img.Stride + static_cast<size_t>(x) * 4;
}

// The number in a name is the display's place in the list, and the primary one is marked by a
// suffix. The primary is second here, which shows that being primary does not move a display to
// the front.
TEST_F(ScreenX11Test, MonitorsInDesktopOrderWithNamesAndIdentifiers) {
  setMonitors({{"LEFT", 0, 0, 960, 1080, false}, {"RIGHT", 960, 0, 960, 1080, true}});
  EXPECT_THAT(Displays(), ElementsAre(Display{"LEFT", "Display 1 (960\u00d71080)", 0, 0, 960, 1080, false},
                                      Display{"RIGHT", "Display 2 (960\u00d71080) \u2014 Primary", 960, 0,
                                              960, 1080, true}));
  // The same server lists the same identifiers again.
  EXPECT_EQ(Displays()[1].ID, "RIGHT");
}

TEST_F(ScreenX11Test, DisplayChoice) {
  // The heights differ, so a capture of the wrong display shows in the sizes too. The primary is
  // not the first, which tells a fallback to the primary from a fallback to the first display.
  setMonitors({{"LEFT", 0, 0, 960, 1080, false}, {"RIGHT", 960, 0, 960, 720, true}});
  struct {
    const char* asked;
    const char* captured;
    Rect position;
    const char* reshared;
  } cases[] = {
      {"", "RIGHT", {960, 0, 960, 720}, "LEFT"},
      {"LEFT", "LEFT", {0, 0, 960, 1080}, "RIGHT"},
      {"RIGHT", "RIGHT", {960, 0, 960, 720}, "LEFT"},
      {"no such display", "RIGHT", {960, 0, 960, 720}, "LEFT"},
  };
  // An empty or unknown identifier is not an error but selects the primary display. The desktop's
  // bounds are the same whichever display is captured.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto b = open({c.asked, false});
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(as<DisplayIdentifier>(b).DisplayID(), c.captured);
    EXPECT_EQ(as<CapturePositioner>(b).CapturePosition(), c.position);
    EXPECT_EQ(b->ScreenSize().value(), (Size{c.position.W, c.position.H}));
    EXPECT_EQ(as<DesktopBounder>(b).DesktopBounds(), (Rect{0, 0, 1920, 1080}));
    EXPECT_TRUE(as<Resharer>(b).CanReshare());
    // Reshare returns a further backend, on the other display, and leaves this one as it was.
    auto next = as<Resharer>(b).Reshare();
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(as<DisplayIdentifier>(*next).DisplayID(), c.reshared);
    // Captured after Reshare on purpose: the first backend must still work, on its own display.
    auto img = b->CaptureRegion(0, 0, c.position.W, c.position.H);
    ASSERT_TRUE(img.has_value()) << img.error().message();
    EXPECT_EQ(img->Width, c.position.W);
  }
}

// Without setMonitors the server's automatic monitor covers the whole screen and is the one
// display.
TEST_F(ScreenX11Test, OneDisplayCannotReshare) {
  auto b = open();
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(as<Resharer>(b).CanReshare());
  EXPECT_EQ(b->ScreenSize().value(), (Size{1920, 1080}));
}

// The pointer and the pen span the whole root window, so positions on the
// captured display are mapped onto the root, also where no monitor covers
// part of it (the left output turned off, the right one left at x 960).
TEST_F(ScreenX11Test, DesktopBoundsAreTheRootWindowThatAbsoluteInputSpans) {
  setMonitors({{"RIGHT", 960, 0, 960, 1080, true}});
  auto b = open();
  ASSERT_NE(b, nullptr);
  // The two differ here: the captured display starts at x 960, while the bounds still start at 0,
  // where no monitor is left.
  EXPECT_EQ(as<CapturePositioner>(b).CapturePosition(), (Rect{960, 0, 960, 1080}));
  EXPECT_EQ(as<DesktopBounder>(b).DesktopBounds(), (Rect{0, 0, 1920, 1080}));
}

TEST_F(ScreenX11Test, DrawnRectangleIsExactlyTheDamageAndThePixels) {
  auto b = open();
  ASSERT_NE(b, nullptr);
  // Starts empty; the capture sizes it to 1920 * 1080 * 4 = 8294400 bytes. The same vector must be
  // passed to the next capture, since damage is relative to what the buffer already holds.
  std::vector<uint8_t> buf;
  auto first = as<RegionCapturerInto>(b).CaptureRegionInto(buf, 0, 0, 1920, 1080);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->Pix.data(), buf.data());
  EXPECT_EQ(buf.size(), 1920u * 1080 * 4);
  // There is no earlier capture to compare with, so the first one cannot say what changed.
  EXPECT_FALSE(as<DamageReporter>(b).Damage().Known);

  // Bytes outside the damage are left alone by a damage-only copy.
  buf[0] = 0xAB;
  buf[buf.size() - 1] = 0xCD;
  draw(100, 100, 300, 200, 0x112233);
  auto next = as<ChangeReportingCapturer>(b).CaptureRegionIntoIfChanged(buf, 0, 0, 1920, 1080);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  // The outer result carries an error, the inner optional is empty when nothing changed; the two
  // are checked apart.
  ASSERT_TRUE(next->has_value());
  const Image& img = **next;
  DamageReport d = as<DamageReporter>(b).Damage();
  EXPECT_TRUE(d.Known);
  EXPECT_THAT(std::vector<Rect>(d.Rects.begin(), d.Rects.end()), ElementsAre(Rect{100, 100, 300, 200}));
  // The corners just inside the rectangle and a point in its middle. It spans x 100 to 399 and y
  // 100 to 299, since 100 + 300 is already outside. The colour 0x112233 lies in memory as 0x33,
  // 0x22, 0x11.
  for (auto [x, y] : {std::pair{100, 100}, {399, 100}, {100, 299}, {399, 299}, {250, 200}}) {
    EXPECT_EQ(pixel(img, x, y)[0], 0x33);
    EXPECT_EQ(pixel(img, x, y)[1], 0x22);
    EXPECT_EQ(pixel(img, x, y)[2], 0x11);
  }
  // One pixel beyond each side, to catch a copy that is a row or column too large or shifted.
  for (auto [x, y] : {std::pair{99, 100}, {400, 100}, {100, 99}, {100, 300}}) {
    EXPECT_NE(pixel(img, x, y)[0], 0x33) << x << "," << y;
  }
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(buf[buf.size() - 1], 0xCD);
}

// The region spans x 500 to 699 and y 400 to 499. The first drawing spans 450 to 549 both ways, so
// the overlap is x 500 to 549 and y 450 to 499, which relative to the region is (0, 50) with size
// 50x50. The second drawing misses the region and must add no rectangle.
TEST_F(ScreenX11Test, DamageIsRelativeToTheRegionAndClipped) {
  auto b = open();
  ASSERT_NE(b, nullptr);
  std::vector<uint8_t> buf;
  ASSERT_TRUE(as<RegionCapturerInto>(b).CaptureRegionInto(buf, 500, 400, 200, 100).has_value());
  draw(450, 450, 100, 100, 0xff0000);  // partly left of and below the region
  draw(10, 10, 20, 20, 0x00ff00);      // outside it
  auto img = as<RegionCapturerInto>(b).CaptureRegionInto(buf, 500, 400, 200, 100);
  ASSERT_TRUE(img.has_value()) << img.error().message();
  DamageReport d = as<DamageReporter>(b).Damage();
  EXPECT_TRUE(d.Known);
  EXPECT_THAT(std::vector<Rect>(d.Rects.begin(), d.Rects.end()), ElementsAre(Rect{0, 50, 50, 50}));
  // Index 2 is the red byte. The first and last pixel of the overlap are red, and the pixel right
  // of it is not.
  EXPECT_EQ(pixel(*img, 0, 50)[2], 0xff);
  EXPECT_EQ(pixel(*img, 49, 99)[2], 0xff);
  EXPECT_EQ(pixel(*img, 50, 50)[2], 0x00);
}

TEST_F(ScreenX11Test, NothingDrawnIsUnchangedWithoutCopying) {
  auto b = open();
  ASSERT_NE(b, nullptr);
  std::vector<uint8_t> buf;
  ASSERT_TRUE(as<RegionCapturerInto>(b).CaptureRegionInto(buf, 0, 0, 1920, 1080).has_value());
  // A byte the screen does not hold. It survives as long as nothing is copied over it, which is
  // how the checks below tell a skipped copy from a repeated one.
  buf[12345] = 0x5A;

  auto same = as<ChangeReportingCapturer>(b).CaptureRegionIntoIfChanged(buf, 0, 0, 1920, 1080);
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_FALSE(same->has_value());
  EXPECT_EQ(buf[12345], 0x5A);

  // Without skipping, the same buffer comes back with an empty known damage
  // list, and still nothing is copied into it.
  auto again = as<RegionCapturerInto>(b).CaptureRegionInto(buf, 0, 0, 1920, 1080);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Pix.data(), buf.data());
  EXPECT_TRUE(as<DamageReporter>(b).Damage().Known);
  EXPECT_TRUE(as<DamageReporter>(b).Damage().Rects.empty());
  EXPECT_EQ(buf[12345], 0x5A);

  // Another buffer gets the whole picture.
  std::vector<uint8_t> other;
  // Its contents are unknown to the backend, so an unchanged screen is no reason to skip the copy:
  // the buffer would stay without a picture.
  ASSERT_TRUE(as<RegionCapturerInto>(b).CaptureRegionInto(other, 0, 0, 1920, 1080).has_value());
  EXPECT_NE(other[12345], 0x5A);

  // Another region is a change: the picture, with damage unknown.
  auto moved = as<ChangeReportingCapturer>(b).CaptureRegionIntoIfChanged(buf, 0, 0, 640, 480);
  ASSERT_TRUE(moved.has_value());
  ASSERT_TRUE(moved->has_value());
  EXPECT_EQ((*moved)->Width, 640);
  EXPECT_FALSE(as<DamageReporter>(b).Damage().Known);
}

// The screen's pixels as XGetImage reads them, rows packed.
std::vector<uint8_t> readScreen(::Display* dpy, int x, int y, int w, int h) {
  // Reads through the test's connection, independently of the backend, so it can serve as the
  // expected picture. The pixels must be 4 bytes wide, as on the depth 24 screen.
  XImage* xi = XGetImage(dpy, DefaultRootWindow(dpy), x, y, static_cast<unsigned>(w),
                         static_cast<unsigned>(h), AllPlanes, ZPixmap);
  // An empty vector stands for a failed read; differenceFromScreen turns it into a message, so it
  // cannot pass for a match.
  if (xi == nullptr) return {};
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
  // Copied row by row because an XImage row may be longer than its pixels; bytes_per_line is the
  // distance between rows.
  for (int row = 0; row < h; ++row) {
    std::memcpy(out.data() + static_cast<size_t>(row) * w * 4,
                xi->data + static_cast<size_t>(row) * xi->bytes_per_line, static_cast<size_t>(w) * 4);
  }
  XDestroyImage(xi);
  return out;
}

// Where an image first differs from the screen at (x0, y0), or empty when it
// matches.
std::string differenceFromScreen(::Display* dpy, const Image& img, int x0 = 0, int y0 = 0) {
  // The size is taken from the image, so a frame of the wrong size is not noticed here; tests
  // check width and height themselves.
  const std::vector<uint8_t> want = readScreen(dpy, x0, y0, img.Width, img.Height);
  if (want.empty()) return "XGetImage failed";
  for (int y = 0; y < img.Height; ++y) {
    // The image is walked by its own stride while the expected rows are packed, so the two may be
    // laid out differently.
    const uint8_t* got = pixel(img, 0, y);
    const uint8_t* row = want.data() + static_cast<size_t>(y) * img.Width * 4;
    // Whole rows are compared first, as most match. The fourth byte of each pixel counts too.
    if (std::memcmp(got, row, static_cast<size_t>(img.Width) * 4) == 0) continue;
    // The row is known to differ, so the search below stops before its end.
    int x = 0;
    while (std::memcmp(got + x * 4, row + x * 4, 4) == 0) ++x;
    return "first difference at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
  }
  return "";
}

// Frames follow the screen through whole, partial and no changes: every
// frame equals what XGetImage reads, a still screen gives no frame, and the
// damage matches the change. A capture into a caller's buffer between two
// frames takes the damage away from the next frame, which is then read whole.
TEST_F(ScreenX11Test, FramesMatchTheScreenThroughWholeAndPartialChanges) {
  struct drawing {
    int x, y, w, h;
  };
  std::vector<drawing> scattered;  // more rectangles than are read one by one
  // Twelve rectangles 150 pixels apart and at most 41 wide, so none overlap. They run from (40,
  // 60) with size 30x20 to (1690, 260) with size 41x42.
  for (int i = 0; i < 12; ++i) scattered.push_back({40 + i * 150, 60 + (i % 5) * 200, 30 + i, 20 + 2 * i});
  const struct {
    const char* what;
    std::vector<drawing> draws;
    // Whether a capture into a separate buffer comes between the drawing and the frame. It uses up
    // the damage, so the next frame comes back whole with damage unknown, even when nothing was
    // drawn.
    bool otherCaptureBetween;
    bool wantFrame;
    bool wantKnown;
    std::vector<Rect> wantDamage;  // checked when known
  } steps[] = {
      {"whole screen", {{0, 0, 1920, 1080}}, false, true, true, {{0, 0, 1920, 1080}}},
      {"one rectangle", {{100, 100, 300, 200}}, false, true, true, {{100, 100, 300, 200}}},
      {"nothing", {}, false, false, false, {}},
      {"whole screen again", {{0, 0, 1920, 1080}}, false, true, true, {{0, 0, 1920, 1080}}},
      {"scattered", scattered, false, true, true, {}},
      {"corners",
       {{0, 0, 1, 1}, {1900, 1060, 20, 20}},
       false,
       true,
       true,
       {{0, 0, 1, 1}, {1900, 1060, 20, 20}}},
      {"three quarters", {{0, 0, 1920, 810}}, false, true, true, {{0, 0, 1920, 810}}},
      {"one rectangle after another capture", {{700, 300, 64, 64}}, true, true, false, {}},
      {"nothing after another capture", {}, true, true, false, {}},
      {"one rectangle again", {{800, 900, 50, 10}}, false, true, true, {{800, 900, 50, 10}}},
      {"nothing again", {}, false, false, false, {}},
  };
  // The steps expect the same from both ways of copying: frames, pixels and reported damage must
  // not depend on the option.
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole frame copies" : "damage-only copies");
    auto b = open({"", whole});
    ASSERT_NE(b, nullptr);
    auto& frames = as<FrameCapturer>(b);
    auto first = frames.CaptureFrame(0, 0, 1920, 1080, true);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(first->has_value()) << "the first frame is always captured";
    EXPECT_EQ(differenceFromScreen(other_, **first), "");
    EXPECT_FALSE(as<DamageReporter>(b).Damage().Known);
    // The address of the first frame's pixels. Later frames must have the same one, so a backend
    // that allocates for each frame fails.
    const uint8_t* buffer = (*first)->Pix.data();
    Image last = **first;
    unsigned long colour = 0x203040;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      for (const drawing& d : step.draws) {
        // Gives each rectangle another colour than the one before, so a missed update cannot match
        // by chance. The first step turns 0x203040 into 0xe654c1. A colour never repeats at once:
        // that would need 6 times the colour to equal an odd number modulo 2^24.
        colour = (colour * 7 + 0x050301) & 0xffffff;
        draw(d.x, d.y, d.w, d.h, colour);
      }
      if (step.otherCaptureBetween) {
        std::vector<uint8_t> buf;
        ASSERT_TRUE(as<RegionCapturerInto>(b).CaptureRegionInto(buf, 0, 0, 1920, 1080).has_value());
      }
      auto frame = frames.CaptureFrame(0, 0, 1920, 1080, true);
      ASSERT_TRUE(frame.has_value()) << frame.error().message();
      // Fatal, because the code below reads the frame when one is expected.
      ASSERT_EQ(frame->has_value(), step.wantFrame);
      if (!step.wantFrame) {
        // No frame is a promise that the previous one is still right, so that one is compared with
        // the screen.
        EXPECT_EQ(differenceFromScreen(other_, last), "") << "the last frame still shows the screen";
        continue;
      }
      const Image& img = **frame;
      EXPECT_EQ(img.Pix.data(), buffer) << "frames are captured in place";
      EXPECT_EQ(img.Width, 1920);
      EXPECT_EQ(img.Stride, 1920 * 4);
      EXPECT_EQ(differenceFromScreen(other_, img), "");
      const DamageReport d = as<DamageReporter>(b).Damage();
      EXPECT_EQ(d.Known, step.wantKnown);
      // Steps with known damage but no list, such as the scattered rectangles, leave the list
      // unchecked; their pixels have been compared above.
      if (d.Known && !step.wantDamage.empty()) {
        EXPECT_THAT(std::vector<Rect>(d.Rects.begin(), d.Rects.end()),
                    ::testing::UnorderedElementsAreArray(step.wantDamage));
      }
      last = img;
    }
  }
}

// Frames of parts of the screen, on a display that is not at the desktop's
// origin too: changes at the region's edges, straddling them, of one pixel
// and of odd sizes, inside a window, outside the region, and the region
// growing past the one the frames were kept for. Every frame equals the
// screen under the region, and its damage is the part of the change inside.
TEST_F(ScreenX11Test, FramesOfPartsOfTheScreenFollowEdgesOddSizesAndWindows) {
  // Three coordinate systems meet here: the region is relative to the display, the draws to the
  // root window, and the expected damage to the region.
  struct step {
    const char* what;
    Rect region;              // asked of the display
    std::vector<Rect> draws;  // on the root window
    bool window = false;      // the first draw is a new window, filled, over the screen
    bool wantFrame = true;
    bool wantKnown = true;
    std::vector<Rect> wantDamage;  // relative to the region
  };
  // Covers x 333 to 1333 and y 211 to 787, so its last pixel (1333, 787) is (1000, 576) inside it.
  // For the straddling step, the drawing at (300, 200) with size 40x20 ends at x 339 and y 219,
  // which leaves 7x9 pixels at the region's origin. The one at (1330, 780) keeps 4x8 pixels at
  // (997, 569).
  const Rect odd{333, 211, 1001, 577};
  // The steps share one backend and build on each other. The first frame after a change of region
  // has no known damage, so each region opens with such a step before damage is expected.
  const std::vector<step> singleSteps = {
      {"whole, first", {0, 0, 1920, 1080}, {}, false, true, false, {}},
      {"top-left pixel", {0, 0, 1920, 1080}, {{0, 0, 1, 1}}, false, true, true, {{0, 0, 1, 1}}},
      {"bottom-right pixel",
       {0, 0, 1920, 1080},
       {{1919, 1079, 1, 1}},
       false,
       true,
       true,
       {{1919, 1079, 1, 1}}},
      {"right columns", {0, 0, 1920, 1080}, {{1917, 0, 3, 1080}}, false, true, true, {{1917, 0, 3, 1080}}},
      {"bottom rows", {0, 0, 1920, 1080}, {{0, 1077, 1920, 3}}, false, true, true, {{0, 1077, 1920, 3}}},
      {"odd size", {0, 0, 1920, 1080}, {{501, 333, 77, 9}}, false, true, true, {{501, 333, 77, 9}}},
      {"a window", {0, 0, 1920, 1080}, {{601, 401, 133, 71}}, true, true, true, {{601, 401, 133, 71}}},
      {"odd region, first", odd, {}, false, true, false, {}},
      {"odd region, nothing", odd, {}, false, false, false, {}},
      {"odd region, its corners",
       odd,
       {{333, 211, 1, 1}, {1333, 787, 1, 1}},
       false,
       true,
       true,
       {{0, 0, 1, 1}, {1000, 576, 1, 1}}},
      {"odd region, straddled",
       odd,
       {{300, 200, 40, 20}, {1330, 780, 10, 10}},
       false,
       true,
       true,
       {{0, 0, 7, 9}, {997, 569, 4, 8}}},
      // A change elsewhere on the display makes a frame without damage.
      {"odd region, outside", odd, {{10, 10, 5, 5}, {1400, 900, 3, 3}}, false, true, true, {}},
      {"one pixel region, first", {1919, 0, 1, 1}, {}, false, true, false, {}},
      {"one pixel region", {1919, 0, 1, 1}, {{1900, 0, 20, 1}}, false, true, true, {{0, 0, 1, 1}}},
      {"grown past the kept one, first", {0, 0, 1920, 1080}, {}, false, true, false, {}},
      {"grown past the kept one",
       {0, 0, 1920, 1080},
       {{1000, 1000, 300, 79}},
       false,
       true,
       true,
       {{1000, 1000, 300, 79}}},
  };
  // Runs the steps on a new backend. The display's rectangle serves to find the region on the root
  // window for the comparison with the screen.
  auto run = [&](const std::vector<step>& steps, const Rect& display) {
    auto b = open();
    ASSERT_NE(b, nullptr);
    auto& frames = as<FrameCapturer>(b);
    unsigned long colour = 0x102030;
    std::vector<Window> windows;
    for (const step& st : steps) {
      SCOPED_TRACE(st.what);
      for (size_t i = 0; i < st.draws.size(); ++i) {
        const Rect& d = st.draws[i];
        colour = (colour * 7 + 0x050301) & 0xffffff;
        if (st.window && i == 0) {
          XSetWindowAttributes attrs{};
          // Keeps a window manager, if there is one, from moving or framing the window, so that it
          // covers exactly the rectangle expected as damage.
          attrs.override_redirect = True;
          // The server fills the window with this when it is mapped, so the whole window changes
          // and not just the part drawn below.
          attrs.background_pixel = colour;
          const Window w =
              XCreateWindow(other_, DefaultRootWindow(other_), d.X, d.Y, static_cast<unsigned>(d.W),
                            static_cast<unsigned>(d.H), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel, &attrs);
          XMapWindow(other_, w);
          GC gc = XCreateGC(other_, w, 0, nullptr);
          XSetForeground(other_, gc, colour ^ 0xffffff);
          // A smaller rectangle in the inverted colour, drawn through the window itself. It lies
          // inside the area that mapping has changed, so the expected damage stays the window's
          // rectangle.
          XFillRectangle(other_, w, gc, 5, 7, 11, 13);
          XFreeGC(other_, gc);
          XSync(other_, False);
          // Kept until the steps are over: destroying a window uncovers what is below it, and that
          // would count as a change in a later step.
          windows.push_back(w);
          continue;
        }
        draw(d.X, d.Y, d.W, d.H, colour);
      }
      auto frame = frames.CaptureFrame(st.region.X, st.region.Y, st.region.W, st.region.H, true);
      ASSERT_TRUE(frame.has_value()) << frame.error().message();
      ASSERT_EQ(frame->has_value(), st.wantFrame);
      if (!st.wantFrame) continue;
      const Image& img = **frame;
      ASSERT_EQ(img.Width, st.region.W);
      ASSERT_EQ(img.Height, st.region.H);
      EXPECT_EQ(img.Stride, st.region.W * 4);
      // The image starts at the display's origin plus the region's. For the right display and a
      // region at (17, 5) that is (977, 5).
      EXPECT_EQ(differenceFromScreen(other_, img, display.X + st.region.X, display.Y + st.region.Y), "");
      const DamageReport d = as<DamageReporter>(b).Damage();
      EXPECT_EQ(d.Known, st.wantKnown);
      if (d.Known) {
        // The order of the rectangles is not part of what is checked.
        EXPECT_THAT(std::vector<Rect>(d.Rects.begin(), d.Rects.end()),
                    ::testing::UnorderedElementsAreArray(st.wantDamage));
      }
    }
    for (Window w : windows) XDestroyWindow(other_, w);
    XSync(other_, False);
  };
  {
    SCOPED_TRACE("one display");
    // Run before setMonitors, while the automatic monitor still covers the whole screen.
    run(singleSteps, {0, 0, 1920, 1080});
  }
  // The right one of two displays: the region's place on the root window is
  // the display's origin plus its own.
  setMonitors({{"LEFT", 0, 0, 960, 1080, false}, {"RIGHT", 960, 0, 960, 1080, true}});
  const Rect part{17, 5, 901, 1000};  // on the root window from (977, 5) to (1878, 1005)
  // The corner pixels (977, 5) and (1877, 1004) are (0, 0) and (900, 999) in the region. The
  // straddling drawing spans x 900 to 999, of which the 23 columns from 977 on count, and its y of
  // 100 becomes 95. A drawing wholly on the other display gives no frame, unlike one on the
  // captured display but outside the region.
  const std::vector<step> rightSteps = {
      {"first", part, {}, false, true, false, {}},
      {"its corners",
       part,
       {{977, 5, 1, 1}, {1877, 1004, 1, 1}},
       false,
       true,
       true,
       {{0, 0, 1, 1}, {900, 999, 1, 1}}},
      {"straddling both displays", part, {{900, 100, 100, 31}}, false, true, true, {{0, 95, 23, 31}}},
      {"on the other display", part, {{100, 100, 50, 50}}, false, false, false, {}},
      {"odd size", part, {{1234, 567, 33, 7}}, false, true, true, {{257, 562, 33, 7}}},
  };
  SCOPED_TRACE("the right display");
  run(rightSteps, {960, 0, 960, 1080});
}

// A frame holds its pixels: they stay readable after the backend is closed
// and gone.
TEST_F(ScreenX11Test, AFrameOutlivesItsBackend) {
  // Drawn before the backend opens, so the first frame already shows the colour.
  draw(0, 0, 1920, 1080, 0x445566);
  auto b = open();
  ASSERT_NE(b, nullptr);
  auto frame = as<FrameCapturer>(b).CaptureFrame(0, 0, 1920, 1080, false);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  ASSERT_TRUE(frame->has_value());
  const Image img = **frame;
  // Drops the result's own image, so that the copy in img is the last one the test holds when the
  // backend goes.
  frame = std::optional<Image>();
  EXPECT_TRUE(b->Close().has_value());
  b.reset();
  // The first and last pixel, so both ends of the image's memory are read after the backend is
  // gone.
  for (auto [x, y] : {std::pair{0, 0}, {1919, 1079}}) {
    EXPECT_EQ(pixel(img, x, y)[0], 0x66);
    EXPECT_EQ(pixel(img, x, y)[2], 0x44);
  }
}

TEST_F(ScreenX11Test, WholeFrameCopiesOverwriteTheWholeBuffer) {
  auto b = open({"", true});
  ASSERT_NE(b, nullptr);
  std::vector<uint8_t> buf;
  ASSERT_TRUE(as<RegionCapturerInto>(b).CaptureRegionInto(buf, 0, 0, 1920, 1080).has_value());
  // Lies outside the drawing below. A damage-only copy would leave it alone; with the option set,
  // it must be overwritten.
  buf[0] = 0xAB;
  draw(0, 500, 10, 10, 0x123456);
  ASSERT_TRUE(as<RegionCapturerInto>(b).CaptureRegionInto(buf, 0, 0, 1920, 1080).has_value());
  EXPECT_NE(buf[0], 0xAB);
  DamageReport d = as<DamageReporter>(b).Damage();
  // Copying everything does not widen the report: the damage is still just the rectangle drawn.
  EXPECT_TRUE(d.Known);
  EXPECT_THAT(std::vector<Rect>(d.Rects.begin(), d.Rects.end()), ElementsAre(Rect{0, 500, 10, 10}));
}

TEST_F(ScreenX11Test, RegionsAreClampedToTheScreen) {
  auto b = open();
  ASSERT_NE(b, nullptr);
  // A region is cut to the part on the screen. From x -10 with width 100, the columns 0 to 89
  // remain, so 90; from y -20 the rows 0 to 79, so 80. An empty request, or one with no part on
  // the screen, is an error and not an empty image.
  struct {
    int x, y, w, h;
    int wantW, wantH;
    const char* err;
  } cases[] = {
      {-10, -20, 100, 100, 90, 80, nullptr},
      {0, 0, 5000, 5000, 1920, 1080, nullptr},
      {1900, 1070, 100, 100, 20, 10, nullptr},
      {0, 0, 0, 10, 0, 0, "screen/x11: region has non-positive dimensions"},
      {5000, 0, 10, 10, 0, 0, "screen/x11: region is outside screen bounds"},
  };
  for (const auto& c : cases) {
    auto img = b->CaptureRegion(c.x, c.y, c.w, c.h);
    if (c.err != nullptr) {
      ASSERT_FALSE(img.has_value());
      EXPECT_EQ(img.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(img.has_value()) << img.error().message();
    EXPECT_EQ(img->Width, c.wantW);
    EXPECT_EQ(img->Height, c.wantH);
    EXPECT_EQ(img->Stride, c.wantW * 4);
    // The pixels are packed with nothing after the last row: 90x80 gives 28800 bytes.
    EXPECT_EQ(img->Pix.size(), static_cast<size_t>(c.wantW) * c.wantH * 4);
  }
}

TEST_F(ScreenX11Test, VanishedDisplayFailsOneCaptureThenTheFallbackIsCaptured) {
  setMonitors({{"LEFT", 0, 0, 960, 1080, false}, {"RIGHT", 960, 0, 960, 1080, true}});
  auto b = open({"RIGHT", false});
  ASSERT_NE(b, nullptr);
  std::vector<uint8_t> buf;
  ASSERT_TRUE(as<RegionCapturerInto>(b).CaptureRegionInto(buf, 0, 0, 960, 1080).has_value());

  deleteMonitor("RIGHT");
  // Both displays have the same size, so the asked region would fit the fallback as well. The
  // error is what tells the caller that another display is now shown.
  auto lost = as<ChangeReportingCapturer>(b).CaptureRegionIntoIfChanged(buf, 0, 0, 960, 1080);
  ASSERT_FALSE(lost.has_value());
  EXPECT_THAT(lost.error().message(), HasSubstr("\"RIGHT\" is gone"));
  // The failed capture has already moved to the fallback, so identifier and position are those of
  // the display the next capture reads.
  EXPECT_EQ(as<DisplayIdentifier>(b).DisplayID(), "LEFT");
  EXPECT_EQ(as<CapturePositioner>(b).CapturePosition(), (Rect{0, 0, 960, 1080}));

  auto next = as<ChangeReportingCapturer>(b).CaptureRegionIntoIfChanged(buf, 0, 0, 960, 1080);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  ASSERT_TRUE(next->has_value());
  // The buffer still holds the picture of the lost display, so damage gathered on the new one
  // could not bring it up to date.
  EXPECT_FALSE(as<DamageReporter>(b).Damage().Known);
}

// A monitor re-laid out goes as a delete and an add; the chosen display is
// taken up again whenever it is back, however long it was away.
TEST_F(ScreenX11Test, ChosenDisplayThatComesBackIsCapturedAgain) {
  setMonitors({{"LEFT", 0, 0, 960, 1080, true}, {"RIGHT", 960, 0, 960, 1080, false}});
  auto b = open({"RIGHT", false});
  ASSERT_NE(b, nullptr);
  std::vector<uint8_t> buf;
  ASSERT_TRUE(as<RegionCapturerInto>(b).CaptureRegionInto(buf, 0, 0, 960, 1080).has_value());

  // Away across a capture: the fallback is captured meanwhile.
  deleteMonitor("RIGHT");
  // The first capture after the loss fails and the second takes the fallback, as in the test
  // above.
  EXPECT_FALSE(as<RegionCapturerInto>(b).CaptureRegionInto(buf, 0, 0, 960, 1080).has_value());
  ASSERT_TRUE(as<RegionCapturerInto>(b).CaptureRegionInto(buf, 0, 0, 960, 1080).has_value());
  EXPECT_EQ(as<DisplayIdentifier>(b).DisplayID(), "LEFT");
  addMonitor({"RIGHT", 960, 0, 960, 1080, false});
  // The return is reported in the same way: one failed capture, after which the backend is on the
  // chosen display again.
  auto back = as<RegionCapturerInto>(b).CaptureRegionInto(buf, 0, 0, 960, 1080);
  ASSERT_FALSE(back.has_value());
  EXPECT_THAT(back.error().message(), HasSubstr("\"RIGHT\" is back"));
  EXPECT_EQ(as<DisplayIdentifier>(b).DisplayID(), "RIGHT");
  EXPECT_EQ(as<CapturePositioner>(b).CapturePosition(), (Rect{960, 0, 960, 1080}));
  ASSERT_TRUE(as<RegionCapturerInto>(b).CaptureRegionInto(buf, 0, 0, 960, 1080).has_value());

  // Away and back with only pointer placement reading between, at a new
  // place and size.
  deleteMonitor("RIGHT");
  // Reading the position is enough to make the backend notice the loss and move to the fallback;
  // no capture is needed.
  EXPECT_EQ(as<CapturePositioner>(b).CapturePosition(), (Rect{0, 0, 960, 1080}));
  addMonitor({"RIGHT", 960, 200, 640, 480, false});
  EXPECT_EQ(as<CapturePositioner>(b).CapturePosition(), (Rect{960, 200, 640, 480}));
  EXPECT_EQ(as<DisplayIdentifier>(b).DisplayID(), "RIGHT");
  // The position read above has already taken up the new layout, so this capture succeeds at once
  // instead of failing first.
  auto img = b->CaptureRegion(0, 0, 640, 480);
  ASSERT_TRUE(img.has_value()) << img.error().message();
  EXPECT_EQ(img->Width, 640);
}

// Pointer placement runs without a stream: the captured display's place is
// the current one at each read, not the one the last capture found.
TEST_F(ScreenX11Test, CapturePositionFollowsAMovedDisplayWithoutACapture) {
  setMonitors({{"LEFT", 0, 0, 960, 1080, true}, {"RIGHT", 960, 0, 960, 1000, false}});
  auto b = open({"RIGHT", false});
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(as<CapturePositioner>(b).CapturePosition(), (Rect{960, 0, 960, 1000}));
  deleteMonitor("RIGHT");
  // Same name and size, 77 pixels lower: a move alone, to tell it apart from the resize in the
  // next test.
  addMonitor({"RIGHT", 960, 77, 960, 1000, false});
  EXPECT_EQ(as<CapturePositioner>(b).CapturePosition(), (Rect{960, 77, 960, 1000}));
  EXPECT_EQ(as<DesktopBounder>(b).DesktopBounds(), (Rect{0, 0, 1920, 1080}));
  // The capture that follows takes the new place without failing, and does
  // not trust damage gathered for the old one.
  std::vector<uint8_t> buf;
  auto img = as<RegionCapturerInto>(b).CaptureRegionInto(buf, 0, 0, 960, 1000);
  ASSERT_TRUE(img.has_value()) << img.error().message();
  EXPECT_FALSE(as<DamageReporter>(b).Damage().Known);
}

TEST_F(ScreenX11Test, ResizedDisplayFailsOneCaptureThenTakesTheNewSize) {
  setMonitors({{"LEFT", 0, 0, 960, 1080, true}});
  auto b = open();
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->CaptureRegion(0, 0, 960, 1080).has_value());
  deleteMonitor("LEFT");
  setMonitors({{"LEFT", 0, 0, 1280, 720, true}});
  // Still asks for the old size, as a caller does who has not heard of the change. The capture
  // fails instead of returning a clamped picture, and the new size can be read from then on.
  auto changed = b->CaptureRegion(0, 0, 960, 1080);
  ASSERT_FALSE(changed.has_value());
  EXPECT_THAT(changed.error().message(), HasSubstr("changed to 1280x720"));
  EXPECT_EQ(b->ScreenSize().value(), (Size{1280, 720}));
  auto img = b->CaptureRegion(0, 0, 1280, 720);
  ASSERT_TRUE(img.has_value()) << img.error().message();
  EXPECT_EQ(img->Width, 1280);
}

// Monitors are read again only when the X server announces a change; one
// added or deleted beside the captured display changes the desktop at the
// next capture, which goes on. The desktop's bounds stay the root window's.
TEST_F(ScreenX11Test, DisplayAddedBesideTheCapturedOneIsSeenAtTheNextCapture) {
  setMonitors({{"LEFT", 0, 0, 960, 1080, true}});
  auto b = open();
  ASSERT_NE(b, nullptr);
  auto& capturer = as<ChangeReportingCapturer>(b);
  std::vector<uint8_t> buf;
  ASSERT_TRUE(capturer.CaptureRegionIntoIfChanged(buf, 0, 0, 960, 1080).has_value());
  EXPECT_FALSE(as<Resharer>(b).CanReshare());

  // Here the captured display stays where it is, so neither its place nor its size gives the
  // change away.
  XRRMonitorInfo* m = XRRAllocateMonitor(other_, 0);
  m->name = XInternAtom(other_, "RIGHT", False);
  m->x = 960;
  m->width = 640;
  m->height = 480;
  m->mwidth = 160;
  m->mheight = 120;
  XRRSetMonitor(other_, DefaultRootWindow(other_), m);
  XRRFreeMonitors(m);
  XSync(other_, False);
  auto next = capturer.CaptureRegionIntoIfChanged(buf, 0, 0, 960, 1080);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  // A change of layout beside the captured display is not a change of its picture: the capture
  // succeeds and reports nothing new.
  EXPECT_FALSE(next->has_value()) << "nothing was drawn";
  EXPECT_TRUE(as<Resharer>(b).CanReshare());
  EXPECT_EQ(as<DesktopBounder>(b).DesktopBounds(), (Rect{0, 0, 1920, 1080}));

  deleteMonitor("RIGHT");
  // The capture makes the backend see the deletion, so it has to come before the check of
  // CanReshare.
  next = capturer.CaptureRegionIntoIfChanged(buf, 0, 0, 960, 1080);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_FALSE(as<Resharer>(b).CanReshare());
  EXPECT_EQ(as<DesktopBounder>(b).DesktopBounds(), (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(as<DisplayIdentifier>(b).DisplayID(), "LEFT");
}

TEST_F(ScreenX11Test, LostConnectionIsAnError) {
  ::Display* dpy = XOpenDisplay(server_->name().c_str());
  // The test opens this connection itself to get at its socket. The backend takes it over, so it
  // is closed by Close below and not by the test.
  ASSERT_NE(dpy, nullptr);
  auto b = newOnX11Display(dpy, {});
  ASSERT_TRUE(b.has_value()) << b.error().message();
  ASSERT_TRUE((*b)->CaptureRegion(0, 0, 64, 64).has_value());
  // Breaks the connection under Xlib while the descriptor stays open. Xlib's default handling of a
  // broken connection ends the process, so getting an error back at all is part of the check.
  shutdown(ConnectionNumber(dpy), SHUT_RDWR);
  // The first round meets the loss; the second checks that the backend remembers it and gives the
  // same error again.
  for (int i = 0; i < 2; ++i) {
    auto img = (*b)->CaptureRegion(0, 0, 64, 64);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().message(), "screen/x11: the connection to the X server was lost");
  }
  // Closing must still work when the server can no longer be reached.
  EXPECT_TRUE((*b)->Close().has_value());
}

TEST_F(ScreenX11Test, CloseTwiceThenEveryCaptureFails) {
  auto b = open();
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->Close().has_value());
  // A second Close is harmless and reports success again.
  EXPECT_TRUE(b->Close().has_value());
  auto img = b->CaptureRegion(0, 0, 10, 10);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().message(), "screen/x11: backend closed");
  ASSERT_FALSE(b->ScreenSize().has_value());
  EXPECT_EQ(b->ScreenSize().error().message(), "screen/x11: backend closed");
  // CanReshare has no way to report an error, so a closed backend answers false.
  EXPECT_FALSE(as<Resharer>(b).CanReshare());
  // What was learnt at set-up still answers.
  EXPECT_EQ(as<CapturePositioner>(b).CapturePosition(), (Rect{0, 0, 1920, 1080}));
}

TEST_F(ScreenX11Test, WarmChecksTheDesktopWithoutKeepingAnything) {
  auto warmed = Warm();
  ASSERT_TRUE(warmed.has_value()) << warmed.error().message();
  EXPECT_FALSE(*warmed);
  // With no display named there is nothing to connect to. Warm and New report an error, while
  // Displays just returns an empty list. The next test's start sets the variable again.
  unsetenv("DISPLAY");
  EXPECT_FALSE(Warm().has_value());
  EXPECT_TRUE(Displays().empty());
  EXPECT_FALSE(New({}).has_value());
}

// The same fixture on a 16-bit screen. Overriding SetUp replaces the 24-bit server instead of
// starting a second one.
class ScreenX11Depth16Test : public ScreenX11Test {
 protected:
  void SetUp() override { start("640x480x16"); }
};

TEST_F(ScreenX11Depth16Test, NonBGRAScreenGivesAnErrorInsteadOfAWrongImage) {
  // Opening succeeds on such a screen; the pixel layout is refused when a capture is asked for.
  auto b = open();
  ASSERT_NE(b, nullptr);
  auto img = b->CaptureRegion(0, 0, 640, 480);
  ASSERT_FALSE(img.has_value());
  EXPECT_THAT(img.error().message(), HasSubstr("not 32-bit BGRA (depth 16, 16 bits per pixel)"));
}

TEST(IsBGRA32Test, Table) {
  // Each row that must fail departs from the first one: most significant byte first, red and blue
  // swapped, pixels of 3 bytes with the right masks, and 16-bit pixels with 5, 6 and 5 bits of
  // colour.
  struct {
    int bpp;
    bool lsb;
    unsigned long r, g, b;
    bool want;
  } cases[] = {
      {32, true, 0xff0000, 0xff00, 0xff, true},  {32, false, 0xff0000, 0xff00, 0xff, false},
      {32, true, 0xff, 0xff00, 0xff0000, false}, {24, true, 0xff0000, 0xff00, 0xff, false},
      {16, true, 0xf800, 0x7e0, 0x1f, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBGRA32(c.bpp, c.lsb, c.r, c.g, c.b), c.want) << c.bpp;
}

}  // namespace
}  // namespace kavrin::screen
