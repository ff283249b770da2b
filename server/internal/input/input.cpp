/*
 * Holds the logic that does not depend on a particular backend: playing shortcut chords, getting
 * the game controller ready and building or recognising the blocked-input error. A chord enters at
 * PlayShortcut, which either hands it whole to the backend or wraps the backend in a sink and lets
 * RunShortcut step through it. Optional abilities are looked up by dynamic_cast on each call, so
 * nothing about a backend is cached here.
 */
#include "server/internal/input/input.h"

#include <fmt/format.h>

#include <vector>

namespace kavrin::input {

std::string_view String(GamepadSupport s) {
  switch (s) {
    case GamepadNone:
      return "none";
    case GamepadReady:
      return "ready";
    case GamepadNeedsDriver:
      return "needs-driver";
  }
  return "unknown";
}

std::string_view String(PenSupport s) {
  switch (s) {
    case PenNone:
      return "none";
    case PenTablet:
      return "tablet";
    case PenPointer:
      return "pointer";
  }
  return "unknown";
}

base::Result<void> RunShortcut(ShortcutSink& sink, std::span<const ShortcutStep> steps) {
  std::vector<uint16_t> held;
  held.reserve(steps.size());
  base::Result<void> result;
  // Testing result in the condition ends the chord at the first failed step, yet control still
  // reaches the release loop below.
  for (size_t i = 0; i < steps.size() && result; ++i) {
    const ShortcutStep& step = steps[i];
    switch (step.Kind) {
      case ShortcutHoldKey:
        // Recorded before the press so that a key whose press failed is
        // still released.
        held.push_back(step.Code);
        result = sink.HoldKey(step.Code, true);
        break;
      case ShortcutClick:
        result = sink.Click(static_cast<uint8_t>(step.Code & 0xFF));
        break;
      default:
        result = base::Fail(base::Errorf("shortcut step {}: unknown kind 0x{:02X}", i, step.Kind));
        break;
    }
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    auto released = sink.HoldKey(*it, false);
    // Only the first error is kept, and a failed release does not stop the remaining ones, so one
    // stuck key cannot leave the others held.
    if (!released && result) result = std::move(released);
  }
  return result;
}

namespace {

// Plays a chord through the contract's own operations.
class genericSink final : public ShortcutSink {
 public:
  genericSink(Backend& b, base::Clock& clock) : b_(b), clock_(clock) {}

  base::Result<void> Click(uint8_t button) override {
    // Slept before each click, even when no key is held.
    clock_.Sleep(genericClickLead);
    // A failed press returns at once, without sending the release.
    if (auto r = b_.MouseButton(button, true); !r) return r;
    return b_.MouseButton(button, false);
  }

  base::Result<void> HoldKey(uint16_t code, bool down) override { return b_.KeyPress(code, down); }

 private:
  Backend& b_;
  base::Clock& clock_;
};

// Puts the program name in a link of its own just above the sentinel, so
// that it survives wrapping and can be read back without parsing text.
const base::Sentinel errBlocked{"injected input is being discarded by the window with focus"};

}  // namespace

base::Result<void> PlayShortcut(Backend& b, std::span<const ShortcutStep> steps, base::Clock& clock) {
  // The runner does its own timing: clock is used only on the generic path.
  if (auto* runner = dynamic_cast<ShortcutRunner*>(&b)) return runner->Shortcut(steps);
  genericSink sink(b, clock);
  return RunShortcut(sink, steps);
}

base::Result<void> InstallGamepad(Backend* b) {
  input::GamepadSupport support = GamepadNone;
  if (b != nullptr) {
    auto* reporter = dynamic_cast<GamepadReporter*>(b);
    support = reporter != nullptr ? reporter->GamepadSupport() : GamepadReady;
  }
  if (support == GamepadReady) return base::Ok();
  // On a null b the cast yields null, so that case falls through to ErrGamepadNotInstallable.
  if (auto* installer = dynamic_cast<GamepadInstaller*>(b)) return installer->InstallGamepad();
  return base::Fail(ErrGamepadNotInstallable);
}

std::string BlockedError::Text() const {
  if (Program.empty()) return errBlocked.text;
  return fmt::format("{} ({}, which runs with administrator rights)", errBlocked.text, Program);
}

base::Error BlockedError::ToError() const {
  // Builds three links: the readable text, then the bare program name, then the sentinel.
  // AsBlockedError relies on this order.
  return base::Error::WithCause(Text(), base::Error::WithCause(Program, base::Error(errBlocked)));
}

std::optional<BlockedError> AsBlockedError(const base::Error& err) {
  // Looks one link ahead: when the cause of e is the sentinel itself, the message of e is the
  // program name. Comparing the sentinel's address means that an error with the same wording does
  // not match.
  for (std::optional<base::Error> e = err; e; e = e->cause()) {
    auto cause = e->cause();
    if (cause && cause->sentinel() == &errBlocked) return BlockedError{e->message()};
  }
  return std::nullopt;
}

}  // namespace kavrin::input
