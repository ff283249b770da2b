// editBuffer: the editor's text, a gap buffer of UTF-8 bytes. Typing at one
// place moves no bytes; moving the gap costs the bytes between its old and
// new place; growing copies the content once and leaves room for a
// sixteenth more.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ruvo/widget/textview.h"

namespace ruvo::widget {

class editBuffer : public textSource {
 public:
  // The smallest growth of the gap, in bytes.
  static constexpr size_t minSpace = 5;

  int64_t Size() const override { return static_cast<int64_t>(text_.size() - (gapend_ - gapstart_)); }
  bool Changed() override {
    const bool c = changed_;
    changed_ = false;
    return c;
  }
  readResult ReadAt(std::span<char> p, int64_t offset) override;
  void ReplaceRunes(int64_t byteOffset, int64_t runeCount, std::string_view s) override;

 private:
  friend struct editBufferTestPeer;
  void moveGap(size_t caret, size_t space);
  void deleteRunes(size_t caret, int64_t count);
  void prepend(size_t caret, std::string_view s);

  size_t gapstart_ = 0;
  size_t gapend_ = 0;
  std::vector<char> text_;
  bool changed_ = false;
};

}  // namespace ruvo::widget
