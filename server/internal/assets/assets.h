// Package assets: the files the program carries inside itself: the
// application icon in blue at 128 and 48 pixels (PNG), the tray icon (an ICO
// with PNG images of 16, 32 and 48 pixels) and the tray's pixels for desktops
// that take pixel data, all drawn by icons.py at build time; and the licence
// texts of the open-source components the program is built with, which
// licenses.py takes from the system's packages at build time.
// Read-only; safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrin::assets {

// The program's version, set when it is built ("1.4.0", "1.4.0-rc.2").
const std::string& Version();

// From the component name of each row of the About window's licence table
// to the key of its licence text.
const std::map<std::string, std::string>& LicenseKeys();
// The licence text of `key` ("licenses/<key>.txt"), taken when the program
// was built from the copyright file of the Debian package that installed
// the component; an error when the build found none.
base::Result<std::string> LicenseText(std::string_view key);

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
