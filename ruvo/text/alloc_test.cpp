// Laying out text that the caches already hold allocates nothing.
#include <gtest/gtest.h>

#include "base/alloccount/alloccount.h"
#include "ruvo/text/testutil.h"

// The address sanitizer's own allocations inside the libraries it loads
// would be counted too; there the count is left to the plain build.
#ifndef __SANITIZE_ADDRESS__
#define KAVRIN_COUNT_ALLOCATIONS 1
#endif

namespace ruvo::text {
namespace {

// Counts the allocations of `f`.
template <typename F>
long allocationsOf(F&& f) {
  base::testing::AllocCounter count;
  f();
  count.Stop();
  return count.Allocs();
}

class stringReader : public ByteReader {
 public:
  explicit stringReader(std::string_view s) : s_(s) {}
  size_t Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size());
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

TEST(AllocationTest, CachedLayoutsAllocateNothing) {
#ifndef KAVRIN_COUNT_ALLOCATIONS
  GTEST_SKIP() << "allocations are counted in the build without the address sanitizer";
#endif
  auto s = builtinShaper();
  Parameters p = params16(200);
  // Long enough strings that copies of them would allocate.
  p.Font.Typeface = "DejaVu Sans, a family list longer than a short string";
  p.Locale.Language = "en-GB-oxendict-with-a-long-tag";
  p.Truncator = "... and more than fits in a short string";
  p.MaxLines = 3;
  const std::string text =
      "A label with more than a few words in it\nand a second paragraph that wraps over lines\nthird";
  auto lay = [&] {
    s->LayoutString(text, p);
    while (s->NextGlyph()) {
    }
    stringReader r(text);
    s->Layout(r, p);
    while (s->NextGlyph()) {
    }
  };
  lay();  // fills the caches and the shaper's buffers
  EXPECT_EQ(allocationsOf(lay), 0);
}

}  // namespace
}  // namespace ruvo::text
