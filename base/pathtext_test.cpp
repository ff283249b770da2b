/*
 * Checks that UTF-8 text survives the trip into a path and back, with the right native characters
 * on each system.
 */
#include "base/pathtext.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(PathTextTest, NamesOutsideASCIIKeepTheirCharacters) {
  const std::string text = "fonts/Ärger €😀.ttf";
  const std::filesystem::path p = PathFromUTF8(text);
#ifdef _WIN32
  // The emoji lies beyond U+FFFF, so UTF-16 needs the surrogate pair D83D DE00.
  EXPECT_EQ(p.native(), L"fonts/\x00C4rger \x20AC\xD83D\xDE00.ttf");
#else
  EXPECT_EQ(p.native(), text);
#endif
  EXPECT_EQ(PathToUTF8(p), text);
  EXPECT_EQ(PathToUTF8(p.filename()), "Ärger €😀.ttf");
  EXPECT_EQ(PathToUTF8(PathFromUTF8("")), "");
}

}  // namespace
}  // namespace base
