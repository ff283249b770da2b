#include "server/internal/keyexchange/serve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/config/spendlog.h"
#include "server/internal/keyexchange/kex_testing.h"

namespace kavrin::keyexchange {
namespace {

using namespace std::chrono_literals;

// Datagrams queued by the test; reading past the last one fails, which ends
// the serving loop (after `onDrained`, when set, has run on the reading
// thread). Answers may be written from the loop's workers.
class FakeConn final : public base::PacketConn {
 public:
  void Push(base::ByteView d, const base::NetAddr& from) {
    in_.push_back({base::Bytes(d.begin(), d.end()), from});
  }

  base::Result<size_t> ReadFrom(std::span<uint8_t> buf, base::NetAddr& from) override {
    readBufferSize = buf.size();
    if (in_.empty()) {
      if (onDrained) std::exchange(onDrained, nullptr)();
      return base::Fail(base::ErrClosed);
    }
    auto [d, addr] = std::move(in_.front());
    in_.pop_front();
    size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    from = addr;
    return n;
  }
  base::Result<size_t> WriteTo(base::ByteView data, const base::NetAddr& to) override {
    if (onWrite) onWrite(to);
    std::lock_guard lock(mu_);
    if (failWrites) return base::Fail("write udp: network is unreachable");
    sent.push_back({base::Bytes(data.begin(), data.end()), to});
    return data.size();
  }
  // The answers so far, while the loop runs.
  std::vector<std::pair<base::Bytes, base::NetAddr>> Sent() {
    std::lock_guard lock(mu_);
    return sent;
  }
  void Close() override {}
  base::NetAddr LocalAddr() const override { return {}; }
  void SetReadDeadline(std::optional<base::SteadyTime>) override {}

  // Read directly only while no loop runs.
  std::vector<std::pair<base::Bytes, base::NetAddr>> sent;
  bool failWrites = false;
  size_t readBufferSize = 0;
  std::function<void()> onDrained;
  // Called with each answer's address before it is sent, on the sending thread.
  std::function<void(const base::NetAddr&)> onWrite;

 private:
  std::mutex mu_;
  std::deque<std::pair<base::Bytes, base::NetAddr>> in_;
};

base::NetAddr addr(std::string_view text) { return *base::NetAddr::Parse(text); }

class ServeTest : public testing::KexFixture {
 protected:
  void SetUp() override {
    KexFixture::SetUp();
    priority_ = kexPriority(handler_->Tokens(), handler_->TokenVouchedSources());
    base::log::SetLevel(base::log::Level::kDebug);
  }
  void TearDown() override { base::log::SetLevel(base::log::Level::kInfo); }

  // Feeds the queued datagrams through the serving loop; returns how many answers went out.
  size_t serve() {
    size_t before = conn_.sent.size();
    handleKeyExchange(conn_, *handler_, *perSource_, *ceiling_, priority_);
    return conn_.sent.size() - before;
  }

  // Drains the aggregate ceiling with unknown-device HELLOs from other sources.
  void exhaustCeiling() {
    for (int i = 0; i < 40; i++)
      conn_.Push(simdevice::MakeHello("x"), addr(fmt::format("203.0.113.{}:9", i)));
    serve();
  }

  // Pairs `n` more devices, "phone 0" on; wrap in ASSERT_NO_FATAL_FAILURE.
  void pairPhones(int n, std::vector<simdevice::Identity>& devices) {
    for (int i = 0; i < n; i++) {
      auto d = simdevice::Pair(*cfg_, handler_->Tokens(), fmt::format("phone {}", i));
      ASSERT_TRUE(d) << d.error().message();
      devices.push_back(std::move(*d));
    }
  }

