/*
 * Checks the family list parser against a table of accepted and rejected lists, comparing error
 * messages word for word, and checks the text that tokens give for those messages.
 */
#include "ruvo/text/family.h"

#include <gtest/gtest.h>

namespace ruvo::text {
namespace {

TEST(FamilyTest, Lists) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
    // Null marks a list that must parse to want; otherwise this is the exact message expected and
    // want is not looked at.
    const char* err;
  } cases[] = {
      {"Go Mono", {"Go Mono"}, nullptr},
      {R"(Bare Name, "Double Q", 'Single \'Q\'')", {"Bare Name", "Double Q", "Single 'Q'"}, nullptr},
      {"a,b ,  c  ", {"a", "b", "c"}, nullptr},
      {R"("  spaced  out  ")", {"spaced  out"}, nullptr},
      {R"("back\\slash")", {R"(back\slash)"}, nullptr},
      {"Odd\"Name", {"Odd\"Name"}, nullptr},
      {"a,", {}, "expected family name, got EOF"},
      {"", {}, "expected family name, got EOF"},
      {",a", {}, "expected family name, got ,"},
      {R"("Quoted" Bare)", {}, "unexpected token Bare"},
      {R"("open)", {}, "unexpected EOF while parsing \"-quoted family"},
      {R"('open)", {}, "unexpected EOF while parsing '-quoted family"},
      {R"("bad\n")", {}, "illegal escape sequence \\n"},
  };
  // One parser serves all the cases, so names or tokens left over from an earlier list would show
  // up in a later result.
  parser p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = p.parse(c.in);
    if (c.err != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      // A failed list does not spoil the next one.
      auto ok = p.parse("x, y");
      ASSERT_TRUE(ok);
      EXPECT_EQ(*ok, (std::vector<std::string>{"x", "y"}));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(FamilyTest, TokenNames) {
  EXPECT_EQ((token{token::tokenStr, "x"}).String(), "x");
  EXPECT_EQ((token{token::tokenComma, ""}).String(), ",");
  EXPECT_EQ((token{token::tokenEOF, ""}).String(), "EOF");
  // The enum has a fixed uint8_t base, so 9 is a valid value that matches no case and reaches the
  // return after the switch.
  EXPECT_EQ((token{static_cast<token::Kind>(9), ""}).String(), "unknown");
}

}  // namespace
}  // namespace ruvo::text
