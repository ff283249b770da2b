// The system's fonts as the font map sees them: one scan per process, its
// index kept in a folder of ours so that later starts do not parse every
// font again. Linux asks fontconfig; Windows scans its font folders and the
// fonts its registry lists with the portable folder scan below. A scan is immutable once made and may be read
// from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ruvo::text {

// One face of the system's fonts.
struct SystemFont {
  std::string file;  // UTF-8
  // The member of a collection; the upper half names an instance of a
  // variable font.
  int index = 0;
  std::vector<std::string> families;  // folded by foldFamily
  bool italic = false;
  int weight = 400;  // OpenType weight class
};

class SystemFonts {
 public:
  virtual ~SystemFonts() = default;
  const std::vector<SystemFont>& Fonts() const { return fonts_; }
  // Whether font i maps the rune.
  virtual bool HasRune(size_t i, char32_t r) const = 0;

 protected:
  std::vector<SystemFont> fonts_;
};

// Family names compare without regard to ASCII case.
std::string foldFamily(std::string_view s);

// The user's cache folder (platform).
base::Result<std::string> userCacheDir();

// Scans the system's fonts, keeping the scan's index under `cacheDir`
// (platform).
base::Result<std::unique_ptr<SystemFonts>> scanSystemFonts(const std::string& cacheDir);

// What a folder scan did: font files parsed, and files taken from the index.
struct FolderScanStats {
  size_t parsed = 0;
  size_t reused = 0;
};

// The faces of the font files (TrueType, OpenType and their collections)
// directly inside `folders` and of the font files named in `files` (a file
// both ways counts once); a folder or file that does not exist adds nothing.
// A file whose size and modification time the index at `indexFile` records
// is taken from it; the others are parsed, and a changed index is written
// back. A damaged or foreign index counts as empty; a file that does not
// parse adds no face (and stays in the index, so it is not parsed at every
// start).
base::Result<std::unique_ptr<SystemFonts>> scanFontFolders(std::span<const std::filesystem::path> folders,
                                                           std::span<const std::filesystem::path> files,
                                                           const std::filesystem::path& indexFile,
                                                           FolderScanStats* stats = nullptr);

}  // namespace ruvo::text
