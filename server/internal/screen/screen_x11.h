// The X11 capture backend's entries beyond the package contract, for tests
// and benchmarks that bring their own X connection.
#pragma once

#include <memory>
#include <vector>

#include "server/internal/screen/screen.h"

struct _XDisplay;

namespace kavrin::screen {

// A backend on an open X connection, which it takes over and closes.
base::Result<std::shared_ptr<Backend>> newOnX11Display(_XDisplay* dpy, const Options& opts);

// Whether an X image layout holds 4-byte pixels in the order blue, green,
// red, and a fourth byte: 32 bits per pixel, least significant byte first,
// red in bits 16-23, green in 8-15, blue in 0-7.
bool isBGRA32(int bitsPerPixel, bool lsbFirst, unsigned long redMask, unsigned long greenMask,
              unsigned long blueMask);

}  // namespace kavrin::screen