  // Serves a token HELLO of each device, from 192.0.2.<firstHost + i>:4000,
  // while the first spend's flush of the spend log is held: the other spends
  // append meanwhile and share the next flush (at most two in all, whatever
  // the workers' order). Each is answered only once its spend is on disk.
  void spendWhileAWriteIsHeld(const std::vector<simdevice::Identity>& devices, int firstHost) {
    for (size_t i = 0; i < devices.size(); i++) {
      conn_.Push(simdevice::MakeHello(devices[i].deviceID, devices[i].helloTokens.front().view()),
                 addr(fmt::format("192.0.2.{}:4000", firstHost + int(i))));
    }
    fs_.HoldSyncs("server.spends");
    const int syncsBefore = fs_.Syncs();
    conn_.onDrained = [&] {
      auto allSpent = [&] {
        return std::ranges::all_of(devices, [&](const auto& d) {
          return !holds(cfg_->GetDevice(d.deviceID)->HelloTokens, d.helloTokens.front().view());
        });
      };
      while (!allSpent()) std::this_thread::yield();
      EXPECT_TRUE(conn_.Sent().empty()) << "no challenge before its spend is written";
      EXPECT_EQ(fs_.Syncs(), syncsBefore);
      fs_.Release();
    };
    EXPECT_EQ(serve(), devices.size());
    const int syncs = fs_.Syncs() - syncsBefore;
    EXPECT_GE(syncs, 1);
    EXPECT_LE(syncs, 2) << "the held flush and one shared by every spend after it";
    for (const auto& [reply, to] : conn_.sent)
      EXPECT_TRUE(simdevice::ParseChallengeReply(reply)) << to.String();
  }

  // Whether the list holds this token's text.
  static bool holds(const std::vector<std::string>& texts, base::ByteView token) {
    return std::ranges::find(texts, base::Base64URLEncode(token)) != texts.end();
  }

  // The session answer opens with the device's AUTH and carries the tokens
  // the file holds for the device.
  void expectSessionStored(const simdevice::AuthRequest& auth, base::ByteView reply,
                           const simdevice::Identity& device) {
    auto session = simdevice::OpenSessionReply(auth, reply, device.serverPublicKey);
    ASSERT_TRUE(session) << session.error().message();
    std::vector<std::string> sealed;
    for (const auto& t : session->helloTokens) sealed.push_back(base::Base64URLEncode(t.view()));
    EXPECT_EQ(storedTokens(device.deviceID), sealed);
  }

  // The same for each device, whose AUTH came from 192.0.2.<firstHost + i>:4000.
  void expectSessionsStored(const std::vector<simdevice::Identity>& devices,
                            const std::vector<simdevice::AuthRequest>& auths, int firstHost) {
    for (size_t i = 0; i < devices.size(); i++) {
      SCOPED_TRACE(i);
      auto it = std::ranges::find(conn_.sent, addr(fmt::format("192.0.2.{}:4000", firstHost + int(i))),
                                  &std::pair<base::Bytes, base::NetAddr>::second);
      ASSERT_NE(it, conn_.sent.end());
      expectSessionStored(auths[i], it->first, devices[i]);
    }
  }

  FakeConn conn_;
  std::unique_ptr<RateLimiter> perSource_ =
      NewRateLimiter(kexSourceBurst, kexSourceRate, kexSourceStaleAfter, clock_);
  std::unique_ptr<AggregateLimiter> ceiling_ = NewAggregateLimiter(kexCeilingBurst, kexCeilingBurst, clock_);
  PriorityTest priority_;
};

TEST_F(ServeTest, AnswersToTheSender) {
  conn_.Push(simdevice::MakeHello(device_.deviceID), from_);
  conn_.Push(simdevice::MakeHello("stranger"), addr("[2001:db8::5]:7"));
  ASSERT_EQ(serve(), 2u);
  EXPECT_EQ(conn_.sent[0].first.size(), 35u);
  EXPECT_EQ(conn_.sent[0].second, from_);
  EXPECT_EQ(conn_.sent[1].first, (base::Bytes{0xFE, 0x02, 0x01}));
  EXPECT_EQ(conn_.sent[1].second, addr("[2001:db8::5]:7"));
  EXPECT_EQ(conn_.readBufferSize, 1024u);
}

TEST_F(ServeTest, EleventhDatagramFromOneAddressIsDropped) {
  base::log::Capture logs;
  for (int i = 0; i < 11; i++)
    conn_.Push(simdevice::MakeHello("x"), addr(fmt::format("192.0.2.1:{}", 1000 + i)));
  EXPECT_EQ(serve(), 10u) << "the port does not matter";
  auto rec = logs.Find("key exchange rate limited");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, base::log::Level::kDebug);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "addr"), "192.0.2.1:1010");
  clock_.Advance(200ms);
  conn_.Push(simdevice::MakeHello("x"), from_);
  conn_.Push(simdevice::MakeHello("x"), addr("192.0.2.1:1"));
  conn_.Push(simdevice::MakeHello("x"), addr("192.0.2.1:1"));
  EXPECT_EQ(serve(), 2u) << "another source, and one more every 200 ms";
}

