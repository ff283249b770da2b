/*
 * Tests editBuffer through its public calls: edits at byte offsets with counts in runes, reads
 * across the gap, and the change flag. A long run of random edits is checked against a plain
 * std::string that gets the same edits. The last part counts reallocations while typing, which it
 * sees as changes of the size of the buffer's storage.
 */
#include "ruvo/widget/editbuffer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/text.h"

namespace ruvo::widget {

// The storage size is content plus gap, and it changes only when moveGap has to allocate.
struct editBufferTestPeer {
  static size_t gap(const editBuffer& b) { return b.gapend_ - b.gapstart_; }
  static size_t capacity(const editBuffer& b) { return b.text_.size(); }
};

namespace {

std::string content(editBuffer& b) {
  std::string out(static_cast<size_t>(b.Size()), '\0');
  if (!out.empty()) {
    auto r = b.ReadAt(std::span<char>(out.data(), out.size()), 0);
    EXPECT_EQ(r.n, out.size());
  }
  return out;
}

TEST(EditBuffer, ReplaceRunes) {
  struct Case {
    const char* name;
    int64_t at;
    int64_t count;
    const char* with;
    const char* want;
  };
  const Case cases[] = {
      {"insert in the middle", 3, 0, "XY", "h\u00e9XYllo"},
      {"delete forward", 1, 2, "", "hlo"},
      {"delete backward", 3, -1, "", "hllo"},
      {"replace backward", 3, -1, "E", "hEllo"},
      {"replace", 0, 1, "J", "J\u00e9llo"},
      {"delete past the end", 5, 10, "", "h\u00e9ll"},
      {"delete before the start", 1, -5, "", "\u00e9llo"},
      {"ill-formed input becomes U+FFFD", 0, 0, "\xff\xfe", "\uFFFDh\u00e9llo"},
  };
  for (const auto& c : cases) {
    editBuffer b;
    b.ReplaceRunes(0, 0, "h\u00e9llo");
    EXPECT_TRUE(b.Changed());
    EXPECT_FALSE(b.Changed());
    b.ReplaceRunes(c.at, c.count, c.with);
    EXPECT_EQ(content(b), c.want) << c.name;
  }
  // Deleting nothing is no change.
  editBuffer b;
  b.ReplaceRunes(0, 0, "ab");
  b.Changed();
  b.ReplaceRunes(2, 3, "");
  EXPECT_FALSE(b.Changed());
}

TEST(EditBuffer, ReadAt) {
  editBuffer b;
  b.ReplaceRunes(0, 0, "abcdef");
  b.ReplaceRunes(3, 0, "");  // gap in the middle
  char buf[4];
  // Four bytes from offset 1 run across the gap at 3, so "bc" comes from before it and "de" from
  // after it.
  auto r = b.ReadAt(std::span<char>(buf, 4), 1);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(std::string(buf, 4), "bcde");
  // Only two bytes remain, and a short read is still ok; eof is kept for a read that starts at the
  // end, and an empty span is ok even there.
  r = b.ReadAt(std::span<char>(buf, 4), 4);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(r.status, readStatus::ok);
  EXPECT_EQ(b.ReadAt(std::span<char>(buf, 4), 6).status, readStatus::eof);
  EXPECT_EQ(b.ReadAt(std::span<char>(buf, 0), 6).status, readStatus::ok);
}

// Typing at one place grows the gap rarely, and random edits agree with a
// plain string.
TEST(EditBuffer, AgreesWithAString) {
  editBuffer b;
  std::string want;
  // The fixed seed makes a failing step repeatable.
  std::mt19937 rng(7);
  const char* pieces[] = {"a", "\u00e9", "\u4e2d", "\U0001F600", "xyz", ""};
  for (int i = 0; i < 2000; i++) {
    // Rune boundaries of want.
    std::vector<size_t> starts;
    for (size_t k = 0; k < want.size();) {
      starts.push_back(k);
      size_t n = 0;
      base::DecodeRune(std::string_view(want).substr(k), n);
      k += n;
    }
    // The end of the text is a valid place to edit too, and it keeps starts from being empty.
    starts.push_back(want.size());
    const size_t at = starts[rng() % starts.size()];
    const size_t atIdx = static_cast<size_t>(std::find(starts.begin(), starts.end(), at) - starts.begin());
    const int64_t count = static_cast<int64_t>(rng() % 3) - 1;
    const char* with = pieces[rng() % 6];
    b.ReplaceRunes(static_cast<int64_t>(at), count, with);
    size_t from = at, to = at;
    // At either end of the text there is no rune to remove on that side, so the range stays empty,
    // as in the buffer.
    if (count < 0 && atIdx > 0) from = starts[atIdx - 1];
    if (count > 0 && atIdx + 1 < starts.size()) to = starts[atIdx + 1];
    want = want.substr(0, from) + with + want.substr(to);
    (void)at;
    ASSERT_EQ(content(b), want) << i;
  }
  editBuffer typing;
  size_t grows = 0, last = 0;
  for (int i = 0; i < 1000; i++) {
    typing.ReplaceRunes(i, 0, "x");
    if (editBufferTestPeer::capacity(typing) != last) grows++;
    last = editBufferTestPeer::capacity(typing);
  }
  EXPECT_EQ(typing.Size(), 1000);
  // Each growth leaves a gap of at least minSpace, 5 bytes, so 1000 single bytes need at most 1000
  // / 5 = 200 growths.
  EXPECT_LE(grows, 200u);
  // Typing into a long text copies it seldom.
  editBuffer longText;
  longText.ReplaceRunes(0, 0, std::string(100 * 1024, 'a'));
  grows = 0;
  last = editBufferTestPeer::capacity(longText);
  for (int i = 0; i < 1000; i++) {
    longText.ReplaceRunes(50 * 1024 + i, 0, "x");
    if (editBufferTestPeer::capacity(longText) != last) grows++;
    last = editBufferTestPeer::capacity(longText);
  }
  // The first key grows the gap by a sixteenth of 102400 bytes, 6400, which has room for all 1000.
  EXPECT_LE(grows, 1u);
}

}  // namespace
}  // namespace ruvo::widget
