// The QR code encoder's use here: text to a square black-on-white image at
// error correction level M. Shared by the pairing window and the main
// window's download code. Keeps no state; safe from any task.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "ruvo/image/image.h"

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

}  // namespace kavrin::qrcode