TEST_F(ServeTest, AggregateCeilingAppliesOutsideThePriorityLane) {
  base::log::Capture logs;
  exhaustCeiling();
  EXPECT_EQ(conn_.sent.size(), 32u);
  ASSERT_TRUE(logs.Has(base::log::Level::kDebug, "key exchange over aggregate ceiling"));
  // A HELLO carrying a live token passes the exhausted ceiling.
  conn_.Push(simdevice::MakeHello(device_.deviceID, device_.helloTokens.front().view()), from_);
  EXPECT_EQ(serve(), 1u);
  // The same token, now spent, is no priority datagram.
  conn_.Push(simdevice::MakeHello(device_.deviceID, device_.helloTokens.front().view()), from_);
  EXPECT_EQ(serve(), 0u);
}

TEST_F(ServeTest, VouchedAuthTakesThePriorityLaneFor30Seconds) {
  // The device spends its token from from_; its address is vouched.
  conn_.Push(simdevice::MakeHello(device_.deviceID, device_.helloTokens.front().view()), from_);
  ASSERT_EQ(serve(), 1u);

  clock_.Advance(29s);
  conn_.Push(simdevice::MakeHello(device_.deviceID), from_);
  ASSERT_EQ(serve(), 1u);
  auto ch = simdevice::ParseChallengeReply(conn_.sent.back().first);
  ASSERT_TRUE(ch);
  exhaustCeiling();
  conn_.Push(simdevice::MakeAuth(device_, *ch)->datagram, from_);
  conn_.Push(simdevice::MakeHello(device_.deviceID), from_);  // not a priority datagram
  ASSERT_EQ(serve(), 1u);
  EXPECT_EQ(conn_.sent.back().first.size(), AuthResponseSize);

  clock_.Advance(2s);  // 31 s after the spending
  conn_.Push(simdevice::MakeHello(device_.deviceID), from_);
  ASSERT_EQ(serve(), 1u);
  ch = simdevice::ParseChallengeReply(conn_.sent.back().first);
  ASSERT_TRUE(ch);
  exhaustCeiling();
  conn_.Push(simdevice::MakeAuth(device_, *ch)->datagram, from_);
  EXPECT_EQ(serve(), 0u);
}

// The session answer once the new tokens are on disk, without holding up the
// datagrams behind it: a HELLO after it is answered while its write waits.
TEST_F(ServeTest, AuthIsAnsweredAfterItsWriteWithoutHoldingUpTheNextDatagrams) {
  base::Bytes ch = challenge(device_.deviceID);
  auto auth = simdevice::MakeAuth(device_, ch);
  ASSERT_TRUE(auth);
  const base::NetAddr other = addr("192.0.2.9:4000");
  conn_.Push(auth->datagram, from_);
  conn_.Push(simdevice::MakeHello("stranger"), other);
  fs_.HoldSyncs("server.spends");
  const int syncsBefore = fs_.Syncs();
  conn_.onDrained = [&] {
    auto sent = conn_.Sent();
    EXPECT_EQ(sent.size(), 1u) << "only the HELLO answered while the AUTH's write waits";
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].second, other);
      EXPECT_EQ(sent[0].first, (base::Bytes{0xFE, 0x02, 0x01}));
    }
    EXPECT_EQ(fs_.Syncs(), syncsBefore) << "the new tokens are not flushed yet";
    fs_.Release();
  };
  ASSERT_EQ(serve(), 2u);
  const auto& [reply, to] = conn_.sent.back();
  EXPECT_EQ(to, from_);
  expectSessionStored(*auth, reply, device_);
}

