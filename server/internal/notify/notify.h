// Package notify: warning notices that never keep their caller waiting. Each
// notice is shown on a thread of its own until the user dismisses it, so
// several can be open at once. On Windows a message box (warning icon, on
// top, brought to the front). Linux has no system message box: the program
// sets a shower at start-up that shows a notice as the toolkit's message
// window (this package knows no windows); without one a notice is a log
// record. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kavrin::notify {

// MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST.
inline constexpr uint32_t mbOK = 0;
inline constexpr uint32_t mbIconWarning = 0x30;
inline constexpr uint32_t mbSetForeground = 0x10000;
inline constexpr uint32_t mbTopMost = 0x40000;
inline constexpr uint32_t noticeFlags = mbOK | mbIconWarning | mbSetForeground | mbTopMost;

// Shows the notice and returns at once.
void Send(const std::string& summary, const std::string& body);

// Closes the notices still open and waits until their threads have ended;
// a notice sent meanwhile is not shown (a debug record says so). The
// program calls it as it ends, so that it leaves no notice's thread behind
// and never waits for a person to dismiss one. Notices sent afterwards show
// as before.
void CloseAll();

// Shows one notice and returns when it was dismissed; runs on the notice's
// own thread.
using shower = std::function<void(const std::string& summary, const std::string& body)>;

// Send with another way of showing. A text holding a NUL character cannot
// be shown: that is logged at debug level and nothing is shown.
void sendWith(const std::string& summary, const std::string& body, shower show);

// Send shows every later notice through `show` (on the notice's own
// thread); an empty shower gives the platform's way back. The program sets
// it at start-up where the platform's way is not enough (Linux).
void setShower(shower show);

// The platform's way.
void showMessage(const std::string& summary, const std::string& body);

// Called first on a notice's thread: what closeNotice needs to close what
// the thread shows (Windows: the thread's id, its message queue made, so
// that a message box shown on it ends at a quit message even if it comes
// before the box).
uintptr_t noticeHandle();
// Asks the notice shown on the thread of `handle` to close. The platform's
// way closes; on Linux nothing does, the program's shower returning at once.
void closeNotice(uintptr_t handle);

}  // namespace kavrin::notify
