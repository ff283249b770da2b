// Test fixture shared by the key-exchange tests: a configuration store in a
// temporary folder on a file system that fails on demand, the stores (and the
// configuration's gathering of writes) on a fake clock, a handler, and one
// device paired the way the shell pairs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/net.h"
#include "server/internal/config/config.h"
#include "server/internal/config/testing.h"
#include "server/internal/keyexchange/keyexchange.h"
#include "tests/simdevice/simdevice.h"

namespace kavrin::keyexchange::testing {

class KexFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = config::Load(
        {config::WithPath(dir_ / "server.json"), config::WithFileSystem(fs_), config::WithClock(clock_)});
    ASSERT_TRUE(cfg) << cfg.error().message();
    cfg_ = std::move(*cfg);
    challenges_ = *NewChallengeStore(clock_);
    sessions_ = NewSessionStore(clock_);
    handler_ = std::make_unique<Handler>(*cfg_, *sessions_, *challenges_, clock_,
                                         [this](std::span<uint8_t> out) { return random(out); });
    auto dev = simdevice::Pair(*cfg_, handler_->Tokens());
    ASSERT_TRUE(dev) << dev.error().message();
    device_ = std::move(*dev);
  }

  // The handler's random source; `randomFails` makes it fail.
  base::Result<void> random(std::span<uint8_t> out) {
    if (randomFails_) return base::Fail("entropy source unavailable");
    return RandomBytes(out);
  }

  base::Result<base::Bytes> send(base::ByteView packet, const base::NetAddr& from) {
    return handler_->HandleRequest(packet, from);
  }
  base::Result<base::Bytes> send(base::ByteView packet) { return send(packet, from_); }

  // A fresh challenge for the device, from a HELLO.
  base::Bytes challenge(std::string_view deviceID) {
    auto reply = send(simdevice::MakeHello(deviceID));
    EXPECT_TRUE(reply);
    auto ch = simdevice::ParseChallengeReply(*reply);
    EXPECT_TRUE(ch) << ch.error().message();
    return ch ? *ch : base::Bytes(32);
  }

  // The device's hello_tokens as a restart would find them.
  std::vector<std::string> storedTokens(std::string_view deviceID) {
    auto fresh = config::testing::LoadCopy(dir_.path());
    EXPECT_TRUE(fresh) << fresh.error().message();
    if (!fresh) return {};
    auto d = (*fresh)->GetDevice(deviceID);
    return d ? d->HelloTokens : std::vector<std::string>{};
  }

  config::testing::TempDir dir_;
  config::testing::FaultyFileSystem fs_;
  base::FakeClock clock_;
  std::unique_ptr<config::Manager> cfg_;
  std::unique_ptr<ChallengeStore> challenges_;
  std::unique_ptr<SessionStore> sessions_;
  std::unique_ptr<Handler> handler_;
  simdevice::Identity device_;
  bool randomFails_ = false;
  base::NetAddr from_ = *base::NetAddr::Parse("192.0.2.7:50000");
};

}  // namespace kavrin::keyexchange::testing