// AUTHs of several devices arriving during one write share the next one, and
// each is answered with the tokens the file holds for its device.
TEST_F(ServeTest, ConcurrentAuthsShareDurableWrites) {
  constexpr int kDevices = 4;
  std::vector<simdevice::Identity> devices;
  ASSERT_NO_FATAL_FAILURE(pairPhones(kDevices, devices));
  std::vector<simdevice::AuthRequest> auths;
  for (int i = 0; i < kDevices; i++) {
    auto a = simdevice::MakeAuth(devices[i], challenge(devices[i].deviceID));
    ASSERT_TRUE(a);
    auths.push_back(std::move(*a));
    conn_.Push(auths.back().datagram, addr(fmt::format("192.0.2.{}:4000", 20 + i)));
  }
  std::vector<std::vector<std::string>> before;
  for (const auto& d : devices) before.push_back(cfg_->GetDevice(d.deviceID)->HelloTokens);
  fs_.HoldSyncs("server.spends");
  const int syncsBefore = fs_.Syncs();
  conn_.onDrained = [&] {
    // Every AUTH has changed the record (and so joined a write) before the
    // held write goes on.
    auto allChanged = [&] {
      for (int i = 0; i < kDevices; i++) {
        if (cfg_->GetDevice(devices[i].deviceID)->HelloTokens == before[i]) return false;
      }
      return true;
    };
    while (!allChanged()) std::this_thread::yield();
    fs_.Release();
  };
  ASSERT_EQ(serve(), size_t(kDevices));
  EXPECT_LE(fs_.Syncs() - syncsBefore, 2) << "one write held, one shared by the rest";
  expectSessionsStored(devices, auths, 20);
}

// A HELLO spending a token is answered once the spent token is on disk,
// without holding up the datagrams behind it: a stranger's HELLO is answered
// while the write waits. The token is spent in memory at once: a replay from
// elsewhere meanwhile gets a plain challenge, no vouch and no priority.
TEST_F(ServeTest, TokenHelloIsAnsweredOnceItsSpendIsStored) {
  const base::NetAddr stranger = addr("192.0.2.9:4000");
  const base::NetAddr replayAddr = addr("198.51.100.4:6000");
  const base::ByteView token = device_.helloTokens.front().view();
  const std::string tokenText = base::Base64URLEncode(token);
  ASSERT_EQ(storedTokens(device_.deviceID), std::vector<std::string>{tokenText});

  fs_.HoldSyncs("server.spends");
  const int syncsBefore = fs_.Syncs();
  conn_.Push(simdevice::MakeHello(device_.deviceID, token), from_);
  conn_.Push(simdevice::MakeHello("stranger"), stranger);
  conn_.onDrained = [&] {
    // The worker has spent the token in memory and the record once the
    // record lacks it; its write is held.
    while (holds(cfg_->GetDevice(device_.deviceID)->HelloTokens, token)) std::this_thread::yield();
    auto sent = conn_.Sent();
    EXPECT_EQ(sent.size(), 1u) << "only the stranger answered while the spend's write waits";
    if (!sent.empty()) {
      EXPECT_EQ(sent[0].second, stranger);
    }
    EXPECT_EQ(fs_.Syncs(), syncsBefore) << "the spend is not flushed yet";
    EXPECT_FALSE(handler_->Tokens().Known(token)) << "spent in memory at once";
    fs_.Release();
  };
  ASSERT_EQ(serve(), 2u);
  const auto& [reply, to] = conn_.sent.back();
  EXPECT_EQ(to, from_);
  EXPECT_TRUE(simdevice::ParseChallengeReply(reply));
  const std::vector<std::string> stored = storedTokens(device_.deviceID);
  EXPECT_FALSE(holds(stored, token));
  EXPECT_EQ(stored.size(), HelloTokenBatch) << "the device's next tokens, stored ahead";
  EXPECT_EQ(handler_->Tokens().Len(), 0u) << "none of them live before its AUTH";
  EXPECT_TRUE(handler_->TokenVouchedSources().Vouched(from_));

  conn_.Push(simdevice::MakeHello(device_.deviceID, token), replayAddr);
  ASSERT_EQ(serve(), 1u);
  EXPECT_TRUE(simdevice::ParseChallengeReply(conn_.sent.back().first));
  EXPECT_FALSE(handler_->TokenVouchedSources().Vouched(replayAddr)) << "the replay spent nothing";
  EXPECT_FALSE(priority_(simdevice::MakeHello(device_.deviceID, token), replayAddr));
}

