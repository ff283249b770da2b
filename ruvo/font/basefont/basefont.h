// The toolkit's built-in font family: twelve faces embedded in the program,
// parsed once per process and shared by every shaper. Safe to call from
// several tasks at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ruvo/font/font.h"

namespace ruvo::font::basefont {

// The twelve faces in this order: regular, italic, bold, bold italic,
// medium, medium italic, monospace, monospace bold, monospace bold italic,
// monospace italic, small caps, small caps italic. The family has no medium
// or small-caps faces: those roles take the regular and italic faces.
const std::vector<FontFace>& Collection();
// The faces parsed from the regular face's data alone.
const std::vector<FontFace>& Regular();
// The embedded font data of collection entry `role` (0 to 11).
std::span<const uint8_t> FaceData(int role);

}  // namespace ruvo::font::basefont
