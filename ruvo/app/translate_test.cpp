#include "ruvo/app/translate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ruvo::app {
namespace {

using pointer::Buttons;
using pointer::Event;

penSample hover(pointer::ID id = 1) { return {.id = id, .inRange = true}; }
penSample touch(float pressure, pointer::ID id = 1) {
  return {.id = id, .inRange = true, .inContact = true, .pressure = pressure};
}

Event pen(pointer::Kind k, Buttons b = {}, float pressure = 0, pointer::ID id = 1) {
  return {.Kind = k, .Source = pointer::Source::Pen, .PointerID = id, .Buttons = b, .Pressure = pressure};
}
Event cancel(pointer::ID id = 1) { return pen(pointer::Cancel, {}, 0, id); }

TEST(PenState, StrokeFromHoverToLeavingRange) {
  penState s;
  EXPECT_EQ(s.events(hover()), std::vector{pen(pointer::Move)});
  EXPECT_EQ(s.events(touch(0.5f)), std::vector{pen(pointer::Press, pointer::ButtonPrimary, 0.5f)});
  EXPECT_EQ(s.events(touch(0.75f)), std::vector{pen(pointer::Move, pointer::ButtonPrimary, 0.75f)});
  // Lift-off within range: no pressure any more.
  EXPECT_EQ(s.events(hover()), std::vector{pen(pointer::Release)});
  // Leaving range afterwards: only the end.
  EXPECT_EQ(s.events(penSample{.id = 1}), std::vector{cancel()});
  EXPECT_FALSE(s.known(1));
}

TEST(PenState, LeavingRangeWhileTouchingReleasesThenCancels) {
  penState s;
  s.events(touch(0.3f));
  EXPECT_EQ(s.events(penSample{.id = 1}), (std::vector{pen(pointer::Release), cancel()}));
}

TEST(PenState, PenNeverSeenOutOfRangeGivesNothing) {
  penState s;
  EXPECT_TRUE(s.events(penSample{.id = 7}).empty());
}

TEST(PenState, CancelEndsKnownAndUnknownPens) {
  penState s;
  s.events(touch(1, 2));
  EXPECT_EQ(s.events({.id = 2, .canceled = true, .inRange = true}), std::vector{cancel(2)});
  EXPECT_FALSE(s.known(2));
  EXPECT_EQ(s.events({.id = 3, .canceled = true}), std::vector{cancel(3)});
}

TEST(PenState, BarrelWhileHoveringPressesSecondaryOnly) {
  penState s;
  s.events(hover());
  auto ev = s.events({.id = 1, .inRange = true, .barrel = true});
  EXPECT_EQ(ev, std::vector{pen(pointer::Press, pointer::ButtonSecondary)});
}

TEST(PenState, PensAreTrackedApart) {
  penState s;
  s.events(touch(1, 1));
  EXPECT_EQ(s.events(touch(1, 2)), std::vector{pen(pointer::Press, pointer::ButtonPrimary, 1, 2)});
  EXPECT_EQ(s.events(touch(1, 1)), std::vector{pen(pointer::Move, pointer::ButtonPrimary, 1, 1)});
}

TEST(PenState, AxesAndEraser) {
  penState s;
  penSample in = touch(1.5f);
  in.tiltX = -120;
  in.tiltY = 30;
  in.rotation = 370;
  in.eraser = true;
  auto ev = s.events(in);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Pressure, 1);
  EXPECT_EQ(ev[0].Tilt, (f32::Point{-90, 30}));
  EXPECT_EQ(ev[0].Rotation, 10);
  EXPECT_TRUE(ev[0].Eraser);
  // Hovering: the pressure axis counts only in contact.
  penSample h = hover();
  h.pressure = 0.4f;
  EXPECT_EQ(s.events(h)[0].Pressure, 0);
}

