/*
 * Turns each injected operation into one line of text and keeps the lines in order for tests to
 * read back. The operation methods share one path: they format their arguments, then hand the
 * operation name and the line to record, which appends the line and looks up a failure under that
 * name. One mutex guards both the list and the failure table. The capability queries bypass this
 * path: they read atomics and leave no line behind.
 */
#include "server/internal/input/fake_backend.h"

#include <fmt/format.h>

namespace kavrin::input {

namespace {
const char* yesNo(bool b) { return b ? "true" : "false"; }
}  // namespace

// Returns a copy made under the lock, so a test can inspect it while another thread is still
// recording.
std::vector<std::string> FakeBackend::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeBackend::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// The name is not checked: one that matches no operation is stored without effect. A second FailOn
// for the same op replaces the earlier error.
void FakeBackend::FailOn(const std::string& op, base::Error err) {
  std::lock_guard lock(mu_);
  fail_.insert_or_assign(op, std::move(err));
}

void FakeBackend::Succeed(const std::string& op) {
  std::lock_guard lock(mu_);
  fail_.erase(op);
}

base::Result<void> FakeBackend::record(const std::string& op, std::string call) {
  std::lock_guard lock(mu_);
  // Appended before the failure lookup, so a call that is made to fail still shows in Calls.
  calls_.push_back(std::move(call));
  // The entry stays in the table, so the same error comes back on each call until Succeed erases
  // it.
  if (auto it = fail_.find(op); it != fail_.end()) return base::Fail(it->second);
  return base::Ok();
}

base::Result<void> FakeBackend::Close() { return record("Close", "Close()"); }

base::Result<void> FakeBackend::DoubleClick(uint8_t button) {
  return record("DoubleClick", fmt::format("DoubleClick({})", button));
}

base::Result<void> FakeBackend::GamepadAxis(uint8_t axis, int16_t value) {
  return record("GamepadAxis", fmt::format("GamepadAxis({}, {})", axis, value));
}

base::Result<void> FakeBackend::GamepadButton(uint8_t button, bool pressed) {
  return record("GamepadButton", fmt::format("GamepadButton({}, {})", button, yesNo(pressed)));
}

base::Result<void> FakeBackend::HScroll(int16_t dx, ScrollStyle style) {
  // The style is recorded as its number, so ScrollSteps appears as 1.
  return record("HScroll", fmt::format("HScroll({}, {})", dx, static_cast<int>(style)));
}

base::Result<void> FakeBackend::KeyPress(uint16_t code, bool pressed) {
  return record("KeyPress", fmt::format("KeyPress({}, {})", code, yesNo(pressed)));
}

base::Result<void> FakeBackend::MouseButton(uint8_t button, bool pressed) {
  return record("MouseButton", fmt::format("MouseButton({}, {})", button, yesNo(pressed)));
}

base::Result<void> FakeBackend::MouseMoveAbsolute(uint16_t x, uint16_t y) {
  return record("MouseMoveAbsolute", fmt::format("MouseMoveAbsolute({}, {})", x, y));
}

base::Result<void> FakeBackend::MoveMouse(int16_t dx, int16_t dy) {
  return record("MoveMouse", fmt::format("MoveMouse({}, {})", dx, dy));
}

base::Result<void> FakeBackend::PenInput(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure,
                                         int16_t tiltX, int16_t tiltY, uint16_t rotation) {
  return record("PenInput", fmt::format("PenInput(0x{:02X}, {}, {}, {}, {}, {}, {})", flags, x, y, pressure,
                                        tiltX, tiltY, rotation));
}

base::Result<void> FakeBackend::Scroll(int16_t dy, ScrollStyle style) {
  return record("Scroll", fmt::format("Scroll({}, {})", dy, static_cast<int>(style)));
}

base::Result<void> FakeBackend::TypeText(std::string_view text) {
  return record("TypeText", fmt::format("TypeText(\"{}\")", text));
}

input::GamepadSupport FakeFullBackend::GamepadSupport() { return gamepad.load(); }

input::PenSupport FakeFullBackend::PenSupport() { return pen.load(); }

base::Result<void> FakeFullBackend::InstallGamepad() {
  auto r = record("InstallGamepad", "InstallGamepad()");
  // A failure set with FailOn leaves the reported support as it was; after a success
  // GamepadSupport answers GamepadReady.
  if (r) gamepad = GamepadReady;
  return r;
}

base::Result<void> FakeFullBackend::Shortcut(std::span<const ShortcutStep> steps) {
  std::string call = "Shortcut(";
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) call += ' ';
    call += fmt::format("{}:{}", steps[i].Kind, steps[i].Code);
  }
  call += ')';
  return record("Shortcut", std::move(call));
}

bool FakeFullBackend::PenSpansDesktop() { return spansDesktop.load(); }

base::Result<void> FakeFullBackend::ReleaseHeldKeys() {
  return record("ReleaseHeldKeys", "ReleaseHeldKeys()");
}

base::Result<void> FakeFullBackend::MoveMouseRaw(int16_t dx, int16_t dy) {
  return record("MoveMouseRaw", fmt::format("MoveMouseRaw({}, {})", dx, dy));
}

// The interface returns nothing, so an error set for this name is dropped and only the recorded
// line remains.
void FakeFullBackend::SetDesktopSize(int32_t width, int32_t height) {
  (void)record("SetDesktopSize", fmt::format("SetDesktopSize({}, {})", width, height));
}

}  // namespace kavrin::input
