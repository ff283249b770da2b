// PEN, GAMEPAD_AXIS, GAMEPAD_BTN and INSTALL_GAMEPAD from a simulated device
// over DTLS reach the recording backend with the message's values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "server/internal/input/fake_backend.h"
#include "server/internal/server/dispatch_testing.h"

namespace kavrin::server {
namespace {

using namespace std::chrono_literals;
using ::testing::IsSupersetOf;

// The cast keeps the two's-complement bits, so the sign survives the trip: -32768 becomes 0x8000
// and travels as the bytes 00 80.
base::Bytes axis(uint8_t id, int16_t value) {
  return base::ByteWriter().U8(protocol::OpcodeGamepadAxis).U8(id).LE16(static_cast<uint16_t>(value)).take();
}

base::Bytes button(uint8_t id, uint8_t state) {
  return base::ByteWriter().U8(protocol::OpcodeGamepadBtn).U8(id).U8(state).take();
}

// Polls on real time for a bounded while: the messages cross a real socket.
template <typename F>
bool eventually(F pred) {
  // 500 tries with 10 ms between them give a failing condition about five seconds; one that holds
  // returns at once.
  for (int i = 0; i < 500; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, so that a change during the final sleep still counts.
  return pred();
}

TEST(PenPadEndToEnd, MessagesReachTheBackendWithTheirValues) {
  auto backend = std::make_shared<input::FakeFullBackend>();
  backend->gamepad = input::GamepadNeedsDriver;
  LoopbackServer loop;
  loop.Start(backend);
  auto c = loop.Connect();
  ASSERT_TRUE(c);

  ASSERT_TRUE(c->Send(penMsg(0x01, 1000, 2000, 0, 0, 0, 0)));
  // Values at the ends of their ranges show up a wrong sign or width: -9000 read as unsigned would
  // be 56536, and 35999 read as a signed 16-bit number would be -29537.
  ASSERT_TRUE(c->Send(penMsg(0x07, 65535, 0, 65535, -9000, 9000, 35999)));
  ASSERT_TRUE(c->Send(axis(1, -32768)));
  ASSERT_TRUE(c->Send(axis(4, 1)));
  ASSERT_TRUE(c->Send(button(2, 1)));
  ASSERT_TRUE(c->Send(button(2, 0)));
  ASSERT_TRUE(c->Send(base::Bytes{protocol::OpcodeInstallGamepad}));

  const std::vector<std::string> want = {
      "PenInput(0x01, 1000, 2000, 0, 0, 0, 0)",
      "PenInput(0x07, 65535, 0, 65535, -9000, 9000, 35999)",
      "GamepadAxis(1, -32768)",
      "GamepadAxis(4, 1)",
      "GamepadButton(2, true)",
      "GamepadButton(2, false)",
      "InstallGamepad()",
  };
  // A superset, so other calls that the backend records do no harm. It says nothing of order,
  // which the filtered list below checks.
  EXPECT_TRUE(eventually([&] { return ::testing::Matches(IsSupersetOf(want))(backend->Calls()); }))
      << ::testing::PrintToString(backend->Calls());
  // In arrival order.
  std::vector<std::string> seen;
  // Repeats are kept: a wanted call recorded twice makes the list longer than `want` and fails the
  // comparison.
  for (const std::string& call : backend->Calls()) {
    if (std::find(want.begin(), want.end(), call) != want.end()) seen.push_back(call);
  }
  EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace kavrin::server
