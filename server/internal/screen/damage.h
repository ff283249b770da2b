// Damage bookkeeping of a capture: which rectangles of the captured region
// changed since the previous capture, and the damage-only copy that moves just
// those rows into the caller's reused buffer. Everything here runs inside one
// capture, under the capture backend's lock; only convTarget has a lock of its
// own, always taken inside the backend's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace kavrin::screen {

// A rectangle in pixels; the left and top edges are inside, X+W and Y+H outside.
struct Rect {
  int X = 0, Y = 0, W = 0, H = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A 32-bit BGRA image: 4 bytes per pixel (blue, green, red, alpha), rows top
// to bottom, Stride bytes apart. Pix views pixels owned elsewhere (the
// caller's reused buffer) unless `store` holds them.
struct Image {
  std::span<uint8_t> Pix;
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  std::shared_ptr<void> store;  // set when the image holds its pixels (a buffer or a mapping)

  // A zero-filled image that owns a new buffer of w x h pixels (empty when
  // either side is not positive).
  static Image Owned(int w, int h);
};

// Whether two rectangles share at least one pixel; touching edges do not.
bool overlaps(const Rect& a, const Rect& b);

// Appends the frame's damage records as rectangles: move records (24 bytes:
// source x, y, then destination left, top, right, bottom, all little-endian
// int32) contribute their destination only, dirty records are 16 bytes (left,
// top, right, bottom). Empty or inverted rectangles are dropped, as is a
// trailing partial record.
void appendDamageRecords(std::span<const uint8_t> moveRecords, std::span<const uint8_t> dirtyRecords,
                         std::vector<Rect>& out);

// Clips surface damage to the captured region (cx, cy, cw, ch) into `out`,
// relative to the region's top-left pixel, keeping the order. Returns whether
// the result is known: false (and `out` empty) when the surface damage is not
// known or the region differs from the previous capture's.
bool damageForCapture(std::span<const Rect> rects, bool known, bool sameRegion, int cx, int cy, int cw,
                      int ch, std::vector<Rect>& out);

// Replaces overlapping rectangles by their bounding box until none overlap.
// Order is not kept.
void mergeOverlaps(std::vector<Rect>& damage);

// Which buffer the last capture filled, so that the next capture can tell
// whether the caller handed that very buffer back.
class convTarget {
 public:
  bool holds(std::span<const uint8_t> dst, int w, int h);
  void record(std::span<const uint8_t> pix, int w, int h);

 private:
  std::mutex mu_;  // guards every field below
  const uint8_t* ptr_ = nullptr;
  size_t n_ = 0;
  int w_ = 0, h_ = 0;
};

// Whether only the damaged rows may be copied into dst: known damage, dst is
// the buffer of the previous capture of the same size, every rectangle inside
// the region, none overlapping, and less than three quarters of the region
// damaged.
bool canConvertDamageOnly(convTarget& target, std::span<const uint8_t> dst, int cw, int ch, bool known,
                          std::span<const Rect> damage);

// Copies the damaged rows of the region at (cx, cy) of the source (rows
// srcPitch bytes apart) into dst at the same region-relative position, rows
// dstStride bytes apart. The rows are spread over parallel workers; the
// rectangles must not overlap (canConvertDamageOnly checks this).
void copyDamagedRegionRows(std::span<uint8_t> dst, const uint8_t* srcBase, int srcPitch, int cx, int cy,
                           int dstStride, std::span<const Rect> damage);

}  // namespace kavrin::screen
