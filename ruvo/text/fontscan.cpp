/*
 * Turns font folders and named files into a searchable list of faces while parsing as few files as
 * it can. scanFontFolders gathers and sorts the paths, then takes a file's faces from the index
 * loaded by readIndex when size and time match, and from parseFontFile otherwise. The resulting
 * records go first to writeIndex and then, moved out, into folderFonts, which answers rune
 * lookups. indexBytes and readIndex spell out the same byte layout and have to change together.
 */
#include "ruvo/text/fontscan.h"

#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <unordered_map>

#include "base/pathtext.h"
#include "ruvo/font/opentype/opentype.h"

namespace ruvo::text {

namespace fs = std::filesystem;

// Bytes of a multi-byte UTF-8 sequence are all 0x80 or above, so they never fall between A and Z
// and pass through unchanged.
std::string foldFamily(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

using RuneRanges = std::vector<std::pair<char32_t, char32_t>>;

// The index file: a magic, a version, then per font file its path, size,
// modification time and faces (member index, italic, weight, families,
// rune ranges), integers little-endian.
constexpr char kMagic[8] = {'r', 'u', 'v', 'o', 'f', 'n', 't', 'x'};
// Raise this whenever the layout changes: readIndex then drops an index of the old layout instead
// of misreading it, and the scan rebuilds it.
constexpr uint32_t kIndexVersion = 1;
// Bounds that keep a damaged index from asking for absurd amounts of memory.
constexpr uint32_t kMaxName = 4096;
constexpr uint32_t kMaxItems = 1 << 20;

struct scannedFace {
  SystemFont font;
  RuneRanges runes;
};

struct fileRecord {
  std::string path;  // UTF-8
  uint64_t size = 0;
  // Raw ticks of the filesystem clock, compared for equality and never turned into a date.
  int64_t mtime = 0;
  std::vector<scannedFace> faces;
};

class indexWriter {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    // Lowest byte first, whatever the machine's own order: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; i++) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; i++) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    out_ += s;
  }
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

// Reads an index, failing (ok() false) at the first value that does not fit.
class indexReader {
 public:
  explicit indexReader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == in_.size(); }
  // After a failure this returns 0 and does not advance, so a caller may read several values in a
  // row and check ok() afterwards.
  uint8_t u8() {
    if (!need(1)) return 0;
    return static_cast<uint8_t>(in_[pos_++]);
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(u8()) << (8 * i);
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(u8()) << (8 * i);
    return v;
  }
  std::string str() {
    uint32_t n = u32();
    // Both limits are tested before the string is allocated.
    if (n > kMaxName || !need(n)) {
      ok_ = false;
      return {};
    }
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // A count of items of at least `minSize` bytes each that the rest can hold.
  uint32_t count(size_t minSize) {
    uint32_t n = u32();
    // The first test also bounds the product, so a huge count cannot overflow it. With 100 bytes
    // left and a minSize of 20, a count of 5 passes and 6 fails.
    if (n > kMaxItems || n * minSize > in_.size() - pos_) ok_ = false;
    return ok_ ? n : 0;
  }

 private:
  bool need(size_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap. ok_ is never set back to true:
    // one failure makes every later read fail too.
    if (!ok_ || in_.size() - pos_ < n) ok_ = false;
    return ok_;
  }
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The same records in the same order give the same bytes. Each list is written as its count
// followed by its items, which lets the reader check the count against the bytes left.
std::string indexBytes(const std::vector<fileRecord>& files) {
  indexWriter w;
  for (char c : kMagic) w.u8(static_cast<uint8_t>(c));
  w.u32(kIndexVersion);
  w.u32(static_cast<uint32_t>(files.size()));
  for (const auto& f : files) {
    w.str(f.path);
    w.u64(f.size);
    w.u64(static_cast<uint64_t>(f.mtime));
    w.u32(static_cast<uint32_t>(f.faces.size()));
    for (const auto& face : f.faces) {
      w.u32(static_cast<uint32_t>(face.font.index));
      w.u8(face.font.italic ? 1 : 0);
      w.u32(static_cast<uint32_t>(face.font.weight));
      w.u32(static_cast<uint32_t>(face.font.families.size()));
      for (const auto& fam : face.font.families) w.str(fam);
      w.u32(static_cast<uint32_t>(face.runes.size()));
      for (auto [lo, hi] : face.runes) {
        w.u32(lo);
        w.u32(hi);
      }
    }
  }
  return w.bytes();
}

// The records of an index, keyed by path; empty when the index is missing,
// damaged or of another version.
std::unordered_map<std::string, fileRecord> readIndex(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return {};
  indexReader r(std::string_view(bytes).substr(sizeof kMagic));
  // A version cut short reads as 0, which differs from kIndexVersion, so a truncated header ends
  // here as well.
  if (r.u32() != kIndexVersion) return {};
  std::unordered_map<std::string, fileRecord> out;
  for (uint32_t n = r.count(20), i = 0; i < n && r.ok(); i++) {
    fileRecord f;
    f.path = r.str();
    f.size = r.u64();
    f.mtime = static_cast<int64_t>(r.u64());
    // The smallest face takes 17 bytes: index 4, italic 1, weight 4, and the counts of two empty
    // lists at 4 each.
    for (uint32_t faces = r.count(17), k = 0; k < faces && r.ok(); k++) {
      scannedFace face;
      face.font.file = f.path;
      // Clearing the top bit keeps the value non-negative as an int.
      face.font.index = static_cast<int>(r.u32() & 0x7FFFFFFF);
      face.font.italic = r.u8() != 0;
      face.font.weight = static_cast<int>(std::min<uint32_t>(r.u32(), 1000));
      for (uint32_t fams = r.count(4), j = 0; j < fams && r.ok(); j++) face.font.families.push_back(r.str());
      char32_t last = 0;
      for (uint32_t ranges = r.count(8), j = 0; j < ranges && r.ok(); j++) {
        // The declarators are evaluated left to right, so lo is read first, as it was written.
        // After a range 41 to 5A (hex) the next may start at 5B but not at 5A; the first range has
        // no predecessor and may start at 0.
        char32_t lo = r.u32(), hi = r.u32();
        // Lookups search the ranges: they must be sorted and apart.
        if (lo > hi || hi > 0x10FFFF || (j > 0 && lo <= last)) return {};
        face.runes.emplace_back(lo, hi);
        last = hi;
      }
      f.faces.push_back(std::move(face));
    }
    out[f.path] = std::move(f);
  }
  // Nothing is kept of a partly readable index: one failed read or one leftover byte discards all
  // the records.
  if (!r.ok() || !r.atEnd()) return {};
  return out;
}

bool fontExtension(const fs::path& p) {
  std::string ext = foldFamily(p.extension().string());
  return ext == ".ttf" || ext == ".otf" || ext == ".ttc" || ext == ".otc";
}

// Names are compared after folding, so two spellings that differ in ASCII case give one entry. The
// order of the calls is kept.
void addFamily(std::vector<std::string>& families, std::string_view name) {
  if (name.empty()) return;
  std::string f = foldFamily(name);
  if (std::find(families.begin(), families.end(), f) == families.end()) families.push_back(std::move(f));
}

std::string nameEntry(hb_face_t* face, hb_ot_name_id_t id) {
  char buf[256];
  unsigned len = sizeof buf;
  hb_ot_name_get_utf8(face, id, HB_LANGUAGE_INVALID, &len, buf);
  // On return len holds the bytes written without the terminator. A name the font lacks gives an
  // empty string, which addFamily drops; a longer one is cut to fit the buffer.
  return std::string(buf, std::min<size_t>(len, sizeof buf - 1));
}

std::vector<scannedFace> parseFontFile(const fs::path& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  auto data = std::make_shared<std::vector<uint8_t>>(std::istreambuf_iterator<char>(in),
                                                     std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as empty and ends here, with no faces.
  if (in.bad() || data->empty()) return {};
  auto faces = font::opentype::ParseCollection(*data, data);
  if (!faces) return {};
  std::vector<scannedFace> out;
  for (size_t i = 0; i < faces->size(); i++) {
    auto* ot = dynamic_cast<const font::opentype::Face*>((*faces)[i].Face.get());
    if (ot == nullptr) continue;
    const font::opentype::ParsedFont& p = *ot->Parsed();
    scannedFace f;
    f.font.file = name;
    // The position in the collection, not in the output: if member 0 of three is skipped, the
    // others still get 1 and 2.
    f.font.index = static_cast<int>(i);
    f.font.italic = p.Desc().Italic;
    f.font.weight = p.Desc().Weight;
    // The family the font map describes the face by, then the typographic
    // and the legacy family, which may differ ("Segoe UI" and "Segoe UI
    // Semibold").
    addFamily(f.font.families, p.Desc().Family);
    addFamily(f.font.families, nameEntry(p.HBFace(), HB_OT_NAME_ID_TYPOGRAPHIC_FAMILY));
    addFamily(f.font.families, nameEntry(p.HBFace(), HB_OT_NAME_ID_FONT_FAMILY));
    // The ranges have to be ascending and disjoint already: HasRune bisects them, and readIndex
    // would reject a whole index over one pair out of order.
    f.runes.assign(p.Runes().begin(), p.Runes().end());
    out.push_back(std::move(f));
  }
  return out;
}

void writeIndex(const fs::path& file, const std::vector<fileRecord>& files) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // Another process may write the same index at once: each writes a file of
  // its own and the last rename wins.
  fs::path tmp = file;
  tmp += "." + std::to_string(std::random_device{}()) + ".tmp";
  {
    // The inner block closes the stream before the rename, so no handle of ours is open on the
    // file being moved.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    const std::string bytes = indexBytes(files);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      out.close();
      fs::remove(tmp, ec);
      return;
    }
  }
  fs::rename(tmp, file, ec);
  // A failed rename leaves the index as it was. The scan's result does not depend on it, so just
  // the temporary file is cleared away.
  if (ec) fs::remove(tmp, ec);
}

class folderFonts final : public SystemFonts {
 public:
  // Both lists grow together, so position i means the same face in each.
  void add(scannedFace face) {
    fonts_.push_back(std::move(face.font));
    runes_.push_back(std::move(face.runes));
  }
  bool HasRune(size_t i, char32_t r) const override {
    const RuneRanges& rs = runes_[i];
    // Finds the first range starting after r; the one before it is the sole range that can hold r.
    // With 41-5A and 61-7A (hex), 5B lands on the second range, and the first ends at 5A, so the
    // answer is false.
    auto it = std::upper_bound(
        rs.begin(), rs.end(), r,
        [](char32_t v, const std::pair<char32_t, char32_t>& range) { return v < range.first; });
    return it != rs.begin() && r <= std::prev(it)->second;
  }

 private:
  std::vector<RuneRanges> runes_;  // parallel to fonts_
};

}  // namespace

base::Result<std::unique_ptr<SystemFonts>> scanFontFolders(std::span<const fs::path> folders,
                                                           std::span<const fs::path> files,
                                                           const fs::path& indexFile,
                                                           FolderScanStats* stats) {
  std::vector<fs::path> paths;
  for (const auto& folder : folders) {
    std::error_code ec;
    // A folder that cannot be opened sets ec and the loop never starts; an error midway ends it
    // with the paths found so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code fe;
      if (it->is_regular_file(fe) && fontExtension(it->path()))
        paths.push_back(it->path().lexically_normal());
    }
  }
  for (const auto& f : files) {
    std::error_code ec;
    if (fontExtension(f) && fs::is_regular_file(f, ec)) paths.push_back(f.lexically_normal());
  }
  // unique removes neighbours only, so the sort must come first. It also fixes the order of the
  // faces and of the index records.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  auto index = readIndex(indexFile);
  FolderScanStats st;
  std::vector<fileRecord> records;
  for (const auto& p : paths) {
    fileRecord rec;
    rec.path = base::PathToUTF8(p);
    std::error_code ec;
    rec.size = fs::file_size(p, ec);
    // The file may have vanished since it was listed; it is then left out of both the result and
    // the index.
    if (ec) continue;
    auto mtime = fs::last_write_time(p, ec);
    if (ec) continue;
    rec.mtime = static_cast<int64_t>(mtime.time_since_epoch().count());
    // Moving the faces out of the index entry is fine because the paths are unique, so no entry is
    // asked for twice.
    if (auto it = index.find(rec.path);
        it != index.end() && it->second.size == rec.size && it->second.mtime == rec.mtime) {
      rec.faces = std::move(it->second.faces);
      st.reused++;
    } else {
      rec.faces = parseFontFile(p, rec.path);
      st.parsed++;
    }
    records.push_back(std::move(rec));
  }
  // With nothing parsed, a difference in number means that indexed files are gone: 4 records and 3
  // reused calls for a rewrite. This has to run before the loop below moves the faces out of the
  // records.
  if (st.parsed > 0 || st.reused != index.size()) writeIndex(indexFile, records);

  auto out = std::make_unique<folderFonts>();
  for (auto& rec : records) {
    for (auto& face : rec.faces) out->add(std::move(face));
  }
  if (stats != nullptr) *stats = st;
  return std::unique_ptr<SystemFonts>(std::move(out));
}

}  // namespace ruvo::text
