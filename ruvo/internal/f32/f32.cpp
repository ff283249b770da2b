#include "ruvo/internal/f32/f32.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ruvo::internal::f32 {

Rectangle Rectangle::Union(const Rectangle& s) const {
  if (Empty()) return s;
  if (s.Empty()) return *this;
  return {{std::min(Min.X, s.Min.X), std::min(Min.Y, s.Min.Y)},
          {std::max(Max.X, s.Max.X), std::max(Max.Y, s.Max.Y)}};
}

Rectangle Rectangle::Canon() const {
  return {{std::min(Min.X, Max.X), std::min(Min.Y, Max.Y)}, {std::max(Min.X, Max.X), std::max(Min.Y, Max.Y)}};
}

namespace {

// Coordinates beyond half a billion pixels have no meaning; clamping keeps an
// infinite or NaN bound from an undefined conversion, and the rectangle's
// size inside an int.
constexpr double kMaxCoord = 1 << 29;

int toInt(double v) { return std::isnan(v) ? 0 : static_cast<int>(std::clamp(v, -kMaxCoord, kMaxCoord)); }

}  // namespace

image::Rectangle Rectangle::Round() const {
  auto down = [](float v) { return toInt(std::floor(static_cast<double>(v))); };
  auto up = [](float v) { return toInt(std::ceil(static_cast<double>(v))); };
  return {{down(Min.X), down(Min.Y)}, {up(Max.X), up(Max.Y)}};
}

std::string Rectangle::String() const { return fmt::format("{}-{}", Min.String(), Max.String()); }

Point FPt(image::Point p) { return {static_cast<float>(p.X), static_cast<float>(p.Y)}; }

Rectangle FRect(image::Rectangle r) { return {FPt(r.Min), FPt(r.Max)}; }

}  // namespace ruvo::internal::f32
