#include "server/internal/ui/qrcode/qrcode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "ruvo/widget/opsview_testing.h"
#include "ruvo/widget/window_testing.h"
#include "server/internal/keyexchange/crypto.h"
#include "server/internal/ui/kit/texts_testing.h"
#include "server/internal/ui/kit/ui_testing.h"

namespace kavrin::qrcode {
namespace {

using ruvo::image::Point;
using ruvo::image::Rectangle;

constexpr int kQuiet = 4;

// The symbol as modules, read from an image of one pixel per module.
struct symbol {
  int n = 0;  // modules per side, quiet zone excluded
  std::vector<bool> dark;

  explicit symbol(const ruvo::image::RGBA& img) {
    n = img.Bounds().Dx() - 2 * kQuiet;
    dark.resize(static_cast<size_t>(n * n));
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        dark[static_cast<size_t>(y * n + x)] = img.At(x + kQuiet, y + kQuiet).R == 0;
  }
  bool at(int x, int y) const { return dark[static_cast<size_t>(y * n + x)]; }
};

std::shared_ptr<ruvo::image::RGBA> onePixelPerModule(std::string_view text) {
  auto img = GenerateQR(text, 1);
  EXPECT_TRUE(img) << (img ? "" : img.error().message());
  return img ? *img : nullptr;
}

// The BCH(15,5) code of the format information, from its generator
// polynomial x^10 + x^8 + x^5 + x^4 + x^2 + x + 1.
uint32_t formatCode(uint32_t data5) {
  uint32_t rem = data5 << 10;
  for (int bit = 14; bit >= 10; --bit)
    if (rem & (1u << bit)) rem ^= 0x537u << (bit - 10);
  return (data5 << 10) | rem;
}
constexpr uint32_t kFormatMask = 0b101010000010010;

// The two copies of the format information, bit 14 first.
std::pair<uint32_t, uint32_t> formatBits(const symbol& s) {
  uint32_t a = 0, b = 0;
  auto put = [](uint32_t& v, int bit, bool on) {
    if (on) v |= 1u << bit;
  };
  // Around the top-left finder: bits 0..5 down column 8, then (8,7), (8,8)
  // and (7,8), then bits 9..14 leftwards along row 8.
  for (int i = 0; i <= 5; ++i) put(a, i, s.at(8, i));
  put(a, 6, s.at(8, 7));
  put(a, 7, s.at(8, 8));
  put(a, 8, s.at(7, 8));
  for (int i = 9; i <= 14; ++i) put(a, i, s.at(14 - i, 8));
  // Split between the other two finders: bits 0..7 leftwards along row 8
  // from the right edge, bits 8..14 down column 8 to the bottom edge.
  for (int i = 0; i <= 7; ++i) put(b, i, s.at(s.n - 1 - i, 8));
  for (int i = 8; i <= 14; ++i) put(b, i, s.at(8, s.n - 15 + i));
  return {a, b};
}

bool finderAt(const symbol& s, int x0, int y0) {
  for (int dy = 0; dy < 7; ++dy)
    for (int dx = 0; dx < 7; ++dx) {
      const int ring = std::max(std::abs(dx - 3), std::abs(dy - 3));
      if (s.at(x0 + dx, y0 + dy) != (ring != 2)) return false;
    }
  return true;
}

TEST(GenerateQR, StructureOfTheSmallestSymbolAtLevelM) {
  struct Case {
    size_t bytes;
    int modules;  // per side
  };
  // Byte mode at level M holds 14 bytes in version 1, 26 in version 2.
  for (const Case c : {Case{1, 21}, Case{14, 21}, Case{15, 25}, Case{26, 25}, Case{27, 29}}) {
    SCOPED_TRACE(c.bytes);
    auto img = onePixelPerModule(std::string(c.bytes, 'a'));
    ASSERT_TRUE(img);
    ASSERT_EQ(img->Bounds(), (Rectangle{{0, 0}, {c.modules + 8, c.modules + 8}}));
    const symbol s(*img);
    // The quiet zone is white all round.
    for (int i = 0; i < c.modules + 8; ++i)
      for (int q = 0; q < kQuiet; ++q) {
        EXPECT_EQ(img->At(i, q), (ruvo::image::NRGBA{255, 255, 255, 255}));
        EXPECT_EQ(img->At(q, i).R, 255);
        EXPECT_EQ(img->At(i, c.modules + 8 - 1 - q).R, 255);
        EXPECT_EQ(img->At(c.modules + 8 - 1 - q, i).R, 255);
      }
    EXPECT_TRUE(finderAt(s, 0, 0));
    EXPECT_TRUE(finderAt(s, s.n - 7, 0));
    EXPECT_TRUE(finderAt(s, 0, s.n - 7));
    // Timing patterns between the finders, and the dark module.
    for (int i = 8; i <= s.n - 9; ++i) {
      EXPECT_EQ(s.at(i, 6), i % 2 == 0) << i;
      EXPECT_EQ(s.at(6, i), i % 2 == 0) << i;
    }
    EXPECT_TRUE(s.at(8, s.n - 8));
    // Both copies of the format say level M (bits 00) with a valid code,
    // never a higher level that would still fit.
    auto [a, b] = formatBits(s);
    EXPECT_EQ(a, b);
    const uint32_t f = a ^ kFormatMask;
    EXPECT_EQ(f >> 13, 0u) << "level M";
    EXPECT_EQ(formatCode(f >> 10), f);
  }
}

TEST(GenerateQR, ModulesAreWholePixels) {
  auto small = onePixelPerModule("0123456789abc");
  ASSERT_TRUE(small);
  const int modules = small->Bounds().Dx();
  ASSERT_EQ(modules, 29);
  auto big = GenerateQR("0123456789abc", 400);
  ASSERT_TRUE(big);
  ASSERT_EQ((*big)->Bounds(), (Rectangle{{0, 0}, {400, 400}}));
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 400; ++x) {
      const auto want = small->At(x * modules / 400, y * modules / 400);
      const auto got = (*big)->At(x, y);
      ASSERT_EQ(got, want) << x << "," << y;
      ASSERT_TRUE(got.R == 0 || got.R == 255);
    }
  // The first finder's outer ring starts at module 4: pixel 56 = ceil(4 * 400 / 29).
  EXPECT_EQ((*big)->At(55, 60).R, 255);
  EXPECT_EQ((*big)->At(56, 60).R, 0);
}

// The window draws a code again at whole pixels per module from the image
// the pairing flow made: its modules are read back exactly, for symbols of
// every size and at any image size, even where modules differ by a pixel.
TEST(ModuleGrid, ReadsBackTheModulesOfACodeAtAnySize) {
  // Byte mode at level M: 1 byte is version 1, 2331 version 40; between,
  // versions spread over the range.
  for (const size_t bytes :
       {size_t{1}, size_t{27}, size_t{180}, size_t{251}, size_t{600}, size_t{1400}, size_t{2331}}) {
    const std::string text(bytes, 'q');
    auto one = onePixelPerModule(text);
    ASSERT_TRUE(one);
    const int n = one->Bounds().Dx();
    for (const int size : {n, n + 1, 2 * n - 1, 400, 512, 3 * n + 2}) {
      if (size < n) continue;
      SCOPED_TRACE(testing::Message() << bytes << " bytes, " << n << " modules, " << size << " px");
      auto img = GenerateQR(text, size);
      ASSERT_TRUE(img);
      auto grid = ModuleGrid(**img);
      ASSERT_NE(grid, nullptr);
      ASSERT_EQ(grid->Bounds(), one->Bounds());
      EXPECT_EQ(grid->Pix, one->Pix);
    }
  }
}

TEST(ModuleGrid, NoGridInAnImageThatIsNoCodesDrawing) {
  auto code = GenerateQR("payload", 400);
  ASSERT_TRUE(code);
  const ruvo::image::RGBA& img = **code;
  auto copy = [&](Rectangle r) {
    ruvo::image::RGBA out(r);
    for (int y = r.Min.Y; y < r.Max.Y; ++y)
      for (int x = r.Min.X; x < r.Max.X; ++x) out.Set(x, y, ruvo::image::Premultiply(img.At(x, y)));
    return out;
  };
  // Shifted by a pixel: the module edges no longer fall where a code of
  // any size puts them.
  ruvo::image::RGBA shifted({{0, 0}, {400, 400}});
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 400; ++x) shifted.Set(x, y, ruvo::image::Premultiply(img.At(std::max(0, x - 1), y)));
  // A grey pixel inside a module.
  ruvo::image::RGBA speck = copy(img.Bounds());
  speck.Set(200, 201, {128, 128, 128, 255});
  struct Case {
    const char* name;
    const ruvo::image::Image* img;
  };
  const ruvo::image::RGBA tall = copy({{0, 0}, {400, 399}});
  const ruvo::image::RGBA tiny = copy({{0, 0}, {28, 28}});
  const ruvo::image::RGBA empty;
  for (const Case c :
       {Case{"shifted a pixel", &shifted}, Case{"a grey speck", &speck}, Case{"not square", &tall},
        Case{"smaller than any code", &tiny}, Case{"empty", &empty}}) {
    EXPECT_EQ(ModuleGrid(*c.img), nullptr) << c.name;
  }
}

