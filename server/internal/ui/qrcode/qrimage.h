// The QR code encoder's use here: text to a square black-on-white image at
// error correction level M, and that image drawn as a camera reads it best.
// Shared by the pairing window and the main window's download code. Keeps no
// state; safe from any task.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "ruvo/image/image.h"
#include "ruvo/op/op.h"
#include "ruvo/op/paint/paint.h"

namespace kavrin::qrcode {

// The text's bytes in one QR code at error correction level M, of the
// smallest version that holds them, drawn black on white with its four-module
// quiet zone into a square image `size` pixels wide (one pixel per module
// when `size` is smaller than the modules per side). Its pixels are wiped
// when the last reference goes, since a pairing code holds a secret.
base::Result<std::shared_ptr<ruvo::image::RGBA>> GenerateQR(std::string_view text, int size);

// The modules of a code drawn as GenerateQR draws it, at any size: an image
// of one pixel per module, quiet zone included, so that it can be drawn
// again at a whole number of pixels per module. Null when `img` is no such
// drawing (not square, or not a grid of modules of any QR code's side). Its
// pixels are wiped when the last reference goes, as the code's are.
std::shared_ptr<ruvo::image::RGBA> ModuleGrid(const ruvo::image::Image& img);

// How a code image is drawn: the paint op of its modules, one pixel each,
// sampled nearest, when the image is a grid of modules (ModuleGrid); else of
// the image itself, filtered. `Side` is the op's image's side. Made once per
// image and kept, so that the renderer uploads the image once.
struct CodeDrawing {
  ruvo::op::paint::ImageOp Op;
  int Side = 0;
  bool Modules = false;
};
CodeDrawing NewCodeDrawing(const std::shared_ptr<const ruvo::image::Image>& img);

// Draws the code into the square of `side` pixels at the origin. A camera
// reads a code whose modules are all alike: each module is the same whole
// number of pixels, its edges on the pixel grid, the code as large as that
// allows and centred in the square. An image that is no grid of modules, or
// has more modules than the square has pixels, is scaled to cover the
// square, filtered.
void DrawCode(ruvo::op::Ops& o, const CodeDrawing& code, int side);

}  // namespace kavrin::qrcode
