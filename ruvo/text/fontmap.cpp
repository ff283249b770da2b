#include "ruvo/text/fontmap.h"

#include <fmt/format.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace ruvo::text {

using font::opentype::Description;

namespace {

std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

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
  struct entry {
    std::string file;
    int index = 0;
    std::vector<std::string> families;  // folded
    bool italic = false;
    int weight = 400;
    const FcCharSet* charset = nullptr;  // owned by the index's font set
  };

  // The index, scanned by the first call (keeping fontconfig's index under
  // `cacheDir`); later calls return it whatever folder they name.
  static base::Result<const systemIndex*> Get(const std::string& cacheDir);

  const std::vector<entry>& Fonts() const { return fonts_; }
  // The face of font i, parsed on first use; nullptr when its file does not load.
  const font::FontFace* Load(size_t i, const std::function<void(const std::string&)>& logf) const;

 private:
  struct slot {
    std::once_flag once;
    std::optional<font::FontFace> face;  // set once, under `once`
  };

  std::vector<entry> fonts_;
  std::unique_ptr<slot[]> slots_;
  FcConfig* config_ = nullptr;  // kept for the process: the charsets live in its font set
  FcFontSet* fontSet_ = nullptr;
};

base::Result<const FontMap::systemIndex*> FontMap::systemIndex::Get(const std::string& cacheDir) {
  static std::once_flag once;
  static base::Result<const systemIndex*> index = base::Fail("not scanned");
  std::call_once(once, [&cacheDir] {
    FcConfig* cfg = FcConfigCreate();
    if (cfg == nullptr) {
      index = base::Fail("fontconfig: out of memory");
      return;
    }
    // Our own cache folder comes first, so the scan's index is written there;
    // the system's configuration supplies the font folders.
    FcChar8* sysConf = FcConfigFilename(nullptr);
    std::string xml = fmt::format(
        "<?xml version=\"1.0\"?><fontconfig><cachedir>{}</cachedir>"
        "<include ignore_missing=\"yes\">{}</include></fontconfig>",
        xmlEscape(cacheDir + "/ruvo-fonts"),
        xmlEscape(sysConf != nullptr ? reinterpret_cast<char*>(sysConf) : ""));
    if (sysConf != nullptr) FcStrFree(sysConf);
    if (!FcConfigParseAndLoadFromMemory(cfg, reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue) ||
        !FcConfigBuildFonts(cfg)) {
      FcConfigDestroy(cfg);
      index = base::Fail("fontconfig could not scan the system's fonts");
      return;
    }
    FcPattern* pat = FcPatternCreate();
    FcObjectSet* os = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_SLANT, FC_WEIGHT, FC_CHARSET,
                                       FC_FONTFORMAT, static_cast<char*>(nullptr));
    FcFontSet* set = FcFontList(cfg, pat, os);
    FcObjectSetDestroy(os);
    FcPatternDestroy(pat);
    if (set == nullptr) {
      FcConfigDestroy(cfg);
      index = base::Fail("fontconfig listed no fonts");
      return;
    }
    auto* idx = new systemIndex();  // lives for the process, like fontconfig's own state
    idx->config_ = cfg;
    idx->fontSet_ = set;
    for (int i = 0; i < set->nfont; i++) {
      FcPattern* p = set->fonts[i];
      FcChar8* s = nullptr;
      // Only outline formats the shaping engine reads.
      if (FcPatternGetString(p, FC_FONTFORMAT, 0, &s) != FcResultMatch) continue;
      std::string format = reinterpret_cast<char*>(s);
      if (format != "TrueType" && format != "CFF") continue;
      entry f;
      if (FcPatternGetString(p, FC_FILE, 0, &s) != FcResultMatch) continue;
      f.file = reinterpret_cast<char*>(s);
      FcPatternGetInteger(p, FC_INDEX, 0, &f.index);
      for (int k = 0; FcPatternGetString(p, FC_FAMILY, k, &s) == FcResultMatch; k++) {
        f.families.push_back(fold(reinterpret_cast<char*>(s)));
      }
      int slant = FC_SLANT_ROMAN;
      FcPatternGetInteger(p, FC_SLANT, 0, &slant);
      f.italic = slant != FC_SLANT_ROMAN;
      double w = FC_WEIGHT_REGULAR;
      FcPatternGetDouble(p, FC_WEIGHT, 0, &w);
      // Weights outside OpenType's classes (and NaN) are taken as regular.
      double ot = FcWeightToOpenTypeDouble(w);
      f.weight = ot >= 1 && ot <= 1000 ? static_cast<int>(ot) : 400;
      FcCharSet* cs = nullptr;
      if (FcPatternGetCharSet(p, FC_CHARSET, 0, &cs) != FcResultMatch) continue;
      f.charset = cs;
      idx->fonts_.push_back(std::move(f));
    }
    idx->slots_ = std::make_unique<slot[]>(idx->fonts_.size());
    index = idx;
  });
  return index;
}

const font::FontFace* FontMap::systemIndex::Load(size_t i,
                                                 const std::function<void(const std::string&)>& logf) const {
  const entry& f = fonts_[i];
  slot& s = slots_[i];
  std::call_once(s.once, [&] {
    std::ifstream in(f.file, std::ios::binary);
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
  manual_.push_back({face, desc, fold(desc.Family)});
  cache_.clear();
}

void FontMap::SetQuery(std::vector<std::string> families, bool italic, int weight) {
  for (auto& f : families) f = fold(f);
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
      if (!FcCharSetHasChar(s.charset, r)) continue;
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
