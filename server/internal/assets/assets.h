// Package assets: the files the program carries inside itself: the
// application icon in blue at 128 and 48 pixels (PNG), the tray icon (an ICO
// with PNG images of 16, 32 and 48 pixels) and the tray's pixels for desktops
// that take pixel data. All of it is drawn by icons.py at build time.
// Read-only; safe for concurrent use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace kavrin::assets {

// The 48-pixel application icon for size 48, the 128-pixel one for any
// other size.
base::Result<std::span<const uint8_t>> AppIconBluePNG(int size);

// The bytes of "icons/tray.ico".
std::span<const uint8_t> TrayICO();

// One square image of the tray icon: straight (not premultiplied) RGBA,
// rows top to bottom.
struct Pixmap {
  int size = 0;
  std::span<const uint8_t> rgba;
};
// The tray icon at 16, 32 and 48 pixels, smallest first.
std::vector<Pixmap> TrayPixmaps();

}  // namespace kavrin::assets