// Into a square of a given side: a code's modules at the largest whole
// number of pixels each, centred, sampled nearest; an image that is no
// code's drawing, or a square smaller than its modules, gets the image
// itself scaled to cover the square, filtered.
TEST(DrawCode, WholePixelsPerModuleElseTheImageCoveringTheSquare) {
  auto code = GenerateQR("0123456789abc", 400);  // 29 modules
  ASSERT_TRUE(code);
  auto blurred = std::make_shared<ruvo::image::RGBA>(Rectangle{{0, 0}, {400, 400}});
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 400; ++x) blurred->Set(x, y, ruvo::image::Premultiply((*code)->At(x, y)));
  blurred->Set(13, 60, {128, 128, 128, 255});
  struct Case {
    const char* name;
    std::shared_ptr<const ruvo::image::Image> img;
    int side;
    int imageSide;  // of the image drawn
    Rectangle want;
    uint8_t filter;
  };
  for (const Case& c : {
           Case{"a code, 132 px", *code, 132, 29, {{8, 8}, {124, 124}}, ruvo::op::paint::FilterNearest},
           Case{"a code, 58 px", *code, 58, 29, {{0, 0}, {58, 58}}, ruvo::op::paint::FilterNearest},
           Case{"a code, 245 px", *code, 245, 29, {{6, 6}, {238, 238}}, ruvo::op::paint::FilterNearest},
           Case{"under a pixel a module", *code, 20, 29, {{0, 0}, {20, 20}}, ruvo::op::paint::FilterLinear},
           Case{"no code's drawing", blurred, 100, 400, {{0, 0}, {100, 100}}, ruvo::op::paint::FilterLinear},
       }) {
    ruvo::op::Ops o;
    DrawCode(o, NewCodeDrawing(c.img), c.side);
    const auto v = ruvo::widget::testing::view(o);
    ASSERT_EQ(v.paints.size(), 1u) << c.name;
    const auto& p = v.paints[0];
    ASSERT_NE(p.img, nullptr) << c.name;
    EXPECT_EQ(p.img->Bounds().Dx(), c.imageSide) << c.name;
    EXPECT_EQ(p.clip, c.want) << c.name;
    EXPECT_EQ(ruvo::widget::testing::mapRect(p.t, p.img->Bounds()), c.want) << c.name;
    EXPECT_EQ(p.filter, c.filter) << c.name;
  }
  ruvo::op::Ops none;
  DrawCode(none, NewCodeDrawing(nullptr), 132);
  EXPECT_TRUE(ruvo::widget::testing::view(none).paints.empty()) << "no image, nothing drawn";
}