// The order as the disk and the network see it: the challenge goes out only
// once the spend log's name (new with this first spend) and then a record
// that leaves the spent token out are flushed.
TEST_F(ServeTest, TokenSpendIsDurableBeforeItsChallengeIsSent) {
  const std::string tokenText = base::Base64URLEncode(device_.helloTokens.front().view());
  std::mutex mu;
  std::vector<std::string> events;
  fs_.onDone = [&](std::string_view op, const std::string&) {
    std::lock_guard lock(mu);
    events.emplace_back(op);
  };
  fs_.onSynced = [&](const std::string& path) {
    if (!path.ends_with("server.spends")) return;
    const config::SpendLog log = config::decodeSpendLog(config::testing::readFile(path));
    std::string e = "sync record";
    if (!log.Records.empty())
      e += holds(log.Records.back().After, device_.helloTokens.front().view()) ? " with" : " without";
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  conn_.onWrite = [&](const base::NetAddr& to) {
    std::lock_guard lock(mu);
    events.push_back("answer " + to.String());
  };
  conn_.Push(simdevice::MakeHello(device_.deviceID, device_.helloTokens.front().view()), from_);
  ASSERT_EQ(serve(), 1u);
  fs_.onDone = nullptr;
  fs_.onSynced = nullptr;
  EXPECT_EQ(events, (std::vector<std::string>{"syncdir", "sync record without", "answer " + from_.String()}));
  EXPECT_TRUE(simdevice::ParseChallengeReply(conn_.sent.back().first));
}

// A token HELLO whose spend could not be written gets no answer, and its
// token vouches for nobody; the same HELLO sent again finds the token spent
// and gets a plain challenge.
TEST_F(ServeTest, TokenHelloWhoseSpendIsNotStoredGetsNoAnswer) {
  base::log::Capture logs;
  const base::ByteView token = device_.helloTokens.front().view();
  // Neither the spend log nor the whole file can be written.
  fs_.FailOn("write", "");
  conn_.Push(simdevice::MakeHello(device_.deviceID, token), from_);
  EXPECT_EQ(serve(), 0u);
  fs_.Heal();
  auto rec = logs.Find("key exchange error");
  ASSERT_TRUE(rec);
  const std::string error = base::log::Capture::AttrOf(*rec, "error").value_or("");
  EXPECT_TRUE(error.starts_with("store spent hello token: write temp config: write ")) << error;
  EXPECT_FALSE(handler_->TokenVouchedSources().Vouched(from_));
  EXPECT_FALSE(handler_->Tokens().Known(token));

  conn_.Push(simdevice::MakeHello(device_.deviceID, token), from_);
  ASSERT_EQ(serve(), 1u);
  EXPECT_TRUE(simdevice::ParseChallengeReply(conn_.sent.back().first));
  EXPECT_FALSE(handler_->TokenVouchedSources().Vouched(from_));
}

// A connect waits on one durable write: the token HELLO's spend also stores
// the tokens its AUTH hands out, so the AUTH is answered without a write of
// its own, and its answer finds the sealed tokens on disk.
TEST_F(ServeTest, AuthAfterATokenHelloIsAnsweredWithoutAWriteOfItsOwn) {
  conn_.Push(simdevice::MakeHello(device_.deviceID, device_.helloTokens.front().view()), from_);
  const int syncsBefore = fs_.Syncs();
  ASSERT_EQ(serve(), 1u);
  EXPECT_EQ(fs_.Syncs() - syncsBefore, 1) << "the spend's write";
  auto ch = simdevice::ParseChallengeReply(conn_.sent.back().first);
  ASSERT_TRUE(ch);
  auto auth = simdevice::MakeAuth(device_, *ch);
  ASSERT_TRUE(auth);
  std::vector<std::string> onDiskAtAnswer;
  conn_.onWrite = [&](const base::NetAddr&) { onDiskAtAnswer = storedTokens(device_.deviceID); };
  conn_.Push(auth->datagram, from_);
  ASSERT_EQ(serve(), 1u);
  conn_.onWrite = nullptr;
  EXPECT_EQ(fs_.Syncs() - syncsBefore, 1) << "no write for the AUTH";
  auto session = simdevice::OpenSessionReply(*auth, conn_.sent.back().first, device_.serverPublicKey);
  ASSERT_TRUE(session) << session.error().message();
  std::vector<std::string> sealed;
  for (const auto& t : session->helloTokens) sealed.push_back(base::Base64URLEncode(t.view()));
  EXPECT_EQ(onDiskAtAnswer, sealed) << "durable before the answer";
  for (const auto& t : session->helloTokens) EXPECT_TRUE(handler_->Tokens().Known(t.view()));
}

// Token HELLOs of several devices arriving during one write share the next
// one, and each answer finds its spent token gone from the file.
TEST_F(ServeTest, ConcurrentTokenHellosShareDurableWrites) {
  constexpr int kDevices = 4;
  std::vector<simdevice::Identity> devices;
  ASSERT_NO_FATAL_FAILURE(pairPhones(kDevices, devices));
  ASSERT_NO_FATAL_FAILURE(spendWhileAWriteIsHeld(devices, 50));
  for (int i = 0; i < kDevices; i++) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(holds(storedTokens(devices[i].deviceID), devices[i].helloTokens.front().view()));
    EXPECT_TRUE(handler_->TokenVouchedSources().Vouched(addr(fmt::format("192.0.2.{}:4000", 50 + i))));
  }
}

