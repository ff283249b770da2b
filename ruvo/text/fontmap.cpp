#include "ruvo/text/fontmap.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "base/pathtext.h"
#include "ruvo/text/fontscan.h"

namespace ruvo::text {

using font::opentype::Description;

namespace {

// Lower is better: the style must match before the weight counts.
int aspectDistance(bool italic, int weight, bool wantItalic, int wantWeight) {
  return (italic != wantItalic ? 10000 : 0) + std::abs(weight - wantWeight);
}

bool coversFace(const font::FontFace& f, char32_t r) {
  auto* ot = dynamic_cast<const font::opentype::Face*>(f.Face.get());
  return ot != nullptr && ot->Parsed()->HasRune(r);
}

}  // namespace

// The system's fonts as one scan made for the whole process: the list is
// immutable once built; each face is parsed once, by the first map that
// wants it, and then shared.
class FontMap::systemIndex {
 public:
  // The index, scanned by the first call (keeping the scan's index under
  // `cacheDir`); later calls return it whatever folder they name.
  static base::Result<const systemIndex*> Get(const std::string& cacheDir);

  const std::vector<SystemFont>& Fonts() const { return fonts_->Fonts(); }
  bool HasRune(size_t i, char32_t r) const { return fonts_->HasRune(i, r); }
  // The face of font i, parsed on first use; nullptr when its file does not load.
  const font::FontFace* Load(size_t i, const std::function<void(const std::string&)>& logf) const;

 private:
  struct slot {
    std::once_flag once;
    std::optional<font::FontFace> face;  // set once, under `once`
  };

  std::unique_ptr<SystemFonts> fonts_;
  std::unique_ptr<slot[]> slots_;
};

base::Result<const FontMap::systemIndex*> FontMap::systemIndex::Get(const std::string& cacheDir) {
  static std::once_flag once;
  static base::Result<const systemIndex*> index = base::Fail("not scanned");
  std::call_once(once, [&cacheDir] {
    auto fonts = scanSystemFonts(cacheDir);
    if (!fonts) {
      index = base::Fail(fonts.error());
      return;
    }
    auto* idx = new systemIndex();  // lives for the process, like the platform's font state
    idx->fonts_ = std::move(*fonts);
    idx->slots_ = std::make_unique<slot[]>(idx->fonts_->Fonts().size());
    index = idx;
  });
  return index;
}

const font::FontFace* FontMap::systemIndex::Load(size_t i,
                                                 const std::function<void(const std::string&)>& logf) const {
  const SystemFont& f = Fonts()[i];
  slot& s = slots_[i];
  std::call_once(s.once, [&] {
    std::ifstream in(base::PathFromUTF8(f.file), std::ios::binary);
    auto data = std::make_shared<std::vector<uint8_t>>(std::istreambuf_iterator<char>(in),
                                                       std::istreambuf_iterator<char>());
    if (in.bad() || data->empty()) return;
    auto faces = font::opentype::ParseCollection(*data, data);
    if (!faces) {
      logf(fmt::format("failed loading font {}: {}", f.file, faces.error().message()));
    } else if (size_t member = static_cast<size_t>(f.index) & 0xFFFF; member < faces->size()) {
      // The upper half of the index names an instance of a variable font.
      s.face = (*faces)[member];
    }
  });
  return s.face ? &*s.face : nullptr;
}

FontMap::FontMap(std::function<void(const std::string&)> logf) : logf_(std::move(logf)) {}

FontMap::~FontMap() = default;

base::Result<void> FontMap::UseSystemFonts(const std::string& cacheDir) {
  auto idx = systemIndex::Get(cacheDir);
  if (!idx) return base::Fail(idx.error());
  system_ = *idx;
  cache_.clear();
  return base::Ok();
}

size_t FontMap::SystemFontCount() const { return system_ != nullptr ? system_->Fonts().size() : 0; }

void FontMap::AddFace(const font::FontFace& face, const Description& desc, const std::string& location) {
  (void)location;
  manual_.push_back({face, desc, foldFamily(desc.Family)});
  cache_.clear();
}

void FontMap::SetQuery(std::vector<std::string> families, bool italic, int weight) {
  for (auto& f : families) f = foldFamily(f);
  if (families == families_ && italic == italic_ && weight == weight_) return;
  families_ = std::move(families);
  italic_ = italic;
  weight_ = weight;
  cache_.clear();
}

const font::FontFace* FontMap::ResolveFace(char32_t r) {
  if (auto it = cache_.find(r); it != cache_.end()) return it->second;
  const font::FontFace* f = resolveUncached(r);
  cache_.emplace(r, f);
  return f;
}

const font::FontFace* FontMap::resolveUncached(char32_t r) {
  // The query's families in order, then any face that has the rune: the
  // added faces before the system's.
  for (size_t pass = 0; pass <= families_.size(); pass++) {
    const std::string* family = pass < families_.size() ? &families_[pass] : nullptr;
    const font::FontFace* best = nullptr;
    int bestDist = 0;
    for (const auto& m : manual_) {
      if (family != nullptr && m.familyKey != *family) continue;
      if (!coversFace(m.face, r)) continue;
      int d = aspectDistance(m.desc.Italic, m.desc.Weight, italic_, weight_);
      if (best == nullptr || d < bestDist) {
        best = &m.face;
        bestDist = d;
      }
    }
    if (best != nullptr) return best;
    // System fonts, best aspect first; a file that fails to load is passed over.
    if (system_ == nullptr) continue;
    const auto& fonts = system_->Fonts();
    std::vector<std::pair<int, size_t>> candidates;
    for (size_t i = 0; i < fonts.size(); i++) {
      const auto& s = fonts[i];
      if (family != nullptr && std::find(s.families.begin(), s.families.end(), *family) == s.families.end())
        continue;
      if (!system_->HasRune(i, r)) continue;
      candidates.emplace_back(aspectDistance(s.italic, s.weight, italic_, weight_), i);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto [d, i] : candidates) {
      if (const font::FontFace* f = system_->Load(i, logf_); f != nullptr && coversFace(*f, r)) return f;
    }
  }
  return nullptr;
}

Description FontMap::FontDescription(const font::FontFace& face) const {
  for (const auto& m : manual_) {
    if (m.face.Face == face.Face) return m.desc;
  }
  if (auto* ot = dynamic_cast<const font::opentype::Face*>(face.Face.get())) return ot->Parsed()->Desc();
  return font::opentype::FontToDescription(face.Font);
}

}  // namespace ruvo::text
