/*
 * Runs scanFontFolders on real files in a temporary folder and checks both the faces found and how
 * many files were parsed or reused. The fixture lays out two folders of built-in fonts with some
 * decoys, and its scan() reduces a result to faceView values that compare and print easily. Tests
 * then change files, folders or the index between scans. Most expectations rest on fixtureFaces()
 * and on the four files there with a font extension, so a change to SetUp has to be carried into
 * both.
 */
#include "ruvo/text/fontscan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>

#include "base/pathtext.h"
#include "ruvo/font/basefont/data.h"

namespace ruvo::text {
namespace {

namespace fs = std::filesystem;
namespace data = font::basefont::data;

// The built-in family's files, in the build's order.
constexpr size_t kSans = 0, kSansBold = 2, kMono = 4, kMonoBold = 5, kMonoOblique = 7;

std::string bytesOf(size_t file) {
  return std::string(reinterpret_cast<const char*>(data::kFiles[file].begin),
                     reinterpret_cast<const char*>(data::kFiles[file].end));
}

// ASSERT_TRUE returns from this helper alone, so the calling test records the failure but runs on.
void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << p;
}

// A missing file reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a test compares of a scan: each face's file name, member, aspect,
// families and a few runes.
struct faceView {
  std::string file;
  int index;
  bool italic;
  int weight;
  std::vector<std::string> families;
  bool latin, arabic, han;
  bool operator==(const faceView&) const = default;
  // GoogleTest finds this by argument-dependent lookup and prints faces as text when a comparison
  // fails.
  friend void PrintTo(const faceView& f, std::ostream* os) {
    *os << f.file << "#" << f.index << (f.italic ? " italic " : " ") << f.weight << " [";
    for (const auto& fam : f.families) *os << fam << ";";
    *os << "] latin " << f.latin << " arabic " << f.arabic << " han " << f.han;
  }
};

std::vector<faceView> view(const SystemFonts& s) {
  std::vector<faceView> out;
  for (size_t i = 0; i < s.Fonts().size(); i++) {
    const SystemFont& f = s.Fonts()[i];
    // Keeping the bare file name drops the random temporary folder, so the expected values can be
    // constants.
    out.push_back({base::PathToUTF8(base::PathFromUTF8(f.file).filename()), f.index, f.italic, f.weight,
                   f.families, s.HasRune(i, U'A'), s.HasRune(i, U'\u0633'), s.HasRune(i, U'\u4E00')});
  }
  return out;
}

class FontScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("ruvo-fontscan-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "system");
    fs::create_directories(root_ / "user");
    // The third folder is never created, so each scan of the fixture also covers a folder that
    // does not exist.
    folders_ = {root_ / "system", root_ / "user", root_ / "missing"};
    // Its parent folders are not created here; the scan has to make them when it writes the index.
    index_ = root_ / "cache" / "ruvo-fonts" / "fonts.idx";
    writeFile(root_ / "system" / "sans.ttf", bytesOf(kSans));
    // The upper-case extension checks that the file filter ignores case.
    writeFile(root_ / "system" / "SANSBD.TTF", bytesOf(kSansBold));
    // Font data under a name that is not a font file's is not looked at.
    writeFile(root_ / "system" / "notes.txt", bytesOf(kMono));
    writeFile(root_ / "system" / "broken.ttf", "not a font at all");
    writeFile(root_ / "user" / "mono-oblique.otf", bytesOf(kMonoOblique));
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<faceView> scan(FolderScanStats* stats = nullptr) {
    auto s = scanFontFolders(folders_, files_, index_, stats);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    // The view holds copies, so it outlives the scan object released here. A failed scan is
    // reported above and gives an empty list.
    return s ? view(**s) : std::vector<faceView>{};
  }

  // The faces of the fixture's folders, in path order.
  static std::vector<faceView> fixtureFaces() {
    // Upper-case letters sort before lower-case ones, so SANSBD.TTF precedes sans.ttf, and the
    // system folder precedes the user one. broken.ttf has no entry because it yields no face.
    return {
        {"SANSBD.TTF", 0, false, 700, {"dejavu sans"}, true, true, false},
        {"sans.ttf", 0, false, 400, {"dejavu sans"}, true, true, false},
        {"mono-oblique.otf", 0, true, 400, {"dejavu sans mono"}, true, false, false},
    };
  }

  fs::path root_;
  std::vector<fs::path> folders_;
  // Empty unless a test names files of its own.
  std::vector<fs::path> files_;
  fs::path index_;
};

TEST_F(FontScanTest, FindsTheFontFilesOfEachFolderWithFamilyAspectAndRunes) {
  FolderScanStats stats;
  EXPECT_EQ(scan(&stats), fixtureFaces());
  // The damaged file was parsed (and gave nothing); the text file was not.
  EXPECT_EQ(stats.parsed, 4u);
  // No index exists before the first scan, so nothing can be reused.
  EXPECT_EQ(stats.reused, 0u);
  EXPECT_TRUE(fs::exists(index_));
}

TEST_F(FontScanTest, ALaterScanTakesUnchangedFilesFromTheIndex) {
  scan();
  const std::string firstIndex = readFile(index_);
  FolderScanStats stats;
  EXPECT_EQ(scan(&stats), fixtureFaces());
  EXPECT_EQ(stats.parsed, 0u);
  EXPECT_EQ(stats.reused, 4u);
  // With 0 parsed and 4 reused out of 4 records, the scan has no reason to write the index again.
  EXPECT_EQ(readFile(index_), firstIndex);

  // A file replaced by another font is parsed again; so is one whose time
  // alone changed.
  writeFile(root_ / "system" / "sans.ttf", bytesOf(kMonoBold));
  auto broken = root_ / "system" / "broken.ttf";
  // A whole hour is a visible change even where the filesystem keeps coarse times.
  fs::last_write_time(broken, fs::last_write_time(broken) + std::chrono::hours(1));
  auto want = fixtureFaces();
  want[1] = {"sans.ttf", 0, false, 700, {"dejavu sans mono"}, true, true, false};
  EXPECT_EQ(scan(&stats), want);
  EXPECT_EQ(stats.parsed, 2u);
  // The two untouched files, SANSBD.TTF and mono-oblique.otf.
  EXPECT_EQ(stats.reused, 2u);

  // A removed file leaves the scan and the index.
  fs::remove(root_ / "system" / "SANSBD.TTF");
  // SANSBD.TTF is the first expected face.
  want.erase(want.begin());
  EXPECT_EQ(scan(&stats), want);
  // Nothing is parsed here, so it is the mismatch of 3 reused files against 4 records that makes
  // the scan rewrite the index.
  EXPECT_EQ(stats.parsed, 0u);
  EXPECT_EQ(stats.reused, 3u);
  EXPECT_EQ(scan(&stats), want);
  EXPECT_EQ(stats.reused, 3u);
  // The reuse count is 3 in both scans, so the smaller file is what shows that the record has
  // gone.
  EXPECT_LT(readFile(index_).size(), firstIndex.size());
}

// The index is read back from disk: whatever it holds, a scan gives the
// folders' fonts.
TEST_F(FontScanTest, ADamagedIndexCountsAsEmpty) {
  scan();
  const std::string good = readFile(index_);
  // Makes sure that the cuts and patches below, which reach up to byte 20, land inside the index.
  ASSERT_GT(good.size(), 64u);
  // Overwrites bytes in place and keeps the length, so a patched index differs in that one field.
  auto patched = [&](size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // The patch offsets follow the layout: magic at 0, version at 8, file count at 12, length of the
  // first path at 16. The version bytes need an explicit length because they contain zeros. The
  // huge count 0x7FFFFFFF and length 0xFFFFFFFF exceed the reader's limits of 1048576 and 4096.
  struct Case {
    const char* name;
    std::string index;
  } cases[] = {
      {"empty", ""},
      {"magic only", good.substr(0, 8)},
      {"cut after the version", good.substr(0, 12)},
      {"cut in half", good.substr(0, good.size() / 2)},
      {"last byte missing", good.substr(0, good.size() - 1)},
      {"a byte too many", good + "x"},
      {"another magic", patched(0, "RUVOFNTX")},
      {"another version", patched(8, std::string("\x02\0\0\0", 4))},
      {"a huge file count", patched(12, "\xff\xff\xff\x7f")},
      {"a huge path length", patched(16, "\xff\xff\xff\xff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(index_, c.index);
    FolderScanStats stats;
    EXPECT_EQ(scan(&stats), fixtureFaces());
    EXPECT_EQ(stats.parsed, 4u);
    // Records are written in path order, so rebuilding from the same files restores the index byte
    // for byte.
    EXPECT_EQ(readFile(index_), good);
  }
}

TEST_F(FontScanTest, NamedFilesJoinTheFoldersOnceEach) {
  fs::create_directories(root_ / "elsewhere");
  writeFile(root_ / "elsewhere" / "monobd.ttf", bytesOf(kMonoBold));
  writeFile(root_ / "elsewhere" / "mono.txt", bytesOf(kMono));
  files_ = {root_ / "elsewhere" / "monobd.ttf",
            // Named as well as found in a folder, spelled another way.
            root_ / "user" / "." / "mono-oblique.otf",
            // Not a font file's name, and not there at all.
            root_ / "elsewhere" / "mono.txt", root_ / "elsewhere" / "gone.ttf"};
  auto want = fixtureFaces();
  // The folder name elsewhere sorts before system and user, which puts its face first.
  want.insert(want.begin(), {"monobd.ttf", 0, false, 700, {"dejavu sans mono"}, true, true, false});
  FolderScanStats stats;
  EXPECT_EQ(scan(&stats), want);
  // The fixture's four files and monobd.ttf. mono-oblique.otf counts once because both spellings
  // normalize to the same path.
  EXPECT_EQ(stats.parsed, 5u);
}

TEST_F(FontScanTest, NoFoldersGiveNoFontsAndAnUnwritableIndexIsNoFailure) {
  // A plain file at this path keeps the index folder from being created, so the index can be
  // neither read nor written.
  writeFile(root_ / "cache", "a file where the index folder would be");
  FolderScanStats stats;
  EXPECT_EQ(scan(&stats), fixtureFaces());
  EXPECT_EQ(stats.parsed, 4u);
  folders_ = {root_ / "missing"};
  EXPECT_TRUE(scan().empty());
}

TEST(FontScan, FoldFamilyLowersASCIIOnly) {
  EXPECT_EQ(foldFamily("DejaVu Sans"), "dejavu sans");
  // The bytes C3 89 encode a capital E with an acute accent, which stays as it is while the ASCII
  // capitals after it are lowered.
  EXPECT_EQ(foldFamily("\xC3\x89tude MONO"), "\xC3\x89tude mono");
}

}  // namespace
}  // namespace ruvo::text