// Devices that spent a token and then send their AUTHs need no further
// write: their spends' shared write stored the tokens the AUTHs hand out.
TEST_F(ServeTest, AuthsAfterTokenHellosNeedNoWrite) {
  constexpr int kDevices = 4;
  std::vector<simdevice::Identity> devices;
  ASSERT_NO_FATAL_FAILURE(pairPhones(kDevices, devices));
  ASSERT_NO_FATAL_FAILURE(spendWhileAWriteIsHeld(devices, 60));
  std::vector<simdevice::AuthRequest> auths;
  for (int i = 0; i < kDevices; i++) {
    auto it = std::ranges::find(conn_.sent, addr(fmt::format("192.0.2.{}:4000", 60 + i)),
                                &std::pair<base::Bytes, base::NetAddr>::second);
    ASSERT_NE(it, conn_.sent.end());
    auto ch = simdevice::ParseChallengeReply(it->first);
    ASSERT_TRUE(ch);
    auto a = simdevice::MakeAuth(devices[i], *ch);
    ASSERT_TRUE(a);
    auths.push_back(std::move(*a));
  }
  conn_.sent.clear();
  for (int i = 0; i < kDevices; i++)
    conn_.Push(auths[i].datagram, addr(fmt::format("192.0.2.{}:4000", 40 + i)));
  const int syncsBefore = fs_.Syncs();
  ASSERT_EQ(serve(), size_t(kDevices));
  EXPECT_EQ(fs_.Syncs() - syncsBefore, 0);
  expectSessionsStored(devices, auths, 40);
}

TEST_F(ServeTest, PriorityDatagramsStillMeetThePerAddressLimit) {
  for (int i = 0; i < 10; i++) conn_.Push(simdevice::MakeHello("x"), from_);
  conn_.Push(simdevice::MakeHello(device_.deviceID, device_.helloTokens.front().view()), from_);
  EXPECT_EQ(serve(), 10u);
  EXPECT_TRUE(handler_->Tokens().Known(device_.helloTokens.front().view())) << "dropped before handling";
}

