// Text layout for the toolkit: a Shaper turns text and layout parameters
// into positioned glyphs that a widget reads one at a time with NextGlyph,
// and turns runs of those glyphs into cached outline paths (Shape) and
// bitmap draws (Bitmaps).
//
// Each theme owns one Shaper; it belongs to the task that lays out its
// window and is not safe for concurrent use. All horizontal metrics are 26.6
// fixed point (1/64 pixel).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ruvo/font/font.h"
#include "ruvo/layout/layout.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/op/op.h"

namespace ruvo::text {

// A 26.6 fixed-point number: a signed count of 1/64 pixel.
using Int26_6 = int32_t;

struct Point26_6 {
  Int26_6 X = 0;
  Int26_6 Y = 0;
  bool operator==(const Point26_6&) const = default;
};

struct Rectangle26_6 {
  Point26_6 Min;
  Point26_6 Max;
  bool operator==(const Rectangle26_6&) const = default;
};

// Bits 48-63: face index in the shaper; 32-47: the 26.6 size it was shaped
// at; 0-31: the glyph number inside the font.
using GlyphID = uint64_t;

enum Alignment : uint8_t { Start = 0, End = 1, Middle = 2 };

// "Start", "End" or "Middle"; other values stop the program.
std::string String(Alignment a);

// The X at which a line of `width` starts in a box `maxWidth` pixels wide;
// Start and End swap on right-to-left lines.
Int26_6 Align(Alignment a, layout::TextDirection dir, Int26_6 width, int maxWidth);

// Unicode White_Space: what wrapping, word moves and trimming take as space.
bool IsSpace(char32_t r);

// Sets up ICU's process-wide state (its global lock and its data) on the
// first call, on that caller's thread alone; later calls cost one load.
// Everything here and in the program that calls ICU calls this first: ICU
// creates its global lock through std::call_once on its very first call, and
// with mingw's libstdc++ and winpthreads two threads racing into that first
// call crash (two windows opening at once, each making its first shaper).
void InitICU();

enum WrapPolicy : uint8_t {
  // Break inside a word only when a word does not fit on a line by itself.
  WrapHeuristically = 0,
  // Never break inside a word.
  WrapWords = 1,
  // Break at any grapheme boundary.
  WrapGraphemes = 2,
  // Break only after white space, so that a path or an address ("/dev/uinput")
  // stays whole; inside a word only when it does not fit on a line by itself.
  WrapSpaces = 3,
};

enum Flags : uint16_t {
  FlagTowardOrigin = 1,
  FlagLineBreak = 2,
  FlagRunBreak = 4,
  FlagClusterBreak = 8,
  FlagParagraphBreak = 16,
  FlagParagraphStart = 32,
  FlagTruncator = 64,
};
constexpr Flags operator|(Flags a, Flags b) { return static_cast<Flags>(uint16_t(a) | uint16_t(b)); }
constexpr Flags& operator|=(Flags& a, Flags b) { return a = a | b; }

// Seven characters for debugging: S P T L R C …, "_" for a clear bit.
std::string String(Flags f);

struct Parameters {
  font::Font Font;
  text::Alignment Alignment = Start;
  Int26_6 PxPerEm = 0;
  // The most lines to produce; 0 means no limit.
  int MaxLines = 0;
  // Stands in for text cut off by MaxLines; empty means "…".
  std::string Truncator;
  text::WrapPolicy WrapPolicy = WrapHeuristically;
  // Pixels: the least width used for alignment, and the wrapping width.
  int MinWidth = 0;
  int MaxWidth = 0;
  layout::Locale Locale;
  // Multiplier of the line height; 0 means 1.2.
  float LineHeightScale = 0;
  // The base line height; 0 means the font size.
  Int26_6 LineHeight = 0;
  // Keep trailing white space of wrapped lines in their width.
  bool DisableSpaceTrim = false;

  // Show the truncator even when nothing was cut, since more text follows.
  bool forceTruncate = false;
};

struct Glyph {
  GlyphID ID = 0;
  // Pen position from the left edge of the text box.
  Int26_6 X = 0;
  // Baseline of the glyph's line from the top of the text box, in pixels.
  int32_t Y = 0;
  Int26_6 Advance = 0;
  // The line's ascent and descent (descent includes the line gap).
  Int26_6 Ascent = 0;
  Int26_6 Descent = 0;
  Point26_6 Offset;
  // Ink bounds relative to the pen position, y growing downward.
  Rectangle26_6 Bounds;
  // Runes this glyph completes: the cluster's rune count on its last glyph.
  uint16_t Runes = 0;
  text::Flags Flags{};

  bool operator==(const Glyph&) const = default;
};

class shaperImpl;
struct document;
struct paragraphLayout;
struct ShaperCaches;

// A source of text to lay out, read in pieces, so that an editor or a text
// view lays out straight from its own store.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Copies the next bytes of the text into `buf` and returns how many; 0
  // means the end (a read error ends the text too).
  virtual size_t Read(std::span<char> buf) = 0;
};

// A layout taken out of the shaper that made it, so that the shaper's later
// layouts for other widgets leave it alone, and put back to be edited.
class SavedLayout {
 public:
  SavedLayout();
  ~SavedLayout();
  SavedLayout(SavedLayout&&) noexcept;
  SavedLayout& operator=(SavedLayout&&) noexcept;

