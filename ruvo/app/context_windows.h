// The rendering contexts of a Windows window: a Direct3D 11 device with a
// DXGI swap chain, or, when that cannot be made, OpenGL ES on an EGL window
// surface. Private to the package; everything runs on the window thread.
#pragma once

#include <memory>

#include "base/win32_windows.h"
#include "ruvo/app/driver.h"
#include "ruvo/image/image.h"

namespace ruvo::app {

// What a context needs of its window.
class win32Surface {
 public:
  virtual ~win32Surface() = default;
  virtual HWND Handle() const = 0;
  // The client size the window last reported.
  virtual image::Point ClientSize() const = 0;
  virtual HDC DC() const = 0;
};

// Tries the makers by priority (Direct3D 11, then EGL); the first that
// succeeds gives the context.
base::Result<std::unique_ptr<context>> newWindowsContext(const win32Surface& w);

}  // namespace ruvo::app
