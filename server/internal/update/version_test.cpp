/*
 * Table tests for reading version text into four numbers and for ordering two such texts. The
 * first table fixes which forms parse and which give no value. The second runs pairs through
 * Compare in both orders and through Newer, including text that the first table rejects.
 */
#include <gtest/gtest.h>

#include "server/internal/update/update.h"

namespace kavrin::update {
namespace {

TEST(VersionTest, ParsesTheFormsOfTags) {
  struct Case {
    const char* text;
    std::optional<version> want;
  };
  // The fourth number is the count after the dotted part: 3 in 1.1.2-3-gabc123. A bare -dirty
  // leaves it 0.
  const Case cases[] = {
      {"1.2.3", version{1, 2, 3, 0}},
      {"1.2", version{1, 2, 0, 0}},
      {"7", version{7, 0, 0, 0}},
      {"  1.2.3\n", version{1, 2, 3, 0}},
      {"1.1.2-3-gabc123", version{1, 1, 2, 3}},
      {"1.1.2-3-gabc123-dirty", version{1, 1, 2, 3}},
      {"1.1.2-dirty", version{1, 1, 2, 0}},
      {"0.0.0", version{0, 0, 0, 0}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-dirty", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-rc1", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.2.3-x-gabc", std::nullopt},
      {"1.2.3-rc1-3-gabc", std::nullopt},
      {"99999999999999999999.0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseVersion(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(VersionTest, CompareAndNewer) {
  struct Case {
    const char* a;
    const char* b;
    int compare;
    bool newer;  // Newer(a, b): b is newer than a
  };
  // Text that does not parse sorts below text that does, yet Newer is false when either side fails
  // to parse: v1.2.3 against 1.2.4 gives -1 and false.
  const Case cases[] = {
      {"1.1.2", "1.1.2-3-gabc123", -1, true},
      {"1.1.2", "1.1.3", -1, true},
      {"1.1.3", "1.1.2", 1, false},
      {"1.2", "1.2.0", 0, false},
      {"1.1.2-dirty", "1.1.2", 0, false},
      {"1.1.2-3-gabc", "1.1.2-4-gdef", -1, true},
      {"1.9.9", "2.0.0", -1, true},
      {"1.10.0", "1.9.0", 1, false},
      {"v1.2.3", "1.2.4", -1, false},
      {"1.2.3", "v1.2.4", 1, false},
      {"1.2.3.4", "1.2.4", -1, false},
      {"1.2.3", "1.2.4-rc1", 1, false},
      {"nonsense", "also nonsense", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.compare) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result; 0 stays 0.
    EXPECT_EQ(Compare(c.b, c.a), -c.compare) << c.b << " vs " << c.a;
    EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " -> " << c.b;
  }
}

}  // namespace
}  // namespace kavrin::update
