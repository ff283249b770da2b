#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "server/internal/input/scroll.h"
#include "server/internal/input/sendinput/records.h"
#include "server/internal/input/sendinput/sendinput.h"

// clang-format off
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format on

namespace kavrin::input::sendinput {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration doubleClickPause = 50ms;
// Integrity level at and above which this process is never blocked.
constexpr DWORD integrityHigh = 0x3000;
constexpr DWORD processNameUnits = 260;

base::Error closedError() { return base::Error("backend is closed"); }

// The system's text for a Win32 error, with the code attached.
base::Error systemError(std::string_view context, DWORD code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string msg = n > 0 && text != nullptr ? std::string(text, n) : fmt::format("Win32 error {}", code);
  if (text != nullptr) LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) msg.pop_back();
  return base::Error(fmt::format("{}: {}", context, msg)).WithCode(code);
}

INPUT toInput(const keyRecord& r) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = r.wVk;
  in.ki.wScan = r.wScan;
  in.ki.dwFlags = r.dwFlags;
  return in;
}

INPUT toInput(const mouseRecord& r) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = r.dx;
  in.mi.dy = r.dy;
  in.mi.mouseData = r.mouseData;
  in.mi.dwFlags = r.dwFlags;
  return in;
}

base::Result<void> sendInputN(std::vector<INPUT>& records) {
  if (records.empty()) return base::Ok();
  const UINT asked = static_cast<UINT>(records.size());
  const UINT inserted = SendInput(asked, records.data(), sizeof(INPUT));
  if (inserted == asked) return base::Ok();
  const DWORD code = GetLastError();
  if (asked == 1) return base::Fail(systemError("SendInput failed", code));
  return base::Fail(systemError(fmt::format("SendInput inserted {} of {} events", inserted, asked), code));
}

template <typename Record>
base::Result<void> sendRecords(const std::vector<Record>& recs) {
  std::vector<INPUT> records;
  records.reserve(recs.size());
  for (const Record& r : recs) records.push_back(toInput(r));
  return sendInputN(records);
}

template <typename Record>
base::Result<void> sendInput(const Record& r) {
  return sendRecords(std::vector<Record>{r});
}

// The integrity level of a process (the last sub-authority of its token's
// mandatory label).
base::Result<DWORD> processIntegrity(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    return base::Fail(systemError("OpenProcessToken", GetLastError()));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  if (size == 0) {
    CloseHandle(token);
    return base::Fail("GetTokenInformation: empty integrity label");
  }
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token, TokenIntegrityLevel, buf.data(), size, &size)) {
    const DWORD code = GetLastError();
    CloseHandle(token);
    return base::Fail(systemError("GetTokenInformation", code));
  }
  CloseHandle(token);
  auto* label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buf.data());
  const UCHAR count = *GetSidSubAuthorityCount(label->Label.Sid);
  if (count == 0) return base::Fail("integrity label without sub-authority");
  return *GetSidSubAuthority(label->Label.Sid, count - 1);
}

// The executable's base name, or empty.
std::string processName(HANDLE process) {
  wchar_t path[processNameUnits];
  DWORD n = processNameUnits;
  if (!QueryFullProcessImageNameW(process, 0, path, &n)) return {};
  std::u16string_view full(reinterpret_cast<const char16_t*>(path), n);
  if (auto slash = full.find_last_of(u'\\'); slash != std::u16string_view::npos)
    full.remove_prefix(slash + 1);
  return base::FromUTF16(full);
}

// The program owning `hwnd` when it runs above this process's integrity
// level (and so discards our injected input), else empty.
std::string readBlocker(HWND hwnd) {
  if (hwnd == nullptr) return {};
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == 0) return {};
  auto own = processIntegrity(GetCurrentProcess());
  if (!own || *own >= integrityHigh) return {};
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  std::string name;
  if (auto theirs = processIntegrity(process); theirs && *own < *theirs) name = processName(process);
  CloseHandle(process);
  return name;
}

// Caches the blocking program of the foreground window, so that integrity
// levels are read only when the foreground window changes.
class uipiWatch {
 public:
  std::string blockedBy() {
    HWND fg = GetForegroundWindow();
    std::lock_guard lock(mu);
    if (valid && fg == hwnd) return blocker;
    hwnd = fg;
    valid = true;
    blocker = readBlocker(fg);
    return blocker;
  }

 private:
  std::mutex mu;        // guards the fields below
  HWND hwnd = nullptr;  // foreground window last examined
  bool valid = false;
  std::string blocker;  // its blocking program, or empty
};

