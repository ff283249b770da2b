// A device torn down while its connection task is inside dispatch: whatever
// the task pressed is released, nothing it sends afterwards reaches the
// backend, and it leaves no session behind.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "base/log.h"
#include "server/internal/server/dispatch_testing.h"

namespace kavrin::server {
namespace {

// What stays down after a run of backend calls: "KeyPress(30)" and so on.
std::vector<std::string> stillDown(const std::vector<std::string>& calls) {
  static const std::regex call(R"((KeyPress|MouseButton|GamepadButton)\((\d+), (true|false)\))");
  std::map<std::string, bool> down;
  for (const auto& c : calls) {
    std::smatch m;
    if (!std::regex_match(c, m, call)) continue;
    down[fmt::format("{}({})", m[1].str(), m[2].str())] = m[3] == "true";
  }
  std::vector<std::string> out;
  for (const auto& [k, d] : down) {
    if (d) out.push_back(k);
  }
  return out;
}

bool isPress(const std::string& call) { return call.find(", true)") != std::string::npos; }

using TeardownRace = DispatchFixture;

// The floods of KEY, BTN and GAMEPAD_BTN presses and releases that the
// connection task sends, one after the other, while the device is torn down.
const std::vector<base::Bytes>& flood() {
  static const std::vector<base::Bytes> msgs = [] {
    std::vector<base::Bytes> m;
    for (uint16_t k = 0; k < 6; k++) {
      m.push_back(keyMsg(uint16_t(30 + k), 1));
      m.push_back(btnMsg(uint8_t(1 + k % 3), 1));
      m.push_back(padBtnMsg(uint8_t(k), 1));
      if (k % 2 == 1) {
        m.push_back(keyMsg(uint16_t(30 + k), 2));
        m.push_back(btnMsg(uint8_t(1 + k % 3), 0));
      }
    }
    return m;
  }();
  return msgs;
}

struct teardownCase {
  const char* name;
  // Tears the device down from the test's task.
  std::function<void(Server&, const std::string&)> tearDown;
};

class TeardownRaceTable : public DispatchFixture, public ::testing::WithParamInterface<teardownCase> {};

TEST_P(TeardownRaceTable, NoPressAfterTheReleaseAndNoSessionLeft) {
  constexpr int kRounds = 150;
  base::log::Capture quiet;  // every round logs its teardown
  for (int round = 0; round < kRounds; round++) {
    backend->ClearCalls();
    auto bound = ServerTestAccess::Tracker(*server).Bind(kDevice, writer, writer);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread conn([&] {
      for (size_t i = 0; !stop.load(); i++) {
        ServerTestAccess::DispatchAs(*server, writer, kDevice, bound.record, flood()[i % flood().size()]);
        sent++;
      }
    });
    // Let the flood get going, for a varying while, then tear down mid-flight.
    while (sent.load() < 1 + round % 7) std::this_thread::yield();
    GetParam().tearDown(*server, kDevice);
    size_t atTeardown = backend->Calls().size();
    // The task keeps sending for a while after the teardown.
    int after = sent.load();
    while (sent.load() < after + 20) std::this_thread::yield();
    stop = true;
    conn.join();

    auto calls = backend->Calls();
    for (size_t i = atTeardown; i < calls.size(); i++) {
      ASSERT_FALSE(isPress(calls[i])) << "round " << round << ": " << calls[i] << " after the teardown";
    }
    ASSERT_EQ(stillDown(calls), std::vector<std::string>{}) << "round " << round;
    ASSERT_EQ(ServerTestAccess::Session(*server, kDevice), nullptr) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, TeardownRaceTable,
    ::testing::Values(
        teardownCase{"Disconnect", [](Server& s, const std::string& id) { (void)s.Disconnect(id); }},
        teardownCase{"RevokeDevice", [](Server& s, const std::string& id) { s.RevokeDevice(id); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TeardownRace, TheNextConnectionStartsWithoutTheOldSession) {
  auto first = ServerTestAccess::Tracker(*server).Bind(kDevice, writer, writer);
  ServerTestAccess::DispatchAs(*server, writer, kDevice, first.record, keyMsg(30, 1));
  ASSERT_TRUE(server->Disconnect(kDevice));
  // The old connection's task is still reading: its messages go nowhere.
  ServerTestAccess::DispatchAs(*server, writer, kDevice, first.record, keyMsg(31, 1));
  EXPECT_EQ(ServerTestAccess::Session(*server, kDevice), nullptr);

  auto second = ServerTestAccess::Tracker(*server).Bind(kDevice, writer, writer);
  EXPECT_GT(second.record, first.record);
  ServerTestAccess::DispatchAs(*server, writer, kDevice, second.record, keyMsg(32, 1));
  ServerTestAccess::DispatchAs(*server, writer, kDevice, first.record, keyMsg(33, 1));
  auto s = ServerTestAccess::Session(*server, kDevice);
  ASSERT_NE(s, nullptr);
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->heldKeys, std::vector<uint16_t>{32});
  }
  EXPECT_EQ(stillDown(calls()), std::vector<std::string>{"KeyPress(32)"});
}

TEST_F(TeardownRace, ASupersededConnectionKeepsTheSessionUntilTheFinalTeardown) {
  auto& tracker = ServerTestAccess::Tracker(*server);
  auto first = tracker.Bind(kDevice, writer, writer);
  ServerTestAccess::DispatchAs(*server, writer, kDevice, first.record, keyMsg(30, 1));
  auto second = tracker.Bind(kDevice, writer, writer);
  EXPECT_EQ(second.record, first.record);
  // The old task's last message still counts: the session carries over.
  ServerTestAccess::DispatchAs(*server, writer, kDevice, first.record, keyMsg(31, 1));
  EXPECT_EQ(stillDown(calls()), (std::vector<std::string>{"KeyPress(30)", "KeyPress(31)"}));

  ASSERT_TRUE(server->Disconnect(kDevice));
  EXPECT_EQ(stillDown(calls()), std::vector<std::string>{});
  ServerTestAccess::DispatchAs(*server, writer, kDevice, first.record, keyMsg(34, 1));
  EXPECT_EQ(stillDown(calls()), std::vector<std::string>{});
  EXPECT_EQ(ServerTestAccess::Session(*server, kDevice), nullptr);
}

}  // namespace
}  // namespace kavrin::server
