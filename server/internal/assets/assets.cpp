#include "server/internal/assets/assets.h"

#include <cstddef>

namespace kavrin::assets {

namespace data {
extern const unsigned char appBlue128[];
extern const size_t appBlue128Size;
extern const unsigned char appBlue48[];
extern const size_t appBlue48Size;
extern const unsigned char trayICO[];
extern const size_t trayICOSize;
extern const unsigned char trayRGBA16[];
extern const size_t trayRGBA16Size;
extern const unsigned char trayRGBA32[];
extern const size_t trayRGBA32Size;
extern const unsigned char trayRGBA48[];
extern const size_t trayRGBA48Size;
}  // namespace data

base::Result<std::span<const uint8_t>> AppIconBluePNG(int size) {
  if (size == 48) return std::span<const uint8_t>(data::appBlue48, data::appBlue48Size);
  return std::span<const uint8_t>(data::appBlue128, data::appBlue128Size);
}

std::span<const uint8_t> TrayICO() { return {data::trayICO, data::trayICOSize}; }

std::vector<Pixmap> TrayPixmaps() {
  return {{16, {data::trayRGBA16, data::trayRGBA16Size}},
          {32, {data::trayRGBA32, data::trayRGBA32Size}},
          {48, {data::trayRGBA48, data::trayRGBA48Size}}};
}

}  // namespace kavrin::assets
