#include "server/internal/ui/qrcode/qrimage.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <qrcodegen.hpp>
#include <vector>

#include "base/bytes.h"
#include "ruvo/f32/f32.h"
#include "ruvo/op/clip/clip.h"

namespace kavrin::qrcode {
namespace {

// Black modules on white, premultiplied (opaque either way).
constexpr ruvo::image::RGBAColor kDark{0, 0, 0, 255};
constexpr ruvo::image::RGBAColor kLight{255, 255, 255, 255};
// The quiet zone around the symbol, in modules.
constexpr int kQuietZone = 4;
// A symbol of version v is 17 + 4v modules wide, v from 1 to 40.
constexpr int kMinVersion = 1, kMaxVersion = 40;

void wipeImage(ruvo::image::RGBA* img) {
  if (!img->Pix.empty()) base::Wipe(img->Pix.data(), img->Pix.size());
  delete img;
}

}  // namespace

base::Result<std::shared_ptr<ruvo::image::RGBA>> GenerateQR(std::string_view payload, int size) {
  std::vector<uint8_t> bytes(payload.begin(), payload.end());
  struct wipeOnExit {
    std::vector<uint8_t>& b;
    ~wipeOnExit() {
      if (!b.empty()) base::Wipe(b.data(), b.size());
    }
  } wipeBytes{bytes};
  std::optional<qrcodegen::QrCode> qr;
  try {
    // Byte mode, level M exactly (never raised), smallest version.
    const std::vector<qrcodegen::QrSegment> segs{qrcodegen::QrSegment::makeBytes(bytes)};
    qr.emplace(qrcodegen::QrCode::encodeSegments(segs, qrcodegen::QrCode::Ecc::MEDIUM,
                                                 qrcodegen::QrCode::MIN_VERSION,
                                                 qrcodegen::QrCode::MAX_VERSION, -1, false));
  } catch (const std::exception& e) {
    return base::Fail(base::Wrap("create QR code", base::Error(e.what())));
  }
  const int modules = qr->getSize() + 2 * kQuietZone;
  const int side = std::max(size, modules);
  auto img = std::shared_ptr<ruvo::image::RGBA>(new ruvo::image::RGBA({{0, 0}, {side, side}}), wipeImage);
  // The module under each pixel; modules are whole pixels.
  std::vector<int> at(static_cast<size_t>(side));
  for (int i = 0; i < side; ++i)
    at[static_cast<size_t>(i)] = static_cast<int>(int64_t{i} * modules / side) - kQuietZone;
  for (int y = 0; y < side; ++y) {
    const int my = at[static_cast<size_t>(y)];
    for (int x = 0; x < side; ++x) {
      const int mx = at[static_cast<size_t>(x)];
      // getModule is light outside the symbol, which makes the quiet zone.
      img->Set(x, y, qr->getModule(mx, my) ? kDark : kLight);
    }
  }
  return img;
}

std::shared_ptr<ruvo::image::RGBA> ModuleGrid(const ruvo::image::Image& img) {
  const ruvo::image::Rectangle b = img.Bounds();
  const int side = b.Dx();
  if (side <= 0 || b.Dy() != side) return nullptr;
  const auto at = [side](int x, int y) {
    return static_cast<size_t>(y) * static_cast<size_t>(side) + static_cast<size_t>(x);
  };
  // The pixels read once; they are the code's, so wiped when done.
  std::vector<ruvo::image::NRGBA> px(static_cast<size_t>(side) * static_cast<size_t>(side));
  struct wipeOnExit {
    std::vector<ruvo::image::NRGBA>& p;
    ~wipeOnExit() { base::Wipe(p.data(), p.size() * sizeof p[0]); }
  } wipePixels{px};
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) px[at(x, y)] = img.At(b.Min.X + x, b.Min.Y + y);
  // For each pixel index, the first pixel of its module along that axis.
  std::vector<int> head(static_cast<size_t>(side));
  // The smallest side whose modules, laid over the pixels as GenerateQR lays
  // them, are each of one colour. A smaller side than the symbol's cannot
  // be: the timing patterns change colour at every module.
  for (int version = kMinVersion; version <= kMaxVersion; ++version) {
    const int modules = 17 + 4 * version + 2 * kQuietZone;
    if (modules > side) break;
    int last = -1;
    for (int i = 0; i < side; ++i) {
      const int m = static_cast<int>(int64_t{i} * modules / side);
      head[static_cast<size_t>(i)] = m == last ? head[static_cast<size_t>(i - 1)] : i;
      last = m;
    }
    bool whole = true;
    for (int y = 0; y < side && whole; ++y) {
      const int y0 = head[static_cast<size_t>(y)];
      for (int x = 0; x < side; ++x) {
        if (px[at(x, y)] != px[at(head[static_cast<size_t>(x)], y0)]) {
          whole = false;
          break;
        }
      }
    }
    if (!whole) continue;
    auto grid =
        std::shared_ptr<ruvo::image::RGBA>(new ruvo::image::RGBA({{0, 0}, {modules, modules}}), wipeImage);
    // Module k starts at pixel ceil(k * side / modules).
    const auto start = [&](int k) { return static_cast<int>((int64_t{k} * side + modules - 1) / modules); };
    for (int my = 0; my < modules; ++my)
      for (int mx = 0; mx < modules; ++mx)
        grid->Set(mx, my, ruvo::image::Premultiply(px[at(start(mx), start(my))]));
    return grid;
  }
  return nullptr;
}

CodeDrawing NewCodeDrawing(const std::shared_ptr<const ruvo::image::Image>& img) {
  CodeDrawing d;
  if (!img) return d;
  if (auto grid = ModuleGrid(*img)) {
    d.Side = grid->Bounds().Dx();
    d.Op = ruvo::op::paint::NewImageOp(std::move(grid));
    d.Op.Filter = ruvo::op::paint::FilterNearest;
    d.Modules = true;
  } else {
    d.Side = img->Bounds().Dx();
    d.Op = ruvo::op::paint::NewImageOp(img);
  }
  return d;
}

void DrawCode(ruvo::op::Ops& o, const CodeDrawing& code, int side) {
  const int w = code.Side;
  if (w <= 0 || side <= 0) return;
  auto paint = [&](const ruvo::op::paint::ImageOp& op, float k) {
    auto t = ruvo::op::Affine(ruvo::f32::Affine2D().Scale({}, {k, k})).Push(o);
    auto c = ruvo::op::clip::Rect{{0, 0}, {w, w}}.Push(o);
    op.Add(o);
    ruvo::op::paint::PaintOp{}.Add(o);
    c.Pop();
    t.Pop();
  };
  if (!code.Modules || w > side) {
    // Smaller than its pixels: filtered, as no whole number of pixels fits.
    ruvo::op::paint::ImageOp op = code.Op;
    op.Filter = ruvo::op::paint::FilterLinear;
    paint(op, static_cast<float>(side) / static_cast<float>(w));
    return;
  }
  const int m = side / w;
  const int inset = (side - m * w) / 2;
  auto at = ruvo::op::Offset({inset, inset}).Push(o);
  paint(code.Op, static_cast<float>(m));
  at.Pop();
}

}  // namespace kavrin::qrcode