TEST(GenerateQR, TooLongForAnyVersion) {
  // Version 40 at level M holds 2331 bytes.
  EXPECT_TRUE(GenerateQR(std::string(2331, 'x'), 10));
  auto r = GenerateQR(std::string(2332, 'x'), 400);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("create QR code: ")) << r.error().message();
}

TEST(Generators, LengthsAndAlphabet) {
  auto id = GenerateDeviceID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 22u);
  auto kp = GenerateEd25519KeyPair();
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->PublicKey.size(), 43u);
  EXPECT_EQ(kp->Seed.size(), 43u);
  for (std::string_view s : {std::string_view(*id), std::string_view(kp->PublicKey), kp->Seed.view()}) {
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string_view::npos)
        << s;
  }
  // The public key is the seed's.
  auto seed = base::Base64URLDecode(kp->Seed.view());
  ASSERT_TRUE(seed);
  auto pub = keyexchange::Ed25519PublicKeyFromSeed(*seed);
  ASSERT_TRUE(pub);
  EXPECT_EQ(base::Base64URLEncode(*pub), kp->PublicKey);
  // Fresh every time.
  EXPECT_NE(*GenerateDeviceID(), *id);
  EXPECT_NE(GenerateEd25519KeyPair()->Seed.view(), kp->Seed.view());
}

