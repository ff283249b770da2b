// Line wrapping of shaped runs: break opportunities from the Unicode line
// and grapheme rules, three break policies, trailing white space, truncation
// with a supplied truncator run, and the visual order of each line's runs.
// Reused for every paragraph of one shaper.
#pragma once

#include <span>
#include <vector>

#include "ruvo/text/shaping.h"

struct UBreakIterator;

namespace ruvo::text {

struct WrapConfig {
  int Direction = kEngineLTR;  // the paragraph's
  int TruncateAfterLines = 0;  // 0: never
  bool TextContinues = false;
  WrapPolicy BreakPolicy = WrapHeuristically;
  bool DisableTrailingWhitespaceTrim = false;
  const Output* Truncator = nullptr;
};

class lineWrapper {
 public:
  lineWrapper();
  ~lineWrapper();
  lineWrapper(const lineWrapper&) = delete;
  lineWrapper& operator=(const lineWrapper&) = delete;

  // Breaks `runs` (logical order, covering `text`) into lines at most
  // `maxWidth` wide; `truncated` gets the count of runes cut off.
  std::vector<WrappedLine> WrapParagraph(const WrapConfig& cfg, Int26_6 maxWidth,
                                         std::span<const char32_t> text, std::span<const Output> runs,
                                         int& truncated);

 private:
  void breaks(std::span<const char32_t> text);
  WrappedLine cut(std::span<const Output> runs, int s, int e, bool trim,
                  std::span<const char32_t> text) const;
  void order(WrappedLine& line, int direction) const;

  UBreakIterator* lineIt_ = nullptr;
  UBreakIterator* graphemeIt_ = nullptr;
  std::u16string utf16_;
  std::vector<int> runeOf16_;
  // Per rune position 0..n: a word break, a grapheme break, a mandatory break
  // allowed before that rune.
  std::vector<uint8_t> word_, grapheme_, hard_;
  std::vector<uint8_t> clusterStart_;
  std::vector<Int26_6> prefix_;  // advance of runes [0, i)
  std::vector<int> lastInk_;     // 1 + index of the last non-space rune before i
};

}  // namespace ruvo::text
