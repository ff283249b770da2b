#include "server/internal/ui/qrcode/qrimage.h"

#include <exception>
#include <optional>
#include <qrcodegen.hpp>
#include <vector>

#include "base/bytes.h"

namespace kavrin::qrcode {
namespace {

// Black modules on white, premultiplied (opaque either way).
constexpr ruvo::image::RGBAColor kDark{0, 0, 0, 255};
constexpr ruvo::image::RGBAColor kLight{255, 255, 255, 255};
// The quiet zone around the symbol, in modules.
constexpr int kQuietZone = 4;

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

}  // namespace kavrin::qrcode
