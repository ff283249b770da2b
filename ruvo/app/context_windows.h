// The rendering contexts of a Windows window: a Direct3D 11 device with a
// DXGI swap chain, or, when that cannot be made, OpenGL ES on an EGL window
// surface. Private to the package; everything runs on the window thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/win32_windows.h"
#include "ruvo/app/driver.h"
#include "ruvo/image/image.h"

struct ID3D11DeviceContext;
struct IDXGISwapChain;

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

// A way to make a context, tried in ascending priority.
struct gpuAPI {
  int priority = 0;
  std::function<base::Result<std::unique_ptr<context>>(const win32Surface&)> maker;
};

// The first context that one of the makers, sorted by priority, can make;
// the error of each that failed, in order, when none can.
base::Result<std::unique_ptr<context>> newContextFrom(std::vector<gpuAPI> makers, const win32Surface& w);

// The system's makers: Direct3D 11 (1), then EGL (2).
std::vector<gpuAPI> drivers();

// Tests look here at what the Direct3D 11 context still holds of the swap
// chain's buffers when it resizes them; empty in the program.
inline std::function<void(ID3D11DeviceContext*, IDXGISwapChain*)> beforeResizeBuffers;

inline base::Result<std::unique_ptr<context>> newWindowsContext(const win32Surface& w) {
  return newContextFrom(drivers(), w);
}

}  // namespace ruvo::app
