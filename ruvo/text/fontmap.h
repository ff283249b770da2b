// The font map: picks a face for each rune against a query of family names
// and an aspect, among the faces added to it and, when scanned, the system's
// fonts (fontscan.h: the platform's scan, with its index kept in a folder of
// ours).
//
// The system's fonts are scanned once per process and their faces are
// loaded once, on first use by any map, and shared: a map keeps only its
// own query, added faces and lookup cache, and is not safe for concurrent
// use; several maps may be used at once on different threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "ruvo/font/font.h"
#include "ruvo/font/opentype/opentype.h"

namespace ruvo::text {

class FontMap {
 public:
  explicit FontMap(std::function<void(const std::string&)> logf);
  ~FontMap();
  FontMap(const FontMap&) = delete;
  FontMap& operator=(const FontMap&) = delete;

  // Scans the system's fonts, keeping the scan's index under `cacheDir`.
  base::Result<void> UseSystemFonts(const std::string& cacheDir);
  // Adds a face under the given description; `location` names it in logs.
  void AddFace(const font::FontFace& face, const font::opentype::Description& desc,
               const std::string& location);
  // The query for the runes resolved from now on.
  void SetQuery(std::vector<std::string> families, bool italic, int weight);
  // The face for `r`, or nullptr when no face has it.
  const font::FontFace* ResolveFace(char32_t r);
  // The family and aspect of a face this map handed out.
  font::opentype::Description FontDescription(const font::FontFace& face) const;

  size_t SystemFontCount() const;

  class systemIndex;

 private:
  struct manualFace {
    font::FontFace face;
    font::opentype::Description desc;
    std::string familyKey;  // folded for matching
  };
  const font::FontFace* resolveUncached(char32_t r);

  std::function<void(const std::string&)> logf_;
  std::vector<manualFace> manual_;
  const systemIndex* system_ = nullptr;  // shared by every map; lives for the process
  std::vector<std::string> families_;    // folded
  bool italic_ = false;
  int weight_ = 400;
  std::unordered_map<char32_t, const font::FontFace*> cache_;
};

}  // namespace ruvo::text
