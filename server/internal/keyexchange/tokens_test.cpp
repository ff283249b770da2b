#include "server/internal/keyexchange/tokens.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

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

  // A new store from a new file, for each case of a table.
  void startAfresh() {
    tokens_.reset();
    cfg_.reset();
    std::filesystem::remove(dir_ / "server.json");
    SetUp();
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
  auto fresh = config::testing::LoadCopy(dir_.path());
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE((*fresh)->GetDevice("b")->HelloTokens.empty());
}

TEST_F(HelloTokensTest, ConsumeSpendsEvenWhenTheFileCannotBeSaved) {
  fs_.FailOn("sync", "");
  base::Result<void> stored = base::Ok();
  EXPECT_EQ(tokens_->Consume(raw(3), {}, &stored), "b");
  EXPECT_FALSE(tokens_->Known(raw(3)));
  ASSERT_FALSE(stored) << "the caller learns the spend is not on disk";
  EXPECT_TRUE(stored.error().message().starts_with("write temp config: sync: ")) << stored.error().message();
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
  fs_.FailOn("sync", "");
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

// A device spending its own token gets its next five stored with the spend
// in place of its earlier ones, not live yet (the earlier ones stay live
// until then); its refill then hands out exactly those without a write.
TEST_F(HelloTokensTest, RefillAfterTheSendersSpendTakesTheTokensStoredWithIt) {
  const int syncsBefore = fs_.Syncs();
  ASSERT_EQ(tokens_->Consume(raw(2), "a"), "a");
  EXPECT_EQ(fs_.Syncs() - syncsBefore, 1);
  auto fresh = config::testing::LoadCopy(dir_.path());
  ASSERT_TRUE(fresh) << fresh.error().message();
  const std::vector<std::string> onDisk = (*fresh)->GetDevice("a")->HelloTokens;
  ASSERT_EQ(onDisk.size(), HelloTokenBatch);
  EXPECT_EQ(std::ranges::find(onDisk, text(1)), onDisk.end());
  EXPECT_TRUE(tokens_->Known(raw(1))) << "an earlier token is live until the refill";
  EXPECT_EQ(tokens_->Len(), 2u) << "the stored-ahead tokens are not live yet";

  auto batch = tokens_->Refill("a");
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(fs_.Syncs() - syncsBefore, 1) << "no write of its own";
  const std::vector<std::string> texts = EncodeBatch(batch->view());
  EXPECT_EQ(texts, onDisk);
  EXPECT_EQ(stored("a"), texts);
  EXPECT_FALSE(tokens_->Known(raw(1)));
  for (size_t i = 0; i < HelloTokenBatch; i++) EXPECT_TRUE(tokens_->Known(tokenAt(batch->view(), i)));
  ASSERT_TRUE(cfg_->SetFriendlyName("next"));
  fresh = config::testing::LoadCopy(dir_.path());
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ((*fresh)->GetDevice("a")->HelloTokens, texts);

  auto again = tokens_->Refill("a");
  ASSERT_TRUE(again);
  EXPECT_NE(EncodeBatch(again->view()), texts) << "handed out once";
}

// After a successful refill the file holds exactly the five tokens handed
// out: a server that stops right after the answer (a crash, or before the
// store's deferred write) must not bring back a token issued earlier.
TEST_F(HelloTokensTest, AfterARefillAnEarlierTokenIsNotLiveAgainAfterARestart) {
  ASSERT_EQ(tokens_->Consume(raw(2), "a"), "a");
  auto batch = tokens_->Refill("a");
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_FALSE(tokens_->Known(raw(1)));
  // The process ends now: what the file holds is what the next start loads.
  auto fresh = config::testing::LoadCopy(dir_.path());
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ((*fresh)->GetDevice("a")->HelloTokens, EncodeBatch(batch->view()));
  auto restarted = NewHelloTokens(fresh->get());
  EXPECT_FALSE(restarted->Known(raw(1))) << "a token issued before the refill is live again";
}

// Tokens stored ahead are handed out only when the file holds them: not
// after the spend's write failed, nor after pairing replaced the device's
// tokens. The refill then writes five new ones.
TEST_F(HelloTokensTest, RefillWritesNewTokensWhenNoneAreSafelyStoredAhead) {
  struct Case {
    std::string name;
    std::function<void()> spend;
  };
  const std::vector<Case> cases = {
      {"the spend's write failed",
       [&] {
         fs_.FailOn("sync", "");
         EXPECT_EQ(tokens_->Consume(raw(2), "a"), "a");
         fs_.Heal();
       }},
      {"re-paired after the spend",
       [&] {
         EXPECT_EQ(tokens_->Consume(raw(2), "a"), "a");
         ASSERT_TRUE(cfg_->UpdateDevice("a", [&](config::Device& d) { d.HelloTokens = {text(9)}; }));
         tokens_->Adopt("a", {text(9)});
       }},
      {"a token of another device", [&] { EXPECT_EQ(tokens_->Consume(raw(3), "a"), "b"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startAfresh();
    c.spend();
    const int syncsBefore = fs_.Syncs();
    auto batch = tokens_->Refill("a");
    ASSERT_TRUE(batch) << batch.error().message();
    EXPECT_EQ(fs_.Syncs() - syncsBefore, 1);
    auto fresh = config::testing::LoadCopy(dir_.path());
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ((*fresh)->GetDevice("a")->HelloTokens, EncodeBatch(batch->view()));
  }
}

// A write of a device's tokens that failed leaves its change in the store's
// memory, and the next save of anything would put it on disk. The tokens the
// device holds must stay the ones the file restores after a restart, not
// tokens it was never given.
TEST_F(HelloTokensTest, TokensWhoseWriteFailedNeverReachTheFileLater) {
  struct Case {
    std::string name;
    std::function<void()> fail;
  };
  const std::vector<Case> cases = {
      {"refill", [&] { EXPECT_FALSE(tokens_->Refill("a")); }},
      {"the sender's own spend", [&] { EXPECT_EQ(tokens_->Consume(raw(2), "a"), "a"); }},
      {"a spend", [&] { EXPECT_EQ(tokens_->Consume(raw(2)), "a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startAfresh();
    fs_.FailOn("sync", "");
    c.fail();
    fs_.Heal();
    ASSERT_TRUE(cfg_->SetAutoStart(true));
    auto fresh = config::testing::LoadCopy(dir_.path());
    ASSERT_TRUE(fresh) << fresh.error().message();
    auto restarted = NewHelloTokens(fresh->get());
    for (uint8_t t : {1, 2}) {
      EXPECT_EQ(restarted->Known(raw(t)), tokens_->Known(raw(t))) << "token " << int(t);
    }
    EXPECT_EQ(restarted->Len(), tokens_->Len());
  }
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
