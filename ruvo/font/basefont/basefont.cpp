#include "ruvo/font/basefont/basefont.h"

#include <fmt/format.h>

#include <mutex>

#include "ruvo/font/basefont/data.h"
#include "ruvo/font/opentype/opentype.h"
#include "ruvo/internal/fatal/fatal.h"

namespace ruvo::font::basefont {
namespace {

// Collection role → embedded file. Roles the family lacks reuse the face
// closest to them, so they share one parsed font (and one face index in a
// shaper).
constexpr int kRoleFile[12] = {
    0,  // regular: DejaVu Sans
    1,  // italic: DejaVu Sans Oblique
    2,  // bold
    3,  // bold italic
    0,  // medium: no medium face, the regular one
    1,  // medium italic: the oblique one
    4,  // monospace
    5,  // monospace bold
    6,  // monospace bold italic
    7,  // monospace italic
    0,  // small caps: no small-caps face, the regular one
    1,  // small caps italic: the oblique one
};

std::span<const uint8_t> fileData(int file) {
  const auto& f = data::kFiles[file];
  return {f.begin, static_cast<size_t>(f.end - f.begin)};
}

std::vector<FontFace> parse(int file) {
  // The data are part of the program: an owner that owns nothing keeps the
  // faces from copying them.
  std::span<const uint8_t> data = fileData(file);
  std::shared_ptr<const void> staticData(std::shared_ptr<const void>(), data.data());
  auto faces = opentype::ParseCollection(data, std::move(staticData));
  if (!faces) internal::fatal::Fatal(fmt::format("failed to parse font: {}", faces.error().message()));
  return std::move(*faces);
}

std::once_flag regularOnce, collectionOnce;
std::vector<FontFace> regular, collection;

}  // namespace

const std::vector<FontFace>& Regular() {
  std::call_once(regularOnce, [] { regular = parse(0); });
  return regular;
}

const std::vector<FontFace>& Collection() {
  Regular();
  std::call_once(collectionOnce, [] {
    FontFace parsed[data::kFileCount];
    parsed[0] = regular.front();
    std::vector<FontFace> out;
    for (int file : kRoleFile) {
      if (!parsed[file].Face) parsed[file] = parse(file).front();
      out.push_back(parsed[file]);
    }
    out.shrink_to_fit();
    collection = std::move(out);
  });
  return collection;
}

std::span<const uint8_t> FaceData(int role) { return fileData(kRoleFile[role]); }

}  // namespace ruvo::font::basefont
