/*
 * Checks the names of styles and weights, the stop on values outside the enums, and that fonts
 * compare and hash by value.
 */
#include "ruvo/font/font.h"

#include <gtest/gtest.h>

namespace ruvo::font {
namespace {

TEST(FontTest, Names) {
  EXPECT_EQ(String(Regular), "Regular");
  EXPECT_EQ(String(Italic), "Italic");
  const std::pair<Weight, const char*> cases[] = {
      {Thin, "Thin"},     {ExtraLight, "ExtraLight"}, {Light, "Light"},
      {Normal, "Normal"}, {Medium, "Medium"},         {SemiBold, "SemiBold"},
      {Bold, "Bold"},     {ExtraBold, "ExtraBold"},   {Black, "Black"},
  };
  for (auto [w, name] : cases) EXPECT_EQ(String(w), name);
}

TEST(FontDeathTest, InvalidValuesStop) {
  EXPECT_DEATH(String(static_cast<Style>(2)), "invalid Style");
  // 50 lies between Normal (0) and Medium (100), so this also shows that no nearest weight is
  // chosen.
  EXPECT_DEATH(String(static_cast<Weight>(50)), "invalid Weight");
}

TEST(FontTest, ComparedByValue) {
  Font a{"DejaVu Sans", Italic, Bold};
  Font b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Font>()(a), std::hash<Font>()(b));
  // Changing one field is enough to make the fonts unequal.
  b.Weight = Normal;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ruvo::font