TEST_F(ServeTest, LongDatagramIsHandledAsIts1024FirstBytes) {
  base::log::Capture logs;
  base::Bytes big(2000, 0);
  big[0] = 0xFE;
  big[1] = 0x02;
  conn_.Push(big, from_);
  EXPECT_EQ(serve(), 0u);
  auto rec = logs.Find("key exchange error");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, base::log::Level::kWarn);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "error"),
            "unexpected payload length: 1021 bytes after device_id");
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "addr"), "192.0.2.7:50000");
}

TEST_F(ServeTest, WriteErrorIsLoggedAndTheLoopGoesOn) {
  base::log::Capture logs;
  conn_.failWrites = true;
  conn_.Push(simdevice::MakeHello("x"), from_);
  serve();
  auto rec = logs.Find("key exchange write error");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "error"), "write udp: network is unreachable");
  conn_.failWrites = false;
  conn_.Push(simdevice::MakeHello("x"), from_);
  EXPECT_EQ(serve(), 1u);
}

// A phone that hears nothing sends its AUTH again. The copy that comes while
// the original waits on its write gets no answer of its own (a refusal for
// the challenge the original redeemed would overtake the session reply); a
// copy after the answer is a replay and is refused.
TEST_F(ServeTest, AuthSentAgainWhileBeingAnsweredGetsOnlyTheSessionReply) {
  base::log::Capture logs;
  auto auth = simdevice::MakeAuth(device_, challenge(device_.deviceID));
  ASSERT_TRUE(auth);
  const std::vector<std::string> before = cfg_->GetDevice(device_.deviceID)->HelloTokens;
  conn_.Push(auth->datagram, from_);
  conn_.Push(auth->datagram, from_);
  fs_.HoldSyncs("server.spends");
  conn_.onDrained = [&] {
    // The original has redeemed its challenge and waits on the held write.
    while (cfg_->GetDevice(device_.deviceID)->HelloTokens == before) std::this_thread::yield();
    EXPECT_TRUE(conn_.Sent().empty());
    fs_.Release();
  };
  ASSERT_EQ(serve(), 1u);
  EXPECT_EQ(conn_.sent[0].second, from_);
  auto session = simdevice::OpenSessionReply(*auth, conn_.sent[0].first, device_.serverPublicKey);
  ASSERT_TRUE(session) << session.error().message();
  auto rec = logs.Find("key exchange request sent again while being answered");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, base::log::Level::kDebug);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "addr"), from_.String());

  conn_.Push(auth->datagram, from_);
  ASSERT_EQ(serve(), 1u);
  EXPECT_EQ(conn_.sent.back().first, (base::Bytes{0xFE, 0x02, StatusBadChallenge}));
}

TEST_F(ServeTest, PriorityTest) {
  base::Bytes token(device_.helloTokens.front().view().begin(), device_.helloTokens.front().view().end());
  handler_->TokenVouchedSources().Add(from_);
  const std::string& id = device_.deviceID;
  struct Case {
    const char* name;
    base::Bytes packet;
    base::NetAddr from;
    bool want;
  };
  std::vector<Case> cases = {
      {"two bytes", {0xFE, 0x02}, from_, false},
      {"hello with a live token", simdevice::MakeHello(id, token), from_, true},
      {"live token, bytes 0 and 1 not examined",
       [&] {
         auto p = simdevice::MakeHello(id, token);
         p[0] = p[1] = 0;
         return p;
       }(),
       from_, true},
      {"hello with an unknown token", simdevice::MakeHello(id, base::Bytes(32, 3)), from_, false},
      {"plain hello", simdevice::MakeHello(id), from_, false},
      {"auth-sized from a vouched address", simdevice::MakeRequest(2, id, base::Bytes(128)), from_, true},
      {"auth-sized from another address", simdevice::MakeRequest(2, id, base::Bytes(128)),
       addr("192.0.2.8:1"), false},
      {"identity longer than the datagram", {0xFE, 0x02, 0xFF, 0x00}, from_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(priority_(c.packet, c.from), c.want);
  }
  EXPECT_TRUE(handler_->Tokens().Known(token)) << "the test does not spend the token";
}

}  // namespace
}  // namespace kavrin::keyexchange
