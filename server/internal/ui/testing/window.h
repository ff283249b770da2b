// The "Input Testing" window: its tab bar and the four tabs' models. The
// Mouse model is the window's own; the Keys, Pencil and Gamepad models are
// the hub's, shared by every testing window of the run, and this window never
// owns them once the runner has pointed it at them. Runs on the window's task.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"
#include "server/internal/ui/testing/gamepad_model.h"
#include "server/internal/ui/testing/pencil_model.h"
#include "server/internal/ui/testing/keys.h"
#include "server/internal/ui/testing/mouse.h"
#include "server/internal/ui/kit/theme.h"

namespace kavrin::ui {

// dp: the window's fixed size.
inline constexpr float TestingWindowWidth = 780;
inline constexpr float TestingWindowHeight = 660;

enum TestingTab : int {
  TestingTabMouse = 0,
  TestingTabKeys = 1,
  TestingTabGamepad = 2,
  TestingTabPencil = 3
};
inline constexpr int testingTabCount = 4;
inline constexpr std::array<std::string_view, testingTabCount> testingTabLabels{"Mouse", "Keys", "Gamepad",
                                                                                "Pencil"};

class TestingWindowState {
 public:
  TestingWindowState();
  TestingWindowState(const TestingWindowState&) = delete;
  TestingWindowState& operator=(const TestingWindowState&) = delete;

  void SetTab(TestingTab t) { ActiveTab = t; }
  // This frame's tab clicks, then the active tab's input.
  void Update(const ruvo::layout::Context& gtx);

  TestingTab ActiveTab = TestingTabMouse;
  std::array<ruvo::widget::Clickable, testingTabCount> tabClicks;
  MouseTestState* Mouse = nullptr;
  PencilTestState* Pencil = nullptr;
  KeysTestState* Keys = nullptr;
  GamepadTestState* Gamepad = nullptr;

 private:
  // The models made with the state; the runner points the shared ones
  // elsewhere.
  std::unique_ptr<MouseTestState> mouse_;
  std::unique_ptr<PencilTestState> pencil_;
  std::unique_ptr<KeysTestState> keys_;
  std::unique_ptr<GamepadTestState> gamepad_;
};

std::unique_ptr<TestingWindowState> NewTestingWindowState();

// The first tab for the input modes of the connected devices: gamepad or
// pencil for a single device in that mode, else the Mouse tab.
TestingTab InitialTestingTab(std::span<const uint8_t> connectedModes);

struct TestingWindowStyle {
  const ui::Theme* Theme = nullptr;
  TestingWindowState* State = nullptr;

  ruvo::layout::Dimensions Layout(const ruvo::layout::Context& gtx) const;
  ruvo::layout::Dimensions layoutTabBar(const ruvo::layout::Context& gtx) const;
  ruvo::layout::Dimensions layoutTab(const ruvo::layout::Context& gtx, TestingTab t) const;
  ruvo::layout::Dimensions layoutTabIndicator(const ruvo::layout::Context& gtx) const;
  ruvo::layout::Dimensions layoutTabContent(const ruvo::layout::Context& gtx) const;
};

}  // namespace kavrin::ui