TEST(Payload, MembersInOrderAndTokensLeftOutWhenEmpty) {
  const std::string tok(43, 't');
  auto one = BuildPayloadV4("srv", "Desk", "did", "seed", "spk", "192.168.1.2:4444", {tok});
  ASSERT_TRUE(one);
  EXPECT_EQ(
      one->view(),
      R"({"v":4,"sid":"srv","n":"Desk","did":"did","pk":"seed","spk":"spk","ip":"192.168.1.2:4444","tk":[")" +
          tok + R"("]})");
  auto none = BuildPayloadV4("srv", "Desk", "did", "seed", "spk", "fe80::1:4444", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->view(),
            R"({"v":4,"sid":"srv","n":"Desk","did":"did","pk":"seed","spk":"spk","ip":"fe80::1:4444"})");
  const auto j = nlohmann::json::parse(none->view());
  EXPECT_EQ(j.size(), 7u);
  EXPECT_FALSE(j.contains("tk"));
  EXPECT_TRUE(j["v"].is_number_integer());
}

TEST(Payload, TextsGoInUnchanged) {
  // Quotes, back slashes, controls and non-ASCII names survive a JSON reader.
  const std::string name = "Büro \"Main\" \\ PC\n\t\x01 \xE3\x80\x80";
  auto p = BuildPayloadV4("id", name, "d", "s", "k", "10.0.0.1:1", {"a", "b"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->view().find('\n'), std::string_view::npos) << "compact, one line";
  const auto j = nlohmann::json::parse(p->view());
  EXPECT_EQ(j["n"], name);
  EXPECT_EQ(j["tk"], (std::vector<std::string>{"a", "b"}));

  auto bad = BuildPayloadV4("id", "bad \xFF name", "d", "s", "k", "ip", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("marshal QR v4 payload: ")) << bad.error().message();
}

TEST(SecretText, MovesLeaveNothingBehind) {
  SecretText a(std::string(50, 's'));
  SecretText b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.size(), 50u);
  b.wipe();
  EXPECT_TRUE(b.empty());
}

// ---- The pairing window ----

using ruvo::widget::testing::OpsView;
using ruvo::widget::testing::view;
using ruvo::widget::testing::Window;

struct qrWindow {
  std::unique_ptr<ui::Theme> th = ui::testing::testTheme(ui::ThemeDark);
  Window w;
  QRCodeState st;
  OpsView ops;

  qrWindow() { w.size = {340, 500}; }
  void frame(const QRCodeData& d) {
    w.frame([&](ruvo::layout::Context g) {
      st.Update(g);
      return QRCodeLayout(th.get(), &st, d).Layout(g);
    });
    ops = view(w.ops);
  }
  const ruvo::widget::testing::Paint* image() const {
    for (const auto& p : ops.paints)
      if (p.img != nullptr) return &p;
    return nullptr;
  }
};

TEST(QRWindow, SlotSizes) {
  struct Case {
    Point max;
    int want;
  };
  auto th = ui::testing::testTheme();
  QRCodeState st;
  for (const Case c : {Case{{292, 245}, 245}, Case{{292, 0}, 292}, Case{{292, 400}, 292}, Case{{0, 245}, 200},
                       Case{{0, 0}, 200}}) {
    ruvo::op::Ops o;
    ruvo::layout::Context g;
    g.Constraints = {{}, c.max};
    g.Metric = {1, 1};
    g.Ops = &o;
    const auto d = QRCodeLayout(th.get(), &st, {}).layoutImage(g);
    EXPECT_EQ(d.Size, (Point{c.want, c.want})) << c.max.X << "x" << c.max.Y;
    EXPECT_TRUE(view(o).paints.empty()) << "no image, nothing drawn";
  }
}

