/*
 * Hands out the icons, licence texts and version string compiled into the program. The bytes sit
 * in constant external arrays, each paired with a size, and the icon functions return views into
 * them without copying. A licence lookup takes two steps: LicenseKeys turns a component's display
 * name into a key, then LicenseText finds that key in the embedded table and copies the text out.
 */
#include "server/internal/assets/assets.h"

#include <cstddef>
#include <cstring>

#include "server/internal/assets/licensefile.h"

#ifndef KAVRIN_VERSION
// The fallback when the build defines no version.
#define KAVRIN_VERSION "dev"
#endif

namespace kavrin::assets {

namespace data {
// These arrays are declared without a bound, so sizeof cannot measure them and each needs its
// companion size.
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

const std::string& Version() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::string v = KAVRIN_VERSION;
  return v;
}

const std::map<std::string, std::string>& LicenseKeys() {
  static const std::map<std::string, std::string> keys{
      {"OpenSSL", "openssl"},
      {"curl", "curl"},
      {"{fmt}", "fmt"},
      {"JSON for Modern C++", "nlohmann-json"},
      {"LZ4", "lz4"},
      {"xxHash", "xxhash"},
      {"libjpeg-turbo", "libjpeg-turbo"},
      {"libplist", "libplist"},
      {"QR Code generator library", "qrcodegen"},
      {"libpng", "libpng"},
#ifdef _WIN32
      // Inside the Windows program only (its libpng's, linked statically).
      {"zlib", "zlib"},
#endif
      {"HarfBuzz", "harfbuzz"},
      {"FreeType", "freetype"},
      {"Fontconfig", "fontconfig"},
      {"ICU", "icu"},
      {"DejaVu fonts", "dejavu"},
      {"libX11", "libx11"},
      {"libxcb", "libxcb"},
      {"X11 extension libraries", "x11-extensions"},
      {"xkbcommon", "xkbcommon"},
      {"libsystemd (sd-bus)", "libsystemd"},
      {"Avahi client library", "avahi"},
      {"libXcursor", "libxcursor"},
      {"Tabler Icons", "tabler-icons"},
  };
  return keys;
}

base::Result<std::string> LicenseText(std::string_view key) {
  for (size_t i = 0; i < data::licenseFileCount; i++) {
    const data::LicenseFile& f = data::licenseFiles[i];
    // The null test has to come first, because comparing a string_view with a null pointer is
    // undefined. The stored size bounds the copy, so the text needs no terminating zero.
    if (f.key != nullptr && key == f.key) return std::string(reinterpret_cast<const char*>(f.text), f.size);
  }
  return base::Fail(base::Errorf("licenses/{}.txt: not embedded", key));
}

std::span<const uint8_t> TrayICO() { return {data::trayICO, data::trayICOSize}; }

std::vector<Pixmap> TrayPixmaps() {
  return {{16, {data::trayRGBA16, data::trayRGBA16Size}},
          {32, {data::trayRGBA32, data::trayRGBA32Size}},
          {48, {data::trayRGBA48, data::trayRGBA48Size}}};
}

}  // namespace kavrin::assets
