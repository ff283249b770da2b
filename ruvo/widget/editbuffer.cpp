#include "ruvo/widget/editbuffer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/text.h"

namespace ruvo::widget {
namespace {

// The size of the last rune of b; an ill-formed ending counts one byte.
size_t lastRuneSize(std::string_view b) {
  const size_t n = b.size();
  for (size_t k = 1; k <= std::min<size_t>(4, n); k++) {
    const auto c = static_cast<unsigned char>(b[n - k]);
    if ((c & 0xC0) == 0x80) continue;
    size_t size = 0;
    base::DecodeRune(b.substr(n - k), size);
    return size == k ? k : 1;
  }
  return 1;
}

// memcpy and memmove that take empty ranges of an empty vector.
void copyBytes(char* dst, const char* src, size_t n) {
  if (n > 0) std::memmove(dst, src, n);
}

}  // namespace

readResult editBuffer::ReadAt(std::span<char> p, int64_t offset) {
  if (p.empty()) return {0, readStatus::ok};
  if (offset < 0 || offset > Size()) return {0, readStatus::invalid};
  if (offset == Size()) return {0, readStatus::eof};
  size_t off = static_cast<size_t>(offset);
  size_t n = 0;
  if (off < gapstart_) {
    const size_t k = std::min(p.size(), gapstart_ - off);
    copyBytes(p.data(), text_.data() + off, k);
    n += k;
    off += k;
  }
  if (n < p.size() && off >= gapstart_) {
    const size_t at = off - gapstart_ + gapend_;
    const size_t k = std::min(p.size() - n, text_.size() - at);
    copyBytes(p.data() + n, text_.data() + at, k);
    n += k;
  }
  return {n, readStatus::ok};
}

void editBuffer::moveGap(size_t caret, size_t space) {
  if (gapend_ - gapstart_ < space) {
    const size_t size = static_cast<size_t>(Size());
    // Room in proportion to the text: typing into a long one copies it
    // once in a while, not every few keys.
    space = std::max({space, minSpace, size / 16});
    std::vector<char> txt(size + space);
    // Content before the caret, then after it behind the new gap.
    if (caret <= gapstart_) {
      copyBytes(txt.data(), text_.data(), caret);
      copyBytes(txt.data() + caret + space, text_.data() + caret, gapstart_ - caret);
      copyBytes(txt.data() + space + gapstart_, text_.data() + gapend_, text_.size() - gapend_);
    } else {
      const size_t after = caret - gapstart_;  // content bytes between the gap and the caret
      copyBytes(txt.data(), text_.data(), gapstart_);
      copyBytes(txt.data() + gapstart_, text_.data() + gapend_, after);
      copyBytes(txt.data() + caret + space, text_.data() + gapend_ + after, text_.size() - gapend_ - after);
    }
    text_ = std::move(txt);
    gapstart_ = caret;
    gapend_ = caret + space;
    return;
  }
  const size_t gap = gapend_ - gapstart_;
  if (caret > gapstart_) {
    copyBytes(text_.data() + gapstart_, text_.data() + gapend_, caret - gapstart_);
  } else if (caret < gapstart_) {
    copyBytes(text_.data() + gapend_ - (gapstart_ - caret), text_.data() + caret, gapstart_ - caret);
  }
  gapstart_ = caret;
  gapend_ = caret + gap;
}

void editBuffer::deleteRunes(size_t caret, int64_t count) {
  moveGap(caret, 0);
  for (; count < 0 && gapstart_ > 0; count++) {
    const size_t s = lastRuneSize(std::string_view(text_.data(), gapstart_));
    gapstart_ -= s;
    changed_ = true;
  }
  for (; count > 0 && gapend_ < text_.size(); count--) {
    size_t s = 0;
    base::DecodeRune(std::string_view(text_.data() + gapend_, text_.size() - gapend_), s);
    gapend_ += s == 0 ? 1 : s;
    changed_ = true;
  }
}

void editBuffer::prepend(size_t caret, std::string_view s) {
  std::string valid;
  if (!base::ValidUTF8(s)) {
    valid = base::ToValidUTF8(s);
    s = valid;
  }
  moveGap(caret, s.size());
  copyBytes(text_.data() + caret, s.data(), s.size());
  gapstart_ += s.size();
  if (!s.empty()) changed_ = true;
}

void editBuffer::ReplaceRunes(int64_t byteOffset, int64_t runeCount, std::string_view s) {
  const size_t off = static_cast<size_t>(std::clamp<int64_t>(byteOffset, 0, Size()));
  deleteRunes(off, runeCount);
  // After a backward delete the text goes where the deleted runes were.
  prepend(gapstart_, s);
}

}  // namespace ruvo::widget