TEST(QRWindow, DrawsTheCodeAtWholePixelsPerModuleInItsSquareAndLatchesDone) {
  qrWindow q;
  auto img = GenerateQR("payload", 400);
  ASSERT_TRUE(img);
  const QRCodeData d{"Anna's iPhone", *img};
  q.frame(d);
  const auto* p = q.image();
  ASSERT_NE(p, nullptr);
  // The image drawn is the code's 29 modules, quiet zone included, one
  // pixel each, sampled nearest: the 400 pixels' modules were 13 or 14 wide.
  ASSERT_EQ(p->img->Bounds(), (Rectangle{{0, 0}, {29, 29}}));
  for (int y = 0; y < 29; ++y)
    for (int x = 0; x < 29; ++x) ASSERT_EQ(p->img->At(x, y), (*img)->At(x * 400 / 29 + 7, y * 400 / 29 + 7));
  EXPECT_EQ(p->filter, ruvo::op::paint::FilterNearest);
  // Each module the same whole number of pixels, on the pixel grid: the
  // largest that fits the square (245, in a 292 x 245 slot), the code
  // centred in the square, the square in the 292-wide column.
  const int s = 245, m = s / 29;
  const Rectangle onScreen = ruvo::widget::testing::mapRect(p->t, {{0, 0}, {29, 29}});
  EXPECT_EQ(onScreen.Size(), (Point{29 * m, 29 * m}));
  EXPECT_EQ(p->t, ruvo::f32::NewAffine2D(m, 0, static_cast<float>(onScreen.Min.X), 0, m,
                                         static_cast<float>(onScreen.Min.Y)))
      << "whole pixels: no fraction in the scale or the offset";
  EXPECT_EQ(p->clip, onScreen) << "clipped to the code";
  EXPECT_EQ(onScreen.Min.X, 24 + (292 - s) / 2 + (s - 29 * m) / 2);
  // The whole content on the surface, the Done button across the width.
  EXPECT_FALSE(ui::testing::paintsIn(q.ops, q.th->Palette.Surface).empty());
  const auto done = ui::testing::paintsIn(q.ops, q.th->Palette.BgLight);
  ASSERT_FALSE(done.empty());
  const Rectangle button = done.back().clip;
  EXPECT_EQ(button.Min.X, 24);
  EXPECT_EQ(button.Max.X, 340 - 24);
  EXPECT_EQ(button.Max.Y, 500 - 28) << "the rows fill the window";

  EXPECT_FALSE(q.st.Done());
  const Point c{(button.Min.X + button.Max.X) / 2, (button.Min.Y + button.Max.Y) / 2};
  q.w.press(c.X, c.Y);
  q.w.release(c.X, c.Y);
  q.frame(d);
  EXPECT_TRUE(q.st.Done());
  q.frame(d);
  EXPECT_TRUE(q.st.Done()) << "latched";
}

// What the person reads, top to bottom: the device's name, how to scan,
// what the code holds, and Done.
TEST(QRWindow, Texts) {
  qrWindow q;
  q.frame({"Anna's iPhone", nullptr});
  EXPECT_EQ(ui::testing::textsOf(q.w.ops),
            (std::vector<std::string>{"Anna's iPhone", "Scan this QR code with the kavrin app",
                                      "The QR code contains encrypted pairing credentials for this device.",
                                      "Done"}));
}

TEST(QRWindow, WithoutAnImageTheSquareStaysEmpty) {
  qrWindow q;
  q.frame({"Pad", nullptr});
  EXPECT_EQ(q.image(), nullptr);
  EXPECT_FALSE(ui::testing::paintsIn(q.ops, q.th->Palette.BgLight).empty()) << "Done is still drawn";
}

}  // namespace
}  // namespace kavrin::qrcode