TEST(Normalize, AxesByTheirRange) {
  struct tc {
    const char* name;
    float got, want;
  } cases[] = {
      {"pressure 2048 of 1024", normalizePressure(2048, 0, 1024), 1},
      {"pressure half", normalizePressure(512, 0, 1024), 0.5f},
      {"pressure offset range", normalizePressure(150, 100, 300), 0.25f},
      {"pressure below range", normalizePressure(-5, 0, 1024), 0},
      {"pressure empty range", normalizePressure(5, 3, 3), 0},
      {"tilt -64 of -64..64", normalizeTilt(-64, -64, 64), -90},
      {"tilt middle", normalizeTilt(0, -64, 64), 0},
      {"tilt quarter", normalizeTilt(32, -64, 64), 45},
      {"tilt beyond", normalizeTilt(200, -64, 64), 90},
      {"tilt degrees -120", clampTilt(-120), -90},
      {"rotation half turn", normalizeRotation(500, 0, 1000), 180},
      {"rotation full turn wraps", normalizeRotation(1000, 0, 1000), 0},
      {"rotation 370", wrapRotation(370), 10},
      {"rotation -10", wrapRotation(-10), 350},
      {"rotation 359.9", wrapRotation(359.9), 359},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(c.got, c.want) << c.name;
}

TEST(ButtonChangeKind, Table) {
  using pointer::ButtonPrimary;
  using pointer::ButtonSecondary;
  struct tc {
    Buttons old, now;
    pointer::Kind want;
  } cases[] = {
      {{}, {}, pointer::Move},
      {{}, ButtonPrimary, pointer::Press},
      {ButtonPrimary, {}, pointer::Release},
      {ButtonPrimary, ButtonPrimary | ButtonSecondary, pointer::Press},
      {ButtonPrimary | ButtonSecondary, ButtonSecondary, pointer::Release},
      // One down and one up at once counts as the press.
      {ButtonPrimary, ButtonSecondary, pointer::Press},
  };
  for (const auto& c : cases) EXPECT_EQ(buttonChangeKind(c.old, c.now), c.want) << c.old.v << "->" << c.now.v;
}

TEST(Wheel, NotchesBecomeScrolls) {
  struct tc {
    int d;
    bool horizontal;
    key::Modifiers mods;
    f32::Point want;
  } cases[] = {
      {120, false, {}, {0, -120}},
      {-120, false, {}, {0, 120}},
      {120, false, key::ModShift, {-120, 0}},
      {120, false, key::ModShift | key::ModCtrl, {0, -120}},
      {120, true, {}, {120, 0}},
      {-120, true, key::ModShift, {-120, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(wheelScroll(c.d, c.horizontal, c.mods), c.want) << c.d;
}

TEST(X11Buttons, Table) {
  EXPECT_EQ(x11Button(1), pointer::ButtonPrimary);
  EXPECT_EQ(x11Button(2), pointer::ButtonTertiary);
  EXPECT_EQ(x11Button(3), pointer::ButtonSecondary);
  EXPECT_EQ(x11Button(8), pointer::ButtonQuaternary);
  EXPECT_EQ(x11Button(9), pointer::ButtonQuinary);
  EXPECT_EQ(x11Button(4), Buttons{});
  EXPECT_EQ(x11WheelButton(4), (std::pair{120, false}));
  EXPECT_EQ(x11WheelButton(5), (std::pair{-120, false}));
  EXPECT_EQ(x11WheelButton(6), (std::pair{-120, true}));
  EXPECT_EQ(x11WheelButton(7), (std::pair{120, true}));
  EXPECT_FALSE(x11WheelButton(1));
  EXPECT_EQ(x11ButtonState((1u << 8) | (1u << 10)), pointer::ButtonPrimary | pointer::ButtonSecondary);
  EXPECT_EQ(x11Modifiers(1 | 4 | 8 | 64), key::ModShift | key::ModCtrl | key::ModAlt | key::ModSuper);
  // Lock (2) and Num Lock (Mod2, 16) are no modifiers of the toolkit's.
  EXPECT_EQ(x11Modifiers(2 | 16), key::Modifiers{});
}

// The same physical keys on both platforms: (Windows virtual key, Linux key
// code, name).
struct samePosition {
  unsigned vk, code;
  const char* name;
} kSameKeys[] = {
    {8, 14, "⌫"},       {9, 15, "Tab"},     {13, 28, "⏎"},   {16, 42, "Shift"}, {16, 54, "Shift"},
    {17, 29, "Ctrl"},   {17, 97, "Ctrl"},   {18, 56, "Alt"}, {18, 100, "Alt"},  {27, 1, "⎋"},
    {32, 57, "Space"},  {33, 104, "⇞"},     {34, 109, "⇟"},  {35, 107, "⇲"},    {36, 102, "⇱"},
    {37, 105, "←"},     {38, 103, "↑"},     {39, 106, "→"},  {40, 108, "↓"},    {46, 111, "⌦"},
    {91, 125, "Super"}, {92, 126, "Super"}, {112, 59, "F1"}, {121, 68, "F10"},  {122, 87, "F11"},
    {123, 88, "F12"},   {186, 39, ";"},     {187, 13, "+"},  {188, 51, ","},    {189, 12, "-"},
    {190, 52, "."},     {191, 53, "/"},     {192, 41, "`"},  {219, 26, "["},    {220, 43, "\\"},
    {226, 86, "\\"},    {221, 27, "]"},     {222, 40, "'"},  {'0', 11, "0"},    {'1', 2, "1"},
    {'9', 10, "9"},     {'A', 30, "A"},     {'Q', 16, "Q"},  {'Z', 44, "Z"},    {'M', 50, "M"},
    {13, 96, "⏎"},  // the keypad's Enter is Return on both
};

TEST(KeyNames, BothPlatformsNameTheSameKeysAlike) {
  for (const auto& k : kSameKeys) {
    EXPECT_EQ(windowsKeyName(k.vk), k.name) << "virtual key " << k.vk;
    EXPECT_EQ(linuxKeyName(k.code, 0), k.name) << "key code " << k.code;
  }
}

TEST(KeyNames, KeysWithoutNames) {
  // Windows: the keypad digits and operators, Insert, Caps Lock, F13.
  for (unsigned vk : {96u, 105u, 106u, 107u, 45u, 20u, 124u, 0u, 255u}) {
    EXPECT_EQ(windowsKeyName(vk), "") << vk;
  }
  // Linux: Caps Lock, Num Lock, Insert, the keypad's / and *, Print.
  for (unsigned code : {58u, 69u, 110u, 98u, 55u, 99u, 0u, 300u}) {
    EXPECT_EQ(linuxKeyName(code, 0), "") << code;
  }
}

TEST(KeyNames, KeypadByNumLock) {
  struct tc {
    unsigned code;
    uint32_t sym;
    const char* want;
  } cases[] = {
      {75, 0xff96, "←"},  // KP4 as KP_Left
      {75, 0xffb4, ""},   // KP4 as KP_4
      {71, 0xff95, "⇱"},  // KP7 as KP_Home
      {73, 0xff9a, "⇞"},  // KP9 as KP_Prior
      {83, 0xff9f, "⌦"},  // KPDOT as KP_Delete
      {83, 0xffae, ""},   // KPDOT as KP_Decimal
      {82, 0xff9e, ""},   // KP0 as KP_Insert
      {78, 0xffab, ""},   // KPPLUS
  };
  for (const auto& c : cases) EXPECT_EQ(linuxKeyName(c.code, c.sym), c.want) << c.code;
}

TEST(InsertsText, PrintableOnly) {
  EXPECT_TRUE(insertsText(U'a'));
  EXPECT_TRUE(insertsText(U' '));
  EXPECT_TRUE(insertsText(U'€'));
  EXPECT_TRUE(insertsText(U'😀'));
  EXPECT_FALSE(insertsText(U'\b'));
  EXPECT_FALSE(insertsText(U'\r'));
  EXPECT_FALSE(insertsText(0x01));
  EXPECT_FALSE(insertsText(0xA0));  // no-break space
}

TEST(ParseXftDPI, Table) {
  struct tc {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"Xft.dpi:\t120\n", 120},
      {"Xft.antialias:\t1\nXft.dpi:\t96.5\nXft.hinting:\t1\n", 96.5},
      {"Xft.dpi: 192", 192},
      {"", std::nullopt},
      {"Xft.dpi:\tlarge\n", std::nullopt},
      {"Xft.dpi:\t-96\n", std::nullopt},
      {"Xft.dpi:\t0\n", std::nullopt},
      {"*.dpi:\t120\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseXftDPI(c.text), c.want) << c.text;
}

// A key is named by the layout's letter on it; a letter's US place carrying
// a US symbol key's symbol goes by that key; anything else keeps its place.
TEST(KeyNames, ByTheLayoutInForce) {
  struct tc {
    unsigned code;
    uint32_t sym;
    const char* want;
  } cases[] = {
      {44, 'y', "Y"},     // German Z place
      {21, 'z', "Z"},     // German Y place
      {39, 'm', "M"},     // French ; place
      {50, ',', ","},     // French M place
      {16, '\'', "'"},    // Dvorak Q place
      {44, ';', ";"},     // Dvorak Z place
      {45, 'q', "Q"},     // Dvorak X place
      {46, 0x6f3, ""},    // Cyrillic es on the C place: keeps "C"
      {39, 0xf6, ""},     // German o-umlaut on the ; place: keeps ";"
      {12, '[', ""},      // a symbol key keeps its place's name
      {30, '!', ""},      // a symbol no US key has unshifted
      {2, '&', ""},       // French 1 place
  };
  for (const auto& c : cases) EXPECT_EQ(linuxLayoutKeyName(c.code, c.sym), c.want) << c.code;
}

}  // namespace
}  // namespace ruvo::app

namespace ruvo::app {
namespace {

// Fabricated X input records of a tablet pen: its device's axes and the
// valuators and buttons of its events.
const std::vector<xiAxis> kStylusAxes = {
    {0, "Abs X", 0, 44704},     {1, "Abs Y", 0, 27940},     {2, "Abs Pressure", 0, 65535},
    {3, "Abs Tilt X", -64, 63}, {4, "Abs Tilt Y", -64, 63}, {5, "Abs Rotary Z", -900, 899},
};

TEST(XIPen, AxesFromLabels) {
  penAxes a = penAxesOf("Wacom Intuos Pro M Pen stylus", kStylusAxes);
  EXPECT_TRUE(a.isPen());
  EXPECT_EQ(a.pressure.number, 2);
  EXPECT_EQ(a.tiltX.number, 3);
  EXPECT_EQ(a.tiltY.number, 4);
  EXPECT_EQ(a.rotation.number, 5);
  EXPECT_FALSE(a.eraser);
  EXPECT_TRUE(penAxesOf("Wacom Intuos Pro M Pen eraser", kStylusAxes).eraser);
  EXPECT_TRUE(penAxesOf("UC-Logic Eraser", kStylusAxes).eraser);
  // A mouse: no pressure axis, no pen.
  EXPECT_FALSE(penAxesOf("Logitech USB Mouse", {{0, "Rel X", -1, -1}, {1, "Rel Y", -1, -1}}).isPen());
}

TEST(XIPen, StrokeThroughThePenState) {
  xiPen dev(penAxesOf("stylus", kStylusAxes));
  penState s;
  constexpr pointer::ID kID = 11;
  // Hover: position and tilt only.
  auto ev = s.events(dev.sample(kID, 0, {{0, 100}, {1, 100}, {2, 0}, {3, 63}, {4, -64}, {5, 450}}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, pointer::Move);
  EXPECT_EQ(ev[0].Pressure, 0);
  EXPECT_NEAR(ev[0].Tilt.X, 90, 1);
  EXPECT_NEAR(ev[0].Tilt.Y, -90, 1);
  EXPECT_EQ(ev[0].Rotation, 90);
  // Tip down at half pressure: only the pressure valuator changed, the tilt
  // is remembered.
  ev = s.events(dev.sample(kID, 1u << 1, {{2, 65535 / 2.0}}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, pointer::Press);
  EXPECT_EQ(ev[0].Buttons, pointer::ButtonPrimary);
  EXPECT_NEAR(ev[0].Pressure, 0.5, 0.001);
  EXPECT_NEAR(ev[0].Tilt.X, 90, 1);
  // The barrel button while drawing.
  ev = s.events(dev.sample(kID, (1u << 1) | (1u << 3), {}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, pointer::Press);
  EXPECT_EQ(ev[0].Buttons, pointer::ButtonPrimary | pointer::ButtonSecondary);
  // Lift: release without pressure.
  ev = s.events(dev.sample(kID, 0, {{2, 0}}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, pointer::Release);
  EXPECT_EQ(ev[0].Pressure, 0);
}

TEST(XIPen, EraserEndAndMissingAxes) {
  xiPen dev(penAxesOf("Pen eraser", {{2, "Abs Pressure", 0, 1023}}));
  penState s;
  auto ev = s.events(dev.sample(3, 1u << 1, {{2, 1023}}));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].Eraser);
  EXPECT_EQ(ev[0].Pressure, 1);
  EXPECT_EQ(ev[0].Tilt, (f32::Point{0, 0}));
  EXPECT_EQ(ev[0].Rotation, 0);
}

}  // namespace
}  // namespace ruvo::app

namespace ruvo::app {
namespace {

// ---- Windows pointer messages ------------------------------------------------

TEST(WindowsPointer, KindFromButtonChange) {
  const struct {
    uint32_t change;
    bool canceled;
    pointer::Kind want;
  } cases[] = {
      {0, false, pointer::Move},     {1, false, pointer::Press},   {2, false, pointer::Release},
      {3, false, pointer::Press},    {4, false, pointer::Release}, {9, false, pointer::Press},
      {10, false, pointer::Release}, {11, false, pointer::Move},   {1, true, pointer::Cancel},
      {0, true, pointer::Cancel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsPointerKind(c.change, c.canceled), c.want) << c.change << " " << c.canceled;
  }
}

TEST(WindowsPointer, ButtonsSourcesAndMouseKeys) {
  EXPECT_EQ(windowsPointerButtons(0x10 | 0x2000), pointer::ButtonPrimary);
  EXPECT_EQ(windowsPointerButtons(0x1f0), pointer::ButtonPrimary | pointer::ButtonSecondary |
                                              pointer::ButtonTertiary | pointer::ButtonQuaternary |
                                              pointer::ButtonQuinary);
  EXPECT_EQ(windowsPointerButtons(0x4 | 0x2), Buttons{});
  EXPECT_EQ(windowsPointerSource(4), pointer::Source::Mouse);
  for (uint32_t t : {1u, 2u, 3u, 5u}) EXPECT_EQ(windowsPointerSource(t), pointer::Source::Touch) << t;
  EXPECT_EQ(windowsMouseButtons(0x1 | 0x4 | 0x8), pointer::ButtonPrimary);  // Shift and Ctrl are no buttons
  EXPECT_EQ(windowsMouseButtons(0x2 | 0x10), pointer::ButtonSecondary | pointer::ButtonTertiary);
  EXPECT_EQ(windowsMouseButtons(0x20 | 0x40), pointer::ButtonQuaternary | pointer::ButtonQuinary);
}

constexpr uint32_t kInRange = 0x2, kInContact = 0x4, kCanceled = 0x8000;
constexpr uint32_t kAllAxes = 1 | 2 | 4 | 8;

// Pen records as the system fills them, through the per-pen state: what a
// window gets from each pointer message.
TEST(WindowsPen, RecordsThroughThePenState) {
  penState s;
  auto feed = [&](windowsPenRecord r, bool capture = false) {
    return s.events(windowsPenSample(r, capture));
  };
  // Hovering: a move without buttons or pressure, even with a pressure reading.
  auto ev = feed({.id = 5, .pointerFlags = kInRange, .penMask = kAllAxes, .pressure = 300});
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Kind, pointer::Move);
  EXPECT_EQ(ev[0].Pressure, 0);
  EXPECT_EQ(ev[0].Buttons, Buttons{});
  // Touch-down with its pressure.
  ev = feed({.id = 5, .pointerFlags = kInRange | kInContact, .penMask = kAllAxes, .pressure = 512});
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], pen(pointer::Press, pointer::ButtonPrimary, 0.5f, 5));
  // Lift-off within range, then leaving it: a release, then only the end.
  EXPECT_EQ(feed({.id = 5, .pointerFlags = kInRange}), std::vector{pen(pointer::Release, {}, 0, 5)});
  EXPECT_EQ(feed({.id = 5}), std::vector{cancel(5)});
  // Leaving range while touching: release and cancel in one message.
  feed({.id = 6, .pointerFlags = kInRange | kInContact});
  EXPECT_EQ(feed({.id = 6}), (std::vector{pen(pointer::Release, {}, 0, 6), cancel(6)}));
  // A lost capture or a cancelled contact ends the pen, known or not.
  feed({.id = 7, .pointerFlags = kInRange | kInContact});
  EXPECT_EQ(feed({.id = 7, .pointerFlags = kInRange | kInContact}, true), std::vector{cancel(7)});
  EXPECT_EQ(feed({.id = 8, .pointerFlags = kInRange | kCanceled}), std::vector{cancel(8)});
  EXPECT_FALSE(s.known(7));
  EXPECT_FALSE(s.known(8));
}

TEST(WindowsPen, AxesAreLimitedAndMasked) {
  const struct {
    const char* name;
    windowsPenRecord r;
    float pressure, tiltX, tiltY, rotation;
    bool barrel, eraser;
  } cases[] = {
      {"in range",
       {.pointerFlags = kInContact,
        .penMask = kAllAxes,
        .pressure = 1024,
        .rotation = 90,
        .tiltX = 30,
        .tiltY = -45},
       1,
       30,
       -45,
       90,
       false,
       false},
      {"over the top",
       {.pointerFlags = kInContact,
        .penMask = kAllAxes,
        .pressure = 2048,
        .rotation = 370,
        .tiltX = -120,
        .tiltY = 91},
       1,
       -90,
       90,
       10,
       false,
       false},
      {"no mask",
       {.pointerFlags = kInContact, .penMask = 0, .pressure = 512, .rotation = 45, .tiltX = 10, .tiltY = 10},
       0,
       0,
       0,
       0,
       false,
       false},
      {"tilt x only",
       {.pointerFlags = kInContact, .penMask = 4, .tiltX = 10, .tiltY = 20},
       0,
       10,
       0,
       0,
       false,
       false},
      {"barrel", {.pointerFlags = kInContact, .penFlags = 1}, 0, 0, 0, 0, true, false},
      {"inverted", {.pointerFlags = kInContact, .penFlags = 2}, 0, 0, 0, 0, false, true},
      {"eraser", {.pointerFlags = kInContact, .penFlags = 4}, 0, 0, 0, 0, false, true},
  };
  for (const auto& c : cases) {
    const penSample s = windowsPenSample(c.r, false);
    EXPECT_EQ(s.pressure.value_or(0), c.pressure) << c.name;
    EXPECT_EQ(s.tiltX.value_or(0), c.tiltX) << c.name;
    EXPECT_EQ(s.tiltY.value_or(0), c.tiltY) << c.name;
    EXPECT_EQ(s.rotation.value_or(0), c.rotation) << c.name;
    EXPECT_EQ(s.barrel, c.barrel) << c.name;
    EXPECT_EQ(s.eraser, c.eraser) << c.name;
    EXPECT_TRUE(s.inContact) << c.name;
    EXPECT_FALSE(s.inRange) << c.name;
  }
  // The identifier is the message's low word.
  EXPECT_EQ(windowsPenSample({.id = 0x10005}, false).id, 5u);
}

TEST(UTF16Joiner, SurrogateHalvesJoin) {
  utf16Joiner j;
  EXPECT_EQ(j.feed('a'), U'a');
  // U+1F600 as D83D DE00.
  EXPECT_EQ(j.feed(0xD83D), std::nullopt);
  EXPECT_EQ(j.feed(0xDE00), U'\U0001F600');
  // A lone low half, and a high half followed by something else.
  EXPECT_EQ(j.feed(0xDE00), std::nullopt);
  EXPECT_EQ(j.feed(0xD83D), std::nullopt);
  EXPECT_EQ(j.feed('b'), U'b');
  EXPECT_EQ(j.feed(0xDE00), std::nullopt);
  // Two highs: the second waits for its pair.
  j.feed(0xD83D);
  EXPECT_EQ(j.feed(0xD83C), std::nullopt);
  EXPECT_EQ(j.feed(0xDF89), U'\U0001F389');
}

TEST(WindowsHitTest, BordersCornersAndCaption) {
  const image::Point border{4, 4}, size{200, 100};
  const struct {
    image::Point p;
    bool windowed, move;
    int want;
  } cases[] = {
      {{0, 0}, true, false, 13},    {{199, 0}, true, false, 14},  {{0, 99}, true, false, 16},
      {{199, 99}, true, false, 17}, {{100, 2}, true, false, 12},  {{100, 97}, true, false, 15},
      {{3, 50}, true, false, 10},   {{197, 50}, true, false, 11}, {{100, 50}, true, false, 1},
      {{100, 50}, true, true, 2},   {{0, 0}, false, false, 1},    {{100, 50}, false, true, 1},
      {{4, 50}, true, false, 10},   {{5, 50}, true, true, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsHitTest(c.p, c.windowed, border, size, c.move), c.want)
        << c.p.X << "," << c.p.Y << " windowed " << c.windowed << " move " << c.move;
  }
}

TEST(WindowsStyle, ByModeAndFixedSize) {
  constexpr uint32_t kOverlapped = 0xCF0000, kClip = 0x6000000, kSizing = 0x50000;
  const struct {
    const char* name;
    WindowMode mode;
    image::Point min, max;
    windowsModeStyle want;
  } cases[] = {
      {"windowed", Windowed, {}, {}, {kClip | kOverlapped, 0x24, 1, true}},
      {"minimized", Minimized, {}, {}, {kClip | kOverlapped, 0x27, 2, false}},
      {"maximized", Maximized, {}, {}, {kClip | kOverlapped, 0x27, 3, false}},
      {"fullscreen", Fullscreen, {}, {}, {kClip, 0x27, 3, false}},
      {"fixed", Windowed, {300, 200}, {300, 200}, {kClip | (kOverlapped & ~kSizing), 0x24, 1, true}},
      {"limited", Windowed, {300, 200}, {600, 400}, {kClip | kOverlapped, 0x24, 1, true}},
      {"minimum only", Windowed, {300, 200}, {}, {kClip | kOverlapped, 0x24, 1, true}},
  };
  for (const auto& c : cases) {
    const auto got = windowsStyleFor(kClip, c.mode, c.min, c.max);
    EXPECT_EQ(got.style, c.want.style) << c.name;
    EXPECT_EQ(got.swpFlags, c.want.swpFlags) << c.name;
    EXPECT_EQ(got.showCmd, c.want.showCmd) << c.name;
    EXPECT_EQ(got.place, c.want.place) << c.name;
  }
}

TEST(WindowsCursor, Table) {
  EXPECT_EQ(windowsCursorID(pointer::CursorDefault), 32512);
  EXPECT_EQ(windowsCursorID(pointer::CursorNone), 0);
  EXPECT_EQ(windowsCursorID(pointer::CursorText), 32513);
  EXPECT_EQ(windowsCursorID(pointer::CursorVerticalText), 32513);
  EXPECT_EQ(windowsCursorID(pointer::CursorPointer), 32649);
  EXPECT_EQ(windowsCursorID(pointer::CursorGrabbing), 32646);
  EXPECT_EQ(windowsCursorID(pointer::CursorWestResize), 32644);
  EXPECT_EQ(windowsCursorID(pointer::CursorSouthResize), 32645);
  EXPECT_EQ(windowsCursorID(pointer::CursorProgress), 32650);
  EXPECT_EQ(windowsCursorID(pointer::CursorSouthEastResize), 32642);
  EXPECT_EQ(windowsCursorID(pointer::CursorSouthWestResize), 32643);
  // Every cursor has a system shape (only CursorNone has none).
  for (int c = 0; c < pointer::kNumCursors; c++) {
    if (c != pointer::CursorNone) {
      EXPECT_NE(windowsCursorID(static_cast<pointer::Cursor>(c)), 0) << c;
    }
  }
}

}  // namespace
// A dropped connection is tried again after a pause, up to the limit; the
// last attempt's result is what the window gets.
TEST(ConnectRetrying, TriesAgainAfterAPause) {
  struct Case {
    int failures;  // attempts that fail before one succeeds
    int attempts;  // attempts made
    bool connected;
  };
  for (const Case c : {Case{0, 1, true}, Case{2, 3, true}, Case{kConnectAttempts - 1, kConnectAttempts, true},
                       Case{kConnectAttempts + 3, kConnectAttempts, false}}) {
    SCOPED_TRACE(c.failures);
    base::FakeClock clock;
    static int connection;
    std::atomic<int> calls = 0;
    int attempts = 0;
    const int* got = nullptr;
    std::jthread t([&] {
      got = connectRetrying(clock, [&]() -> const int* { return ++calls > c.failures ? &connection : nullptr; },
                            &attempts);
    });
    for (int i = 1; i < c.attempts; i++) {
      // Attempt i made and its pause begun (a sleeper woken before counts
      // until its thread runs on, which it has once attempt i is made).
      while (calls.load() < i || clock.Waiters() < 1) std::this_thread::yield();
      EXPECT_EQ(calls.load(), i);
      // Not again before the pause is over.
      clock.Advance(kConnectPause - std::chrono::milliseconds(1));
      EXPECT_EQ(calls.load(), i);
      clock.Advance(std::chrono::milliseconds(1));
    }
    t.join();
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(calls.load(), c.attempts);
    EXPECT_EQ(got != nullptr, c.connected);
  }
}

}  // namespace ruvo::app
