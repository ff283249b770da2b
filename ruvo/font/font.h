// The description of a wanted font (family list, style, weight) that text
// parameters carry, and the pairing of a description with a loaded face.
// Plain values; faces are shared read-only between shapers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ruvo::font::opentype {
class EngineFace;
}

namespace ruvo::font {

// A family name, or in text parameters a comma-separated list of them.
using Typeface = std::string;

enum Style : int { Regular = 0, Italic = 1 };

// Relative to the ordinary weight; the zero value is Normal.
enum Weight : int {
  Thin = -300,
  ExtraLight = -200,
  Light = -100,
  Normal = 0,
  Medium = 100,
  SemiBold = 200,
  Bold = 300,
  ExtraBold = 400,
  Black = 500,
};

// "Regular" or "Italic"; other values stop the program.
std::string String(Style s);
// "Thin" .. "Black"; other values stop the program.
std::string String(Weight w);

struct Font {
  font::Typeface Typeface;
  font::Style Style = Regular;
  font::Weight Weight = Normal;

  bool operator==(const Font&) const = default;
};

// A loaded font: hands out a fresh shaping-engine face over the shared
// parsed data on every call, so each shaper owns its own.
class Face {
 public:
  virtual ~Face() = default;
  virtual std::shared_ptr<opentype::EngineFace> Engine() const = 0;
  // The identity of the parsed font behind the face: two faces over the same
  // parsed data give the same key.
  virtual const void* FontKey() const = 0;
};

struct FontFace {
  font::Font Font;
  std::shared_ptr<const font::Face> Face;
};

}  // namespace ruvo::font

template <>
struct std::hash<ruvo::font::Font> {
  size_t operator()(const ruvo::font::Font& f) const noexcept {
    size_t h = std::hash<std::string>()(f.Typeface);
    h ^= std::hash<int>()(f.Style) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<int>()(f.Weight) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
