// The toolkit's GPU renderer: turns one window's op list into GPU work on a
// driver::Device. One renderer per GPU context; Clear, Frame and Release run
// on the window's thread with that context current. Nothing here locks.
//
// Data flow: op list → collected ops (image ops and clip records) → encoded
// path vertices (cached across frames) → GPU passes (stencil masks, clip
// intersections, opacity layers, the output pass).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "ruvo/gpu/internal/driver/driver.h"
#include "ruvo/image/image.h"
#include "ruvo/op/op.h"

namespace ruvo::gpu {

// Reported by a window's GPU context or a back end when the device is gone;
// the renderer itself never returns it. The device layer's own sentinel, so
// that back ends can return it.
inline const base::Sentinel& ErrDeviceLost = internal::driver::ErrDeviceLost;

class GPU {
 public:
  static constexpr image::Rectangle kEverything{{0, 0}, {INT32_MAX, INT32_MAX}};
  virtual ~GPU() = default;
  // The next frame starts by clearing the output to `color`.
  virtual void Clear(image::NRGBA color) = 0;
  // Draws `ops` into `target`, `viewport` pixels large. Failures inside a frame
  // stop the program; the result is always success.
  virtual base::Result<void> Frame(op::Ops& ops, internal::driver::RenderTarget* target,
                                   image::Point viewport) = 0;
  // What the last Frame changed in its output, in pixels from the top-left
  // corner: all of it after a frame drawn whole, nothing after a frame that
  // drew over the last one and found nothing new. A window presents that.
  // Renderers that do not tell say everything.
  virtual image::Rectangle Changed() const { return kEverything; }
  // The same as the few rectangles the last Frame drew, apart or touching,
  // whose union is Changed: a window presents each, not the space between
  // changes far apart. Renderers that do not tell give Changed alone.
  virtual std::vector<image::Rectangle> ChangedAreas() const { return {Changed()}; }
  // Frees every GPU object, the device last. The renderer is unusable after.
  virtual void Release() = 0;
};

// A renderer on a new device for `api`.
base::Result<std::unique_ptr<GPU>> New(const internal::driver::API& api);
// A renderer that owns `device` (Release releases it). Fails with "no available
// GPU driver" when the device cannot render into float or sRGB targets; the
// device is then released and `device` left empty.
base::Result<std::unique_ptr<GPU>> NewWithDevice(std::unique_ptr<internal::driver::Device>& device);

}  // namespace ruvo::gpu
