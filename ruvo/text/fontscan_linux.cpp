// The system's fonts through fontconfig, its index kept in our cache folder.
#include <fmt/format.h>
#include <fontconfig/fontconfig.h>

#include <cstdlib>

#include "ruvo/text/fontscan.h"

namespace ruvo::text {

namespace {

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

class fcFonts final : public SystemFonts {
 public:
  fcFonts(FcConfig* config, FcFontSet* set) : config_(config), set_(set) {}
  // Kept for the process, like fontconfig's own state: the charsets live in
  // the font set.
  ~fcFonts() override = default;

  void add(SystemFont f, const FcCharSet* cs) {
    fonts_.push_back(std::move(f));
    charsets_.push_back(cs);
  }
  bool HasRune(size_t i, char32_t r) const override { return FcCharSetHasChar(charsets_[i], r); }

 private:
  // Held, never read: they own what charsets_ points into.
  [[maybe_unused]] FcConfig* config_;
  [[maybe_unused]] FcFontSet* set_;
  std::vector<const FcCharSet*> charsets_;  // parallel to fonts_, owned by set_
};

}  // namespace

base::Result<std::string> userCacheDir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') return std::string(x);
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return std::string(h) + "/.cache";
  return base::Fail("neither $XDG_CACHE_HOME nor $HOME are defined");
}

base::Result<std::unique_ptr<SystemFonts>> scanSystemFonts(const std::string& cacheDir) {
  FcConfig* cfg = FcConfigCreate();
  if (cfg == nullptr) return base::Fail("fontconfig: out of memory");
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
    return base::Fail("fontconfig could not scan the system's fonts");
  }
  FcPattern* pat = FcPatternCreate();
  FcObjectSet* os = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_SLANT, FC_WEIGHT, FC_CHARSET,
                                     FC_FONTFORMAT, static_cast<char*>(nullptr));
  FcFontSet* set = FcFontList(cfg, pat, os);
  FcObjectSetDestroy(os);
  FcPatternDestroy(pat);
  if (set == nullptr) {
    FcConfigDestroy(cfg);
    return base::Fail("fontconfig listed no fonts");
  }
  auto out = std::make_unique<fcFonts>(cfg, set);
  for (int i = 0; i < set->nfont; i++) {
    FcPattern* p = set->fonts[i];
    FcChar8* s = nullptr;
    // Only outline formats the shaping engine reads.
    if (FcPatternGetString(p, FC_FONTFORMAT, 0, &s) != FcResultMatch) continue;
    std::string format = reinterpret_cast<char*>(s);
    if (format != "TrueType" && format != "CFF") continue;
    SystemFont f;
    if (FcPatternGetString(p, FC_FILE, 0, &s) != FcResultMatch) continue;
    f.file = reinterpret_cast<char*>(s);
    FcPatternGetInteger(p, FC_INDEX, 0, &f.index);
    for (int k = 0; FcPatternGetString(p, FC_FAMILY, k, &s) == FcResultMatch; k++) {
      f.families.push_back(foldFamily(reinterpret_cast<char*>(s)));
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
    out->add(std::move(f), cs);
  }
  return std::unique_ptr<SystemFonts>(std::move(out));
}

}  // namespace ruvo::text
