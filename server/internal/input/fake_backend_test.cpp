/*
 * Checks the recording fake through the Backend interface: the text of the recorded lines, a
 * failure switched on and off, and which capabilities a dynamic_cast finds on each of the two
 * classes.
 */
#include "server/internal/input/fake_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavrin::input {
namespace {

using ::testing::ElementsAre;

TEST(FakeBackendTest, RecordsCallsAndFailsOnRequest) {
  FakeFullBackend b;
  Backend& contract = b;
  b.FailOn("KeyPress", base::Error("no keyboard"));
  EXPECT_TRUE(contract.MoveMouse(-3, 4));
  auto r = contract.KeyPress(30, true);
  // The failed press is still expected in the list below, since recording comes before the failure
  // lookup.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no keyboard");
  b.Succeed("KeyPress");
  EXPECT_TRUE(contract.KeyPress(30, false));
  EXPECT_TRUE(contract.TypeText("h\xC3\xA9"));
  EXPECT_TRUE(contract.Scroll(-3, ScrollSteps));
  EXPECT_TRUE(contract.PenInput(0x11, 1, 2, 3, -4, 5, 6));
  // A cross-cast between sibling bases; the reference form throws std::bad_cast if the object
  // lacks the capability.
  EXPECT_TRUE(dynamic_cast<RawMover&>(contract).MoveMouseRaw(7, -8));
  EXPECT_THAT(b.Calls(), ElementsAre("MoveMouse(-3, 4)", "KeyPress(30, true)", "KeyPress(30, false)",
                                     "TypeText(\"h\xC3\xA9\")", "Scroll(-3, 1)",
                                     "PenInput(0x11, 1, 2, 3, -4, 5, 6)", "MoveMouseRaw(7, -8)"));
  // The plain fake offers no capability.
  FakeBackend plain;
  Backend& bare = plain;
  EXPECT_EQ(dynamic_cast<ShortcutRunner*>(&bare), nullptr);
  EXPECT_EQ(dynamic_cast<GamepadReporter*>(&bare), nullptr);
}

}  // namespace
}  // namespace kavrin::input
