// Clipboard writes of the Win32 driver. Another program that reads or writes
// the clipboard holds it open for a moment, and OpenClipboard fails until it
// closes it: a write tries a few times with a short wait between tries, then
// logs its error, so that copied text is never lost without a word.
#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"

namespace ruvo::app {

inline constexpr int kClipboardTries = 5;
inline constexpr auto kClipboardRetryWait = std::chrono::milliseconds(25);

// Calls `open` until it succeeds, at most `tries` times, calling `pause`
// between tries; after the last failed try, that try's error.
base::Result<void> openRetrying(const std::function<base::Result<void>()>& open, int tries,
                                const std::function<void()>& pause);

// For tests: replaces the wait between tries of every window's clipboard
// writes (run on the window's thread); nullptr restores the real wait of
// kClipboardRetryWait.
void SetClipboardPause(std::function<void()> pause);

}  // namespace ruvo::app
