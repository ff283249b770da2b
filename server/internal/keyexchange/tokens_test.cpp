#include "server/internal/keyexchange/tokens.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "server/internal/config/config.h"
#include "server/internal/config/testing.h"

namespace kavrin::keyexchange {
namespace {

std::string text(uint8_t fill) { return base::Base64URLEncode(base::Bytes(32, fill)); }
base::Bytes raw(uint8_t fill) { return base::Bytes(32, fill); }

class HelloTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = config::Load({config::WithPath(dir_ / "server.json"), config::WithFileSystem(fs_)});
    ASSERT_TRUE(cfg) << cfg.error().message();
    cfg_ = std::move(*cfg);
    ASSERT_TRUE(
        cfg_->AddDevice({.DeviceID = "a", .HelloTokens = {text(1), "bad*", text(2), short_, text(1)}}));
    ASSERT_TRUE(cfg_->AddDevice({.DeviceID = "b", .HelloTokens = {text(3)}}));
    tokens_ = NewHelloTokens(cfg_.get());
  }

  std::vector<std::string> stored(std::string_view id) { return cfg_->GetDevice(id)->HelloTokens; }

  config::testing::TempDir dir_;
  config::testing::FaultyFileSystem fs_;
  std::unique_ptr<config::Manager> cfg_;
  std::unique_ptr<HelloTokens> tokens_;
  std::string short_ = base::Base64URLEncode(base::Bytes(31, 4));
};

TEST_F(HelloTokensTest, LoadsTheDecodableTokensOfEveryDevice) {
  EXPECT_EQ(tokens_->Len(), 3u);
  EXPECT_TRUE(tokens_->Known(raw(1)));
  EXPECT_TRUE(tokens_->Known(raw(3)));
  EXPECT_FALSE(tokens_->Known(base::Bytes(31, 4)));
  EXPECT_FALSE(tokens_->Known(base::ByteView(raw(1)).first(31)));
  EXPECT_EQ(stored("a").size(), 5u) << "undecodable texts stay in the file";
}

TEST_F(HelloTokensTest, ConsumeSpendsOnceInTheSetAndTheFile) {
  EXPECT_EQ(tokens_->Consume(raw(1)), "a");
  EXPECT_FALSE(tokens_->Known(raw(1)));
  EXPECT_EQ(stored("a"), (std::vector<std::string>{"bad*", text(2), short_}))
      << "every copy removed, order kept";
  EXPECT_FALSE(tokens_->Consume(raw(1)));
  EXPECT_FALSE(tokens_->Consume(base::Bytes(33, 1)));
  EXPECT_EQ(stored("b"), std::vector<std::string>{text(3)});
}

// The file no longer lists the token once Consume returns: the answer that
// follows never precedes the spend on disk.
TEST_F(HelloTokensTest, ConsumeStoresTheSpendBeforeItReturns) {
  ASSERT_EQ(tokens_->Consume(raw(3)), "b");
  auto fresh = config::Load({config::WithPath(dir_ / "server.json")});
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE((*fresh)->GetDevice("b")->HelloTokens.empty());
}

TEST_F(HelloTokensTest, ConsumeSpendsEvenWhenTheFileCannotBeSaved) {
  fs_.FailOn("rename", "server.json");
  EXPECT_EQ(tokens_->Consume(raw(3)), "b");
  EXPECT_FALSE(tokens_->Known(raw(3)));
}

TEST_F(HelloTokensTest, RefillReplacesEveryTokenOfTheDevice) {
  auto batch = tokens_->Refill("a");
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 160u);
  EXPECT_EQ(stored("a"), EncodeBatch(batch->view()));
  EXPECT_FALSE(tokens_->Known(raw(1)));
  EXPECT_FALSE(tokens_->Known(raw(2)));
  for (size_t i = 0; i < HelloTokenBatch; i++) EXPECT_TRUE(tokens_->Known(tokenAt(batch->view(), i)));
  EXPECT_TRUE(tokens_->Known(raw(3))) << "other devices keep theirs";
  EXPECT_EQ(tokens_->Len(), 6u);
}

TEST_F(HelloTokensTest, FailedRefillChangesNothing) {
  fs_.FailOn("rename", "server.json");
  auto failed = tokens_->Refill("a");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("persist hello tokens: ")) << failed.error().message();
  EXPECT_TRUE(tokens_->Known(raw(1)));
  EXPECT_EQ(tokens_->Len(), 3u);
  fs_.Heal();
  auto unknown = tokens_->Refill("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "persist hello tokens: device not found: nobody");
  auto noConfig = HelloTokens(nullptr).Refill("a");
  ASSERT_FALSE(noConfig);
  EXPECT_EQ(noConfig.error().message(), "hello tokens: no config to persist to");
}

TEST_F(HelloTokensTest, AdoptReplacesTheLiveSetOnly) {
  tokens_->Adopt("a", {text(7), "bad*", short_});
  EXPECT_TRUE(tokens_->Known(raw(7)));
  EXPECT_FALSE(tokens_->Known(raw(1)));
  EXPECT_EQ(stored("a").size(), 5u) << "the file is the caller's";
  tokens_->Adopt("a", {});
  EXPECT_FALSE(tokens_->Known(raw(7)));
  EXPECT_EQ(tokens_->Len(), 1u);
}

TEST(HelloTokenBatchTest, NewBatchAndEncodeBatch) {
  auto batch = NewBatch();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), HelloTokenSize * PairingTokenCount);
  base::Bytes two(70, 0);
  two[32] = 0xFF;
  auto texts = EncodeBatch(two);
  ASSERT_EQ(texts.size(), 2u) << "only whole pieces";
  EXPECT_EQ(texts[0].size(), 43u);
  EXPECT_EQ(*base::Base64URLDecode(texts[1]), base::Bytes(tokenAt(two, 1).begin(), tokenAt(two, 1).end()));
}

TEST(WithoutTokenTest, DropsEveryEqualEntryKeepingOrder) {
  struct Case {
    std::vector<std::string> in;
    std::string drop;
    std::vector<std::string> want;
  } cases[] = {
      {{"a", "b", "a", "c"}, "a", {"b", "c"}},
      {{"a", "b"}, "z", {"a", "b"}},
      {{"ab"}, "a", {"ab"}},
      {{}, "a", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutToken(c.in, c.drop), c.want);
}

}  // namespace
}  // namespace kavrin::keyexchange