 private:
  friend class Shaper;
  std::unique_ptr<document> doc_;
  // The shaper the layout came from: glyphs name its faces.
  uint64_t shaper_ = 0;
};

// A view that keeps laying out after the frame that handed it a shaper
// shares the shaper's ownership when a shared_ptr holds it (a theme's does).
class Shaper : public std::enable_shared_from_this<Shaper> {
 public:
  struct Config {
    bool disableSystemFonts = false;
    std::vector<font::FontFace> collection;
  };

  // A zero shaper: it initialises itself (with system fonts) on first use.
  Shaper();
  ~Shaper();
  Shaper(const Shaper&) = delete;
  Shaper& operator=(const Shaper&) = delete;

  // Lay out UTF-8 text and make it the current layout. Unchanged paragraphs
  // come from the layout cache without allocating.
  void LayoutString(std::string_view str, const Parameters& params);
  void Layout(ByteReader& in, const Parameters& params);
  void Layout(std::istream& in, const Parameters& params);
  // The next glyph of the current layout; nothing after the last.
  std::optional<Glyph> NextGlyph();
  // The paragraphs of the current layout (a text ending in a newline has no
  // paragraph after it).
  size_t Paragraphs() const;
  // NextGlyph goes on from the first glyph of paragraph p < Paragraphs(), as
  // after the glyphs of the paragraphs before it: a view that kept those
  // reads only what an edit changed.
  void SeekParagraph(size_t p);
  // The baseline of paragraph p's first line.
  int32_t ParagraphBaseline(size_t p) const;
  // The width the lines are aligned in: the widest line or MinWidth.
  int AlignWidth() const;
  // Differs for every layout any shaper made.
  uint64_t Generation() const;
  // Lays out again the text of the last layout after an edit, with the same
  // parameters and no line limit: runes [from, oldEnd) of the old text are
  // runes [from, oldEnd + moved) of the new one, and `in` reads the new text
  // from the start of paragraph `para` (at most the paragraph holding
  // `from`). The paragraphs before it are kept, and so are the old ones after
  // the edit from the first new paragraph that starts where one of them did:
  // only the text between is read. False, doing nothing, when there is no
  // layout to edit.
  bool LayoutEdit(ByteReader& in, const Parameters& params, size_t para, int editEnd, int moved);
  // Moves the current layout into `to`, and gives the shaper the layout `to`
  // held when it came from this shaper (the one RestoreLayout put there):
  // a view keeps its layout while the shaper lays out other text, and an
  // exchange leaves both lists' room in use. NextGlyph has nothing after it.
  void SaveLayout(SavedLayout& to);
  // Makes the layout saved from this shaper the current one again, to be
  // read or edited, and keeps the shaper's current one in `from`; false,
  // doing nothing, when `from` holds no layout of this shaper's.
  bool RestoreLayout(SavedLayout& from);
  // The outlines of a run of glyphs of one line as one clip path, relative
  // to the first glyph's pen position; cached per run.
  op::clip::PathSpec Shape(std::span<const Glyph> glyphs);
  // A call painting the run's bitmap glyphs relative to the same origin.
  op::CallOp Bitmaps(std::span<const Glyph> glyphs);

  Config config;

 private:
  friend struct ShaperTestPeer;
  friend std::unique_ptr<Shaper> NewShaper(std::initializer_list<std::function<void(Config&)>> options);
  void init();
  void layoutText(std::string_view* str, ByteReader* in, const Parameters& params);
  // Lays out a paragraph and appends it to the current layout.
  void layoutParagraph(std::string_view para, const Parameters& params, int maxLines, bool forceTruncate);
  // A paragraph's layout, from the layout cache or made (and with `keep`
  // put there).
  std::shared_ptr<const paragraphLayout> paragraphOf(std::string_view para, const Parameters& params,
                                                     int maxLines, bool forceTruncate, bool keep);
  bool fill();
  bool readParagraph();
  size_t countUnreadRunes();
  static void setBaselines(document& d);

  bool initialized_ = false;
  // Tells shapers apart for SavedLayout.
  uint64_t id_ = 0;
  std::unique_ptr<shaperImpl> shaper_;
  std::unique_ptr<ShaperCaches> caches_;

  // The buffered reader over the current ByteReader, and the paragraph read
  // from it; both reused by every Layout.
  static constexpr size_t kReadBuffer = 4096;
  ByteReader* src_ = nullptr;
  std::unique_ptr<char[]> buf_;
  size_t bufPos_ = 0, bufLen_ = 0;
  std::string paragraph_;

  // Iteration state. The document is reused, keeping its lists' room.
  std::unique_ptr<document> txt_;
  size_t line_ = 0, run_ = 0, glyph_ = 0;
  Int26_6 advance_ = 0;
  bool done_ = false;
  bool brokeParagraph_ = false;
  Glyph pararagraphStart_;
  // LayoutEdit's new paragraphs.
  std::vector<std::shared_ptr<const paragraphLayout>> fresh_;
};

// Options of NewShaper.
std::function<void(Shaper::Config&)> WithCollection(std::vector<font::FontFace> faces);
std::function<void(Shaper::Config&)> NoSystemFonts();

std::unique_ptr<Shaper> NewShaper(std::initializer_list<std::function<void(Shaper::Config&)>> options = {});

}  // namespace ruvo::text
