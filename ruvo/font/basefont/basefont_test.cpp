/*
 * Checks that the built-in collection has its twelve roles in the documented order, that roles
 * without a face of their own share another's, and that repeated or concurrent calls return the
 * same vector.
 */
#include "ruvo/font/basefont/basefont.h"

#include <gtest/gtest.h>

#include <thread>

namespace ruvo::font::basefont {
namespace {

TEST(BasefontTest, CollectionHasTwelveFacesRegularFirst) {
  const auto& a = Collection();
  const auto& b = Collection();
  ASSERT_EQ(a.size(), 12u);
  EXPECT_EQ(&a, &b);
  // The list is built by push_back, which may reserve spare room; equal capacity shows that it was
  // trimmed.
  EXPECT_EQ(a.capacity(), a.size());
  // Comparing pointers shows that Collection reuses the face Regular parsed instead of parsing the
  // file again.
  EXPECT_EQ(a[0].Face, Regular().front().Face);
  ASSERT_EQ(Regular().size(), 1u);

  struct Want {
    const char* family;
    Style style;
    Weight weight;
  };
  const Want want[12] = {
      {"DejaVu Sans", font::Regular, Normal},      {"DejaVu Sans", Italic, Normal},
      {"DejaVu Sans", font::Regular, Bold},        {"DejaVu Sans", Italic, Bold},
      {"DejaVu Sans", font::Regular, Normal},      {"DejaVu Sans", Italic, Normal},
      {"DejaVu Sans Mono", font::Regular, Normal}, {"DejaVu Sans Mono", font::Regular, Bold},
      {"DejaVu Sans Mono", Italic, Bold},          {"DejaVu Sans Mono", Italic, Normal},
      {"DejaVu Sans", font::Regular, Normal},      {"DejaVu Sans", Italic, Normal},
  };
  for (int i = 0; i < 12; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].Font.Typeface, want[i].family);
    EXPECT_EQ(a[i].Font.Style, want[i].style);
    EXPECT_EQ(a[i].Font.Weight, want[i].weight);
    EXPECT_FALSE(FaceData(i).empty());
  }
  // Roles the family lacks share the closest face.
  EXPECT_EQ(a[4].Face, a[0].Face);
  EXPECT_EQ(a[11].Face, a[1].Face);
}

TEST(BasefontTest, ConcurrentFirstUseParsesOnce) {
  const std::vector<FontFace>* seen[4] = {};
  std::vector<std::thread> ts;
  // Each thread writes only its own slot, so the results need no lock; they are read after the
  // joins.
  for (int i = 0; i < 4; i++) ts.emplace_back([&, i] { seen[i] = &Collection(); });
  for (auto& t : ts) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace ruvo::font::basefont
