/*
 * Pins down how error values behave when wrapped, tagged with a code, joined and formatted. Two
 * local helpers return a Result with a value or a failure, so the cases also cover the conversions
 * made by Fail and Ok. Most checks build a chain of causes, then ask Is and HasCode to find a
 * sentinel or code somewhere below the top.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace base {
namespace {

// An Error keeps only the address of its sentinel, so both constants sit at namespace scope and
// outlive the errors made from them.
const Sentinel ErrGone{"device gone"};
const Sentinel ErrOther{"other"};

Result<int> Half(int v) {
  if (v % 2 != 0) return Fail(Errorf("{} is odd", v));
  return v / 2;
}

Result<void> Check(bool ok) {
  if (!ok) return Fail(ErrGone);
  return Ok();
}

TEST(ErrorTest, WrapChainsTextAndKeepsIdentity) {
  // WithCode copies the node with its sentinel pointer, so root carries both the identity and
  // 1223, two wraps below top.
  const Error root = Error(ErrGone).WithCode(1223);
  const Error mid = Wrap("open pipe", root);
  const Error top = Wrap("connect", mid);
  EXPECT_EQ(top.message(), "connect: open pipe: device gone");
  EXPECT_STREQ(top.what(), "connect: open pipe: device gone");
  EXPECT_TRUE(Is(top, ErrGone));
  EXPECT_FALSE(Is(top, ErrOther));
  EXPECT_TRUE(HasCode(top, 1223));
  EXPECT_FALSE(HasCode(top, 5));
  ASSERT_TRUE(top.cause());
  // Equality compares node pointers, not text: this holds because cause() hands back the very node
  // that Wrap stored.
  EXPECT_EQ(*top.cause(), mid);
  EXPECT_EQ(top.cause()->cause()->sentinel(), &ErrGone);
  EXPECT_FALSE(root.cause());
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  const Sentinel lookalike{"device gone"};
  const Error e = Wrap("x", Error(lookalike));
  EXPECT_FALSE(Is(e, ErrGone));
  EXPECT_TRUE(Is(e, lookalike));
  // A plain error with the same text is no sentinel.
  EXPECT_FALSE(Is(Error("device gone"), ErrGone));
}

TEST(ErrorTest, WithCauseAndWithCode) {
  const Error cause = Error("access denied").WithCode(5);
  const Error e = Error::WithCause("ShellExecuteEx: access denied (retry: no)", cause);
  EXPECT_EQ(e.message(), "ShellExecuteEx: access denied (retry: no)");
  EXPECT_TRUE(HasCode(e, 5));
  // code() reads the outermost error alone, while HasCode walks the causes: the 5 belongs to the
  // cause.
  EXPECT_FALSE(e.code());
  // WithCode copies: the original is unchanged.
  const Error plain("x");
  const Error coded = plain.WithCode(-2147024894);
  EXPECT_FALSE(plain.code());
  EXPECT_EQ(coded.code(), -2147024894);
  EXPECT_EQ(coded.message(), "x");
}

TEST(ErrorTest, ResultsAndFormatting) {
  EXPECT_EQ(Half(4), 2);
  auto odd = Half(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "3 is odd");
  EXPECT_TRUE(Check(true));
  ASSERT_FALSE(Check(false));
  EXPECT_TRUE(Is(Check(false).error(), ErrGone));
  EXPECT_EQ(fmt::format("load: {}", Error("boom")), "load: boom");
  EXPECT_EQ(Error().message(), "");
}

TEST(ErrorTest, JoinKeepsEveryTextAndTheFirstIdentity) {
  EXPECT_TRUE(Join({}));

  const Error gone = Wrap("open pad", Error(ErrGone).WithCode(19));
  // The temporary vector dies with this statement, but the result shares ownership of the node.
  auto one = Join(std::vector<Error>{gone});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), gone);  // itself, not a copy with a new text

  // The 19 lies two levels below the joined error: joined text, then "open pad", then the coded
  // sentinel.
  auto three = Join(std::vector<Error>{gone, Error(ErrOther), Error("rule: denied").WithCode(5)});
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message(), "open pad: device gone\nother\nrule: denied");
  EXPECT_TRUE(Is(three.error(), ErrGone));
  EXPECT_TRUE(HasCode(three.error(), 19));
  // Only the first is a cause: the others live on as text.
  EXPECT_FALSE(Is(three.error(), ErrOther));
  EXPECT_FALSE(HasCode(three.error(), 5));
}

TEST(ErrorTest, FromErrno) {
  const Error e = FromErrno("open server.json", ENOENT);
  EXPECT_EQ(e.message(), "open server.json: No such file or directory");
  EXPECT_EQ(e.code(), ENOENT);
  EXPECT_TRUE(HasCode(Wrap("load config", e), ENOENT));
}

}  // namespace
}  // namespace base
