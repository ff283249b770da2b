// A recording Backend for tests of the code that drives input: every call is
// kept as one line of text ("KeyPress(29, true)"), and any operation can be
// made to fail. FakeBackend offers the contract only; FakeFullBackend adds
// every optional capability with settable answers. Safe for concurrent use.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/internal/input/input.h"

namespace kavrin::input {

class FakeBackend : public Backend {
 public:
  // The calls so far, in order, e.g. "MouseButton(1, true)", "TypeText(\"hé\")" (text unescaped),
  // "Scroll(-3, 1)".
  std::vector<std::string> Calls() const;
  void ClearCalls();
  // Makes every later call of `op` (an operation name such as "KeyPress")
  // return `err`, until Succeed(op). The call is still recorded.
  void FailOn(const std::string& op, base::Error err);
  void Succeed(const std::string& op);

  base::Result<void> Close() override;
  base::Result<void> DoubleClick(uint8_t button) override;
  base::Result<void> GamepadAxis(uint8_t axis, int16_t value) override;
  base::Result<void> GamepadButton(uint8_t button, bool pressed) override;
  base::Result<void> HScroll(int16_t dx, ScrollStyle style) override;
  base::Result<void> KeyPress(uint16_t code, bool pressed) override;
  base::Result<void> MouseButton(uint8_t button, bool pressed) override;
  base::Result<void> MouseMoveAbsolute(uint16_t x, uint16_t y) override;
  base::Result<void> MoveMouse(int16_t dx, int16_t dy) override;
  base::Result<void> PenInput(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tiltX,
                              int16_t tiltY, uint16_t rotation) override;
  base::Result<void> Scroll(int16_t dy, ScrollStyle style) override;
  base::Result<void> TypeText(std::string_view text) override;

 protected:
  // Records `call` and returns the error set for `op`, if any.
  base::Result<void> record(const std::string& op, std::string call);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;           // guarded by mu_
  std::map<std::string, base::Error> fail_;  // guarded by mu_
};

class FakeFullBackend : public FakeBackend,
                        public GamepadReporter,
                        public PenReporter,
                        public GamepadInstaller,
                        public ShortcutRunner,
                        public DesktopSpanPen,
                        public HeldKeyReleaser,
                        public RawMover,
                        public DesktopSizer {
 public:
  // Answers of the reports; set before use.
  std::atomic<input::GamepadSupport> gamepad{GamepadReady};
  std::atomic<input::PenSupport> pen{PenTablet};
  std::atomic<bool> spansDesktop{true};

  input::GamepadSupport GamepadSupport() override;
  input::PenSupport PenSupport() override;
  // Recorded as "InstallGamepad()"; on success the pad becomes ready.
  base::Result<void> InstallGamepad() override;
  // Recorded as "Shortcut(1:29 1:46 2:1)" (kind:code per step).
  base::Result<void> Shortcut(std::span<const ShortcutStep> steps) override;
  bool PenSpansDesktop() override;
  base::Result<void> ReleaseHeldKeys() override;
  base::Result<void> MoveMouseRaw(int16_t dx, int16_t dy) override;
  void SetDesktopSize(int32_t width, int32_t height) override;
};

}  // namespace kavrin::input
