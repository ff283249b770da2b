// Package sendinput: the input backend for Windows, injecting with SendInput.
// Keys go out as virtual keys, text as Unicode key events in one call, and
// mouse events (motion, buttons, wheel) are followed by a check of the
// foreground window: a program running with higher rights discards injected
// mouse input, which is reported as a BlockedError naming it. The vmulti
// digitizer, when installed, carries the pen and the mouse (which then reach
// higher-rights windows too); without it the pen is a synthetic pointer. The
// game controller is a ViGEm bus Xbox 360 pad, installed on request. Offers,
// beyond the contract, ShortcutRunner, RawMover, GamepadReporter,
// GamepadInstaller, PenReporter and DesktopSpanPen. Safe for concurrent use:
// one lock serialises every injection.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "server/internal/input/input.h"

namespace kavrin::input::sendinput {

// A new backend. Every device it may drive is optional and a missing one is
// only logged, so the error result is always empty. `installDriver` installs
// the ViGEm bus driver on request; without one the controller is announced
// only once the bus is there, and nothing is installed.
base::Result<std::unique_ptr<input::Backend>> New(base::Clock& clock = base::Clock::Real(),
                                                  std::function<base::Result<void>()> installDriver = {});

}  // namespace kavrin::input::sendinput