class Backend final : public input::Backend,
                      public input::GamepadReporter,
                      public input::PenReporter,
                      public input::ShortcutRunner,
                      public input::RawMover {
 public:
  explicit Backend(base::Clock& clock) : clock_(clock) {}
  ~Backend() override { (void)Close(); }

  base::Result<void> Close() override {
    std::lock_guard lock(mu);
    closed = true;
    return base::Ok();
  }

  base::Result<void> KeyPress(uint16_t code, bool pressed) override {
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    return keyPressLocked(code, pressed);
  }

  base::Result<void> TypeText(std::string_view text) override {
    if (text.empty()) return base::Ok();
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    // One call, so that no other input interleaves with the text.
    return sendRecords(textRecords(text));
  }

  base::Result<void> MoveMouse(int16_t dx, int16_t dy) override {
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    return relativeMoveLocked(dx, dy);
  }

  base::Result<void> MoveMouseRaw(int16_t dx, int16_t dy) override {
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    POINT cursor{};
    if (!GetCursorPos(&cursor)) return base::Fail(systemError("GetCursorPos failed", GetLastError()));
    const virtualDesktop desk =
        pickDesktop(GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN),
                    GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                    GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    auto record = rawMoveRecord(cursor.x, cursor.y, dx, dy, desk);
    if (!record) return relativeMoveLocked(dx, dy);
    if (auto r = sendInput(*record); !r) return r;
    return foregroundCheck();
  }

  base::Result<void> MouseMoveAbsolute(uint16_t x, uint16_t y) override {
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    if (auto r = sendInput(absoluteRecord(x, y)); !r) return r;
    return foregroundCheck();
  }

  base::Result<void> MouseButton(uint8_t button, bool pressed) override {
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    return mouseButtonLocked(button, pressed);
  }

  base::Result<void> DoubleClick(uint8_t button) override {
    // Each step takes the lock by itself, so other input may run in the pause.
    if (auto r = MouseButton(button, true); !r) return r;
    if (auto r = MouseButton(button, false); !r) return r;
    clock_.Sleep(doubleClickPause);
    if (auto r = MouseButton(button, true); !r) return r;
    return MouseButton(button, false);
  }

  base::Result<void> Scroll(int16_t dy, ScrollStyle style) override {
    if (dy == 0) return base::Ok();
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    const auto amount = scrollV.Add(dy, clock_.SteadyNow());
    return wheelLocked(amount, style, mouseeventfWheel);
  }

  base::Result<void> HScroll(int16_t dx, ScrollStyle style) override {
    if (dx == 0) return base::Ok();
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    const auto amount = scrollH.Add(dx, clock_.SteadyNow());
    return wheelLocked(amount, style, mouseeventfHwheel);
  }

  base::Result<void> Shortcut(std::span<const ShortcutStep> steps) override {
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    lockedSink sink(*this);
    return RunShortcut(sink, steps);
  }

  // The game controller and the pen arrive with their devices.
  base::Result<void> GamepadAxis(uint8_t, int16_t) override { return openCheck(); }
  base::Result<void> GamepadButton(uint8_t, bool) override { return openCheck(); }
  base::Result<void> PenInput(uint8_t, uint16_t, uint16_t, uint16_t, int16_t, int16_t, uint16_t) override {
    return openCheck();
  }
  input::GamepadSupport GamepadSupport() override { return GamepadNone; }
  input::PenSupport PenSupport() override { return PenNone; }

 private:
  // Plays a chord under the injection lock, which Shortcut holds.
  class lockedSink final : public ShortcutSink {
   public:
    explicit lockedSink(Backend& b) : b_(b) {}
    base::Result<void> Click(uint8_t button) override {
      b_.clock_.Sleep(genericClickLead);
      if (auto r = b_.mouseButtonLocked(button, true); !r) return r;
      return b_.mouseButtonLocked(button, false);
    }
    base::Result<void> HoldKey(uint16_t code, bool down) override { return b_.keyPressLocked(code, down); }

   private:
    Backend& b_;
  };

  base::Result<void> openCheck() {
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    return base::Ok();
  }

  base::Result<void> keyPressLocked(uint16_t code, bool pressed) {
    auto record = keyPressRecord(code, pressed);
    if (!record) return base::Fail(record.error());
    return sendInput(*record);
  }

  base::Result<void> mouseButtonLocked(uint8_t button, bool pressed) {
    auto flags = mouseButtonFlagsFor(button);
    if (!flags) return base::Fail(flags.error());
    if (pressed) {
      mouseButtons |= flags->bit;
    } else {
      mouseButtons &= static_cast<uint8_t>(~flags->bit);
    }
    if (auto r = sendInput(mouseRecord{.dwFlags = pressed ? flags->down : flags->up}); !r) return r;
    return foregroundCheck();
  }

  base::Result<void> relativeMoveLocked(int16_t dx, int16_t dy) {
    if (auto r = sendInput(mouseRecord{.dx = dx, .dy = dy, .dwFlags = mouseeventfMove}); !r) return r;
    return foregroundCheck();
  }

  base::Result<void> wheelLocked(const ScrollAccumulator::Amount& amount, ScrollStyle style, uint32_t flag) {
    if (style == ScrollContinuous) {
      if (amount.ticks == 0) return base::Ok();
      const mouseRecord record{.mouseData = static_cast<uint32_t>(amount.ticks), .dwFlags = flag};
      if (auto r = sendInput(record); !r) return r;
      return foregroundCheck();
    }
    if (amount.detents == 0) return base::Ok();
    if (auto r = sendRecords(wheelNotches(amount.detents, flag)); !r) return r;
    return foregroundCheck();
  }

  // After a mouse event went out: a higher-rights foreground program
  // discards it, which the caller learns as a BlockedError.
  base::Result<void> foregroundCheck() {
    std::string blocker = uipi.blockedBy();
    if (blocker.empty()) return base::Ok();
    return base::Fail(BlockedError{std::move(blocker)}.ToError());
  }

  base::Clock& clock_;
  std::mutex mu;  // the injection lock; guards every field below
  bool closed = false;
  ScrollAccumulator scrollV, scrollH;
  uint8_t mouseButtons = 0;  // buttons held through this backend (1, 2, 4 bits)
  uipiWatch uipi;
};

}  // namespace

base::Result<std::unique_ptr<input::Backend>> New(base::Clock& clock) {
  return std::unique_ptr<input::Backend>(std::make_unique<Backend>(clock));
}

}  // namespace kavrin::input::sendinput
