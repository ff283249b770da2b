/*
 * Injects keyboard, mouse, pen and controller input on Windows behind a single backend object. A
 * public injection method takes the lock, refuses when the backend is closed, and then hands over
 * to the digitizer, the controller pad, the pen router or SendInput. For SendInput, plain records
 * are built first and then converted to INPUT structures, one batch per call. After mouse input
 * sent that way, the foreground window is examined, and a program with higher rights turns into an
 * error, or into a logged warning when the digitizer carries the mouse. Methods ending in Locked
 * expect the lock to be held already. Devices are opened by init, which New runs before handing
 * the backend out.
 */
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/widetext_windows.h"
#include "base/win32_windows.h"
#include "server/internal/input/scroll.h"
#include "server/internal/input/sendinput/pen.h"
#include "server/internal/input/sendinput/records.h"
#include "server/internal/input/sendinput/sendinput.h"
#include "server/internal/vigem/vigem.h"
#include "server/internal/vmulti/vmulti.h"

namespace kavrin::input::sendinput {

namespace {

using namespace std::chrono_literals;

// Well under the default Windows double-click time of 500 ms, so both clicks count as one double
// click.
constexpr base::Duration doubleClickPause = 50ms;
// Integrity level at and above which this process is never blocked.
constexpr DWORD integrityHigh = 0x3000;
// The same number of units as MAX_PATH; processName returns empty for a path that does not fit.
constexpr DWORD processNameUnits = 260;

// Returned by the injection methods; InstallGamepad returns the sentinel errBackendClosed instead,
// which callers can compare against.
base::Error closedError() { return base::Error("backend is closed"); }

const base::Sentinel errBackendClosed{"sendinput: backend is closed"};
// InstallGamepad's answer when the bus is absent and New was given no installer.
const base::Sentinel errNoGamepadInstaller{"sendinput: no gamepad driver installer is available"};
// InstallGamepad's answer when the bus was found or just installed, yet opening a pad failed.
const base::Sentinel errNoVirtualController{
    "sendinput: ViGEmBus is installed but no virtual controller could be created"};

// The value of DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2. Held as an integer because a cast to a
// pointer type is not allowed in a constant expression; withRawPixels casts it on use.
constexpr intptr_t dpiAwarenessPerMonitorV2 = -4;

// HSYNTHETICPOINTERDEVICE, which older SDK headers do not declare.
using syntheticDeviceHandle = HANDLE;

// The pointer-injection and DPI calls, which older systems lack: looked up
// in user32.dll at run time.
struct user32Procs {
  using createFn = syntheticDeviceHandle(WINAPI*)(POINTER_INPUT_TYPE, ULONG, POINTER_FEEDBACK_MODE);
  using injectFn = BOOL(WINAPI*)(syntheticDeviceHandle, const POINTER_TYPE_INFO*, UINT32);
  using destroyFn = VOID(WINAPI*)(syntheticDeviceHandle);
  using dpiFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
  // Null when user32.dll does not export the call. The pen needs create, inject and destroy
  // together, which initPenDevice checks before it makes a device.
  createFn create = nullptr;
  injectFn inject = nullptr;
  destroyFn destroy = nullptr;
  // May be null independently of the pen calls; withRawPixels then runs its function in the
  // thread's current DPI mode.
  dpiFn setThreadDpi = nullptr;
};

template <typename F>
F proc(HMODULE m, const char* name) {
  // A null module gives a null pointer, like a missing export. The step through void* avoids
  // compiler warnings about casting between unrelated function types.
  return m == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

const user32Procs& user32() {
  // Looked up on first use; C++ makes this initialisation happen once even when several threads
  // arrive together. GetModuleHandleW adds no reference to the library, so nothing has to be
  // released.
  static const user32Procs p = [] {
    HMODULE m = GetModuleHandleW(L"user32.dll");
    user32Procs r;
    r.create = proc<user32Procs::createFn>(m, "CreateSyntheticPointerDevice");
    r.inject = proc<user32Procs::injectFn>(m, "InjectSyntheticPointerInput");
    r.destroy = proc<user32Procs::destroyFn>(m, "DestroySyntheticPointerDevice");
    r.setThreadDpi = proc<user32Procs::dpiFn>(m, "SetThreadDpiAwarenessContext");
    return r;
  }();
  return p;
}

// Runs fn with this thread per-monitor DPI aware, so that display
// rectangles, desktop metrics and pen positions are physical pixels.
template <typename F>
auto withRawPixels(F fn) {
  const auto set = user32().setThreadDpi;
  if (set == nullptr) return fn();
  // Returns the context that was active before, or null when the system refuses the new one. The
  // setting belongs to the calling thread, so `fn` has to do its measuring on this thread.
  const DPI_AWARENESS_CONTEXT prev = set(reinterpret_cast<DPI_AWARENESS_CONTEXT>(dpiAwarenessPerMonitorV2));
  // Restores the old context in a destructor, so it happens after fn has produced its result, and
  // also when fn throws.
  struct restore {
    user32Procs::dpiFn set;
    DPI_AWARENESS_CONTEXT prev;
    ~restore() {
      // Null means that the switch failed and the thread was left as it was, so there is nothing
      // to put back.
      if (prev != nullptr) set(prev);
    }
  } r{set, prev};
  return fn();
}

// A thread that is not DPI aware would get scaled metrics, for example 2560 by 1440 for a 3840 by
// 2160 screen at 150 %, and pen positions computed from them would fall short.
virtualDesktop measureDesktop() {
  return withRawPixels([] {
    return pickDesktop(GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN),
                       GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                       GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  });
}

// Windows puts the top-left corner of the primary display at 0, 0, so its size is enough to
// describe it.
vmulti::Rect primaryDisplay() {
  return withRawPixels([] {
    return vmulti::Rect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  });
}

// The system's text for a Win32 error, with the code attached.
base::Error systemError(std::string_view context, DWORD code) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // cast of a pointer to a pointer. IGNORE_INSERTS is needed because no arguments are passed for
  // placeholders such as %1 in a message.
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string msg = n > 0 && text != nullptr ? std::string(text, n) : fmt::format("Win32 error {}", code);
  // The text was copied into msg above; the system's buffer belongs to this function and is
  // released with LocalFree.
  if (text != nullptr) LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) msg.pop_back();
  // The trailing line break and full stop are gone by now, so the text can be embedded in a longer
  // message.
  return base::Error(fmt::format("{}: {}", context, msg)).WithCode(code);
}

// The structure starts zeroed, so its time member stays 0 and the system supplies the timestamp.
INPUT toInput(const keyRecord& r) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = r.wVk;
  in.ki.wScan = r.wScan;
  in.ki.dwFlags = r.dwFlags;
  return in;
}

// dx and dy are pixels of motion or positions from 0 to 65535, depending on whether dwFlags
// contains mouseeventfAbsolute; they are copied unchanged either way.
INPUT toInput(const mouseRecord& r) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = r.dx;
  in.mi.dy = r.dy;
  in.mi.mouseData = r.mouseData;
  in.mi.dwFlags = r.dwFlags;
  return in;
}

// Sends the whole batch in one SendInput call, which keeps other input from landing between its
// events. Success means that the events were inserted: SendInput does not report input discarded
// for a higher-rights window, which is why the mouse methods call foregroundCheck afterwards.
base::Result<void> sendInputN(std::vector<INPUT>& records) {
  // An empty batch counts as success, for example wheelNotches with 0 detents.
  if (records.empty()) return base::Ok();
  const UINT asked = static_cast<UINT>(records.size());
  // The structure size must be exactly that of INPUT, or the call fails.
  const UINT inserted = SendInput(asked, records.data(), sizeof(INPUT));
  if (inserted == asked) return base::Ok();
  // Read before the message is formatted, since later system calls can overwrite the thread's last
  // error.
  const DWORD code = GetLastError();
  if (asked == 1) return base::Fail(systemError("SendInput failed", code));
  // The events counted in `inserted` have already gone out and are not taken back.
  return base::Fail(systemError(fmt::format("SendInput inserted {} of {} events", inserted, asked), code));
}

// The overloads of toInput pick the keyboard or mouse form, so one template serves both record
// types. Order is preserved, which matters for down and up pairs.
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

// The synthetic pen pointer device.
class winSyntheticPen final : public syntheticPen {
 public:
  // Takes ownership of the handle, which the destructor gives back. initPenDevice has made sure
  // that the destroy call exists.
  explicit winSyntheticPen(syntheticDeviceHandle dev) : dev_(dev) {}
  ~winSyntheticPen() override { user32().destroy(dev_); }

  base::Result<void> Send(const PenSample& s) override {
    // Measured for each sample, so a changed display layout takes effect with the next one.
    const virtualDesktop desk = measureDesktop();
    const syntheticPenRecord rec = syntheticPenSample(s, penState_, desk);
    // Stored before the injection and kept even if that fails, so the next sample is worked out
    // from this one.
    penState_ = rec.pointerFlags;
    POINTER_TYPE_INFO info{};
    info.type = PT_PEN;
    POINTER_PEN_INFO& pen = info.penInfo;
    pen.pointerInfo.pointerType = PT_PEN;
    pen.pointerInfo.pointerFlags = rec.pointerFlags;
    pen.pointerInfo.ptPixelLocation = POINT{rec.px, rec.py};
    pen.pointerInfo.ptPixelLocationRaw = POINT{rec.px, rec.py};
    pen.penFlags = rec.penFlags;
    pen.penMask = rec.penMask;
    pen.pressure = rec.pressure;
    pen.rotation = rec.rotation;
    pen.tiltX = rec.tiltX;
    pen.tiltY = rec.tiltY;
    // The position in the record is in physical pixels, so the injection runs in the same DPI mode
    // as the measurement.
    if (!withRawPixels([&] { return user32().inject(dev_, &info, 1); })) {
      return base::Fail(systemError("InjectSyntheticPointerInput failed", GetLastError()));
    }
    // The system cursor follows the pen.
    if ((s.flags & penBitInRange) != 0) {
      // Uses the sample's own 0 to 65535 coordinates, not the pixels. The pen sample has already
      // been delivered, so a failure here is logged and does not fail the call.
      if (auto r = sendInput(absoluteRecord(s.x, s.y)); !r) {
        base::log::Debug("pen cursor sync failed", {{"x", s.x}, {"y", s.y}, {"error", r.error()}});
      }
    }
    return base::Ok();
  }

 private:
  syntheticDeviceHandle dev_;
  // Starts at 0, meaning no earlier contact or hover; syntheticPenSample receives it to work out
  // the next flags.
  uint32_t penState_ = 0;  // pointer flags of the last sample
};

// Null means that there is no synthetic pen. Both causes are logged here, because the caller
// receives nothing but the null.
std::unique_ptr<syntheticPen> initPenDevice() {
  if (user32().create == nullptr || user32().inject == nullptr || user32().destroy == nullptr) {
    base::log::Warn("sendinput: CreateSyntheticPointerDevice not available, pen disabled");
    return nullptr;
  }
  // Asks for a device with a single pointer, matching the count of 1 passed to each injection.
  syntheticDeviceHandle dev = user32().create(PT_PEN, 1, POINTER_FEEDBACK_DEFAULT);
  if (dev == nullptr) {
    base::log::Error("sendinput: CreateSyntheticPointerDevice failed, pen disabled",
                     {{"error", systemError("CreateSyntheticPointerDevice", GetLastError())}});
    return nullptr;
  }
  base::log::Info("sendinput: synthetic pen device created");
  return std::make_unique<winSyntheticPen>(dev);
}

// The integrity level of a process (the last sub-authority of its token's
// mandatory label).
base::Result<DWORD> processIntegrity(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    return base::Fail(systemError("OpenProcessToken", GetLastError()));
  }
  DWORD size = 0;
  // This first call has no buffer and is expected to fail; it serves to learn the size, so its
  // result is not examined.
  GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
  if (size == 0) {
    CloseHandle(token);
    return base::Fail("GetTokenInformation: empty integrity label");
  }
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token, TokenIntegrityLevel, buf.data(), size, &size)) {
    // Saved before CloseHandle, which may change the last error.
    const DWORD code = GetLastError();
    CloseHandle(token);
    return base::Fail(systemError("GetTokenInformation", code));
  }
  CloseHandle(token);
  // The label and the SID it points to both lie inside buf, so the token can be closed, but buf
  // must live until the level is read.
  auto* label = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buf.data());
  const UCHAR count = *GetSidSubAuthorityCount(label->Label.Sid);
  if (count == 0) return base::Fail("integrity label without sub-authority");
  // The level is the last sub-authority, for example 0x2000 for medium, 0x3000 for high and 0x4000
  // for system. The check above keeps count - 1 from going below 0.
  return *GetSidSubAuthority(label->Label.Sid, count - 1);
}

// The executable's base name, or empty.
std::string processName(HANDLE process) {
  wchar_t path[processNameUnits];
  // Goes in as the buffer's capacity and comes back as the path length without the terminator.
  DWORD n = processNameUnits;
  if (!QueryFullProcessImageNameW(process, 0, path, &n)) return {};
  std::wstring_view full(path, n);
  // A path without a backslash is kept whole.
  if (auto slash = full.find_last_of(L'\\'); slash != std::wstring_view::npos) full.remove_prefix(slash + 1);
  return base::FromWide(full);
}

// The program owning `hwnd` when it runs above this process's integrity
// level (and so discards our injected input), else empty.
std::string readBlocker(HWND hwnd) {
  // There may be no foreground window for a moment, for instance while focus moves.
  if (hwnd == nullptr) return {};
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == 0) return {};
  auto own = processIntegrity(GetCurrentProcess());
  // At high integrity or above the answer is empty without opening the other process; the same
  // goes for an own level that cannot be read.
  if (!own || *own >= integrityHigh) return {};
  // The limited query right is enough for both the token and the image name, and is granted for
  // more processes than the full query right.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  std::string name;
  // Just a strictly higher level blocks: medium 0x2000 against high 0x3000 yields the name, equal
  // levels yield empty. A level that cannot be read also yields empty.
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
    // Without `valid`, a first call with no foreground window would match the initial null handle
    // and look like a cached result.
    if (valid && fg == hwnd) return blocker;
    hwnd = fg;
    valid = true;
    blocker = readBlocker(fg);
    return blocker;
  }

  // Where an event went out through SendInput although the digitizer
  // carries the pointer: tells once per program and feature what a
  // higher-rights window does not get.
  void logPartial(std::string_view what) {
    // Runs before the lock below is taken, because blockedBy locks the same non-recursive mutex.
    const std::string program = blockedBy();
    if (program.empty()) return;
    std::string key = program;
    // The zero byte keeps the two parts apart: without it, \"ab\" with \"c\" and \"a\" with \"bc\"
    // would share a key.
    key.push_back('\0');
    key.append(what);
    {
      std::lock_guard lock(mu);
      // insert reports false for a key that is already there, so a repeat ends here. The lock is
      // released before the warning is written.
      if (!told.insert(key).second) return;
    }
    base::log::Warn(
        "the window with focus runs with administrator rights, so this cannot reach it; the pointer is "
        "unaffected because it goes out through the pen tablet driver",
        {{"program", program}, {"lost", what}});
  }

 private:
  std::mutex mu;        // guards the fields below
  HWND hwnd = nullptr;  // foreground window last examined
  // False until the first lookup; a null hwnd cannot mark that, since it is also a possible
  // result.
  bool valid = false;
  std::string blocker;         // its blocking program, or empty
  std::set<std::string> told;  // program, a zero byte, feature: already logged
};

class Backend final : public input::Backend,
                      public input::GamepadReporter,
                      public input::GamepadInstaller,
                      public input::PenReporter,
                      public input::DesktopSpanPen,
                      public input::ShortcutRunner,
                      public input::RawMover {
 public:
  // Opens no device itself. The pen router receives functions instead of values, so it can measure
  // displays and create the synthetic pen when it needs them.
  Backend(base::Clock& clock, std::function<base::Result<void>()> installDriver)
      : clock_(clock),
        installDriver_(std::move(installDriver)),
        pen_(penHost{
            .logPrefix = "sendinput: ",
            .desktop = measureDesktop,
            .primaryDisplay = primaryDisplay,
            .createSynthetic = initPenDevice,
            .syntheticAvailable = [] { return user32().create != nullptr; },
        }) {}
  // Close returns at once if it already ran, so closing explicitly before destruction is fine.
  ~Backend() override { (void)Close(); }

  // Opens the optional devices; called once by New.
  void init() {
    std::lock_guard lock(mu);
    initViGEm();
    auto digitizer = withRawPixels([] { return vmulti::Open(); });
    if (digitizer) {
      // A digitizer goes to the pen router, which owns it from here on; the synthetic pen is
      // created in the other branch, when opening failed.
      withRawPixels([&] { pen_.setDigitizer(std::move(*digitizer)); });
    } else {
      base::log::Warn("sendinput: vmulti not available, falling back to synthetic pointer",
                      {{"error", digitizer.error()}});
      pen_.createSynthetic();
    }
  }

  base::Result<void> Close() override {
    std::lock_guard lock(mu);
    if (closed) return base::Ok();
    // Set under the lock before the devices go, so a call that was waiting for the lock finds the
    // backend closed and does not touch them.
    closed = true;
    gamepad.reset();  // unplugs it
    pen_.Close();
    return base::Ok();
  }

  // Keys go through SendInput even when a digitizer is present, and the foreground window is not
  // examined afterwards.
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
    // The held buttons travel with the motion, so a drag keeps its button down.
    if (auto* d = digitizerMouse()) return d->WriteMouseMove(mouseButtons, dx, dy);
    return relativeMoveLocked(dx, dy);
  }

  // Turns the motion into an absolute position, because Windows applies the user's pointer speed
  // and acceleration to relative motion. The cursor at 100 with dx 10 is therefore sent to pixel
  // 110.
  base::Result<void> MoveMouseRaw(int16_t dx, int16_t dy) override {
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    POINT cursor{};
    if (!GetCursorPos(&cursor)) return base::Fail(systemError("GetCursorPos failed", GetLastError()));
    // Read in the thread's current DPI mode, as GetCursorPos was, so position and desktop size use
    // the same units; measureDesktop would switch the mode for one of them.
    const virtualDesktop desk =
        pickDesktop(GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN),
                    GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                    GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    auto record = rawMoveRecord(cursor.x, cursor.y, dx, dy, desk);
    if (!record) return relativeMoveLocked(dx, dy);
    if (auto r = sendInput(*record); !r) return r;
    // The absolute record went through SendInput even if a digitizer exists, so the outcome
    // depends on whether ordinary pointer motion still gets through.
    return partialOrForegroundCheck("pan and zoom");
  }

  base::Result<void> MouseMoveAbsolute(uint16_t x, uint16_t y) override {
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    if (auto r = sendInput(absoluteRecord(x, y)); !r) return r;
    return partialOrForegroundCheck("the pencil's mouse pointer");
  }

  base::Result<void> MouseButton(uint8_t button, bool pressed) override {
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    return mouseButtonLocked(button, pressed);
  }

  // Takes no lock here: MouseButton locks mu itself, and mu is not recursive. A failed step ends
  // the sequence and its error is returned.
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
    // Adds the step to this axis's accumulator, which gets the time as well and answers in ticks
    // for smooth scrolling and detents for whole notches. The axes have separate accumulators, so
    // sideways motion does not count towards a vertical notch.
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
    // The sink calls the Locked methods, since the public ones would try to take mu again. The
    // chord therefore plays without other injections in between, and those wait until it ends.
    lockedSink sink(*this);
    return RunShortcut(sink, steps);
  }

  base::Result<void> GamepadAxis(uint8_t axis, int16_t value) override {
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    // Without a pad the event is dropped and counts as success, so controller input does not
    // produce a stream of errors.
    if (!gamepad) {
      base::log::Debug("sendinput: gamepad axis ignored, ViGEmBus not available", {{"axis", axis}});
      return base::Ok();
    }
    return gamepad->Axis(axis, value);
  }

  base::Result<void> GamepadButton(uint8_t button, bool pressed) override {
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    if (!gamepad) {
      base::log::Debug("sendinput: gamepad button ignored, ViGEmBus not available", {{"button", button}});
      return base::Ok();
    }
    return gamepad->Button(button, pressed);
  }

  input::GamepadSupport GamepadSupport() override {
    {
      // The lock covers just the two fields; it is released before the bus is looked up.
      std::lock_guard lock(mu);
      if (closed) return GamepadNone;
      if (gamepad) return GamepadReady;
    }
    // Installed but giving no pad: installing again would not help; and
    // without an installer nothing would.
    if (!installDriver_) return GamepadNone;
    return vigem::BusPresent() ? GamepadNone : GamepadNeedsDriver;
  }

  base::Result<void> InstallGamepad() override {
    // Held to the end, so a second request waits for the first and then finds the pad ready
    // instead of starting another install.
    std::lock_guard install(installMu);
    {
      std::lock_guard lock(mu);
      if (closed) return base::Fail(errBackendClosed);
    }
    // Called without mu, which GamepadSupport takes itself.
    if (GamepadSupport() == GamepadReady) return base::Ok();
    // The bus may have appeared since startup; in that case the installer is skipped and just the
    // pad is opened.
    if (!vigem::BusPresent()) {
      if (!installDriver_) return base::Fail(errNoGamepadInstaller);
      base::log::Info("sendinput: installing ViGEmBus at the user's request");
      if (auto r = installDriver_(); !r)
        return base::Fail(base::Wrap("sendinput: ViGEmBus install", r.error()));
    }
    // Opened without mu, so other input keeps flowing meanwhile. This is why `closed` has to be
    // checked again under the lock below.
    auto pad = openViGEm();
    if (!pad) return base::Fail(errNoVirtualController);
    std::lock_guard lock(mu);
    if (closed) return base::Fail(errBackendClosed);  // the new pad unplugs as it goes
    if (!gamepad) gamepad = std::move(pad);
    return base::Ok();
  }

  base::Result<void> PenInput(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tiltX,
                              int16_t tiltY, uint16_t rotation) override {
    std::lock_guard lock(mu);
    if (closed) return base::Fail(closedError());
    return pen_.Input(PenSample{flags, x, y, pressure, tiltX, tiltY, rotation});
  }

  input::PenSupport PenSupport() override {
    std::lock_guard lock(mu);
    if (closed) return PenNone;
    return pen_.Support();
  }

  // Pen positions are spread over the whole virtual desktop, as the desktop measurement in the
  // synthetic pen's Send shows.
  bool PenSpansDesktop() override { return true; }

 private:
  // Plays a chord under the injection lock, which Shortcut holds.
  class lockedSink final : public ShortcutSink {
   public:
    explicit lockedSink(Backend& b) : b_(b) {}
    base::Result<void> Click(uint8_t button) override {
      // The pause comes before the button goes down and runs with the injection lock held.
      b_.clock_.Sleep(genericClickLead);
      if (auto r = b_.mouseButtonLocked(button, true); !r) return r;
      return b_.mouseButtonLocked(button, false);
    }
    base::Result<void> HoldKey(uint16_t code, bool down) override { return b_.keyPressLocked(code, down); }

   private:
    Backend& b_;
  };

  // The digitizer when it carries a relative mouse, else null.
  vmulti::Device* digitizerMouse() const {
    // Null covers both a missing digitizer and one without a mouse, so callers choose their path
    // with a single test.
    vmulti::Device* d = pen_.digitizer();
    return d != nullptr && d->HasMouse() ? d : nullptr;
  }

  // For events that use SendInput even when a digitizer is there. With a digitizer mouse the
  // pointer still works, so the loss is logged once and the call succeeds; without one the
  // blocking program is returned as an error.
  base::Result<void> partialOrForegroundCheck(std::string_view what) {
    if (digitizerMouse() != nullptr) {
      uipi.logPartial(what);
      return base::Ok();
    }
    return foregroundCheck();
  }

  void initViGEm() {
    if (!vigem::BusPresent()) {
      // Without an installer a device's request could not change that.
      base::log::Info(
          installDriver_ ? "sendinput: ViGEmBus not installed, gamepad support available on request"
                         : "sendinput: ViGEmBus not installed, and this build cannot install it: no gamepad");
      return;
    }
    gamepad = openViGEm();
  }

  // Static because it touches no member, which lets InstallGamepad call it without holding mu.
  static std::unique_ptr<vigem::Gamepad> openViGEm() {
    // Filled in by OpenPad; it separates a bus that could not be reached from one that refused the
    // pad.
    bool busReached = false;
    auto pad = vigem::OpenPad(&busReached);
    if (!pad) {
      base::log::Error(busReached ? "sendinput: vigem open failed, gamepad disabled"
                                  : "sendinput: ViGEmBus installed but connect failed, gamepad disabled",
                       {{"error", pad.error()}});
      return nullptr;
    }
    base::log::Info("sendinput: ViGEmBus virtual Xbox 360 controller created");
    return std::move(*pad);
  }

  base::Result<void> keyPressLocked(uint16_t code, bool pressed) {
    auto record = keyPressRecord(code, pressed);
    // An unmapped code fails here, before anything is sent.
    if (!record) return base::Fail(record.error());
    return sendInput(*record);
  }

  base::Result<void> mouseButtonLocked(uint8_t button, bool pressed) {
    auto flags = mouseButtonFlagsFor(button);
    if (!flags) return base::Fail(flags.error());
    // The set is updated before sending and on both paths. With button 1 held, pressing 2 gives 3,
    // and releasing 1 then leaves 2.
    if (pressed) {
      mouseButtons |= flags->bit;
    } else {
      mouseButtons &= static_cast<uint8_t>(~flags->bit);
    }
    // A digitizer report carries the full set of held buttons, here with no motion or wheel,
    // whereas SendInput below is told just the change.
    if (auto* d = digitizerMouse()) return d->WriteMouseReport(mouseButtons, 0, 0, 0);
    if (auto r = sendInput(mouseRecord{.dwFlags = pressed ? flags->down : flags->up}); !r) return r;
    return foregroundCheck();
  }

  base::Result<void> relativeMoveLocked(int16_t dx, int16_t dy) {
    if (auto r = sendInput(mouseRecord{.dx = dx, .dy = dy, .dwFlags = mouseeventfMove}); !r) return r;
    return foregroundCheck();
  }

  base::Result<void> wheelLocked(const ScrollAccumulator::Amount& amount, ScrollStyle style, uint32_t flag) {
    const bool vertical = flag == mouseeventfWheel;
    // Vertical smooth scrolling falls back to notches through the digitizer
    // when a higher-rights window would discard it.
    const bool smooth =
        style == ScrollContinuous && !(vertical && digitizerMouse() != nullptr && !uipi.blockedBy().empty());
    if (smooth) {
      // Nothing is sent for an empty amount, so the foreground window is not examined either.
      if (amount.ticks == 0) return base::Ok();
      // A negative amount is carried as its two's complement in the unsigned member, as
      // wheelNotches does.
      const mouseRecord record{.mouseData = static_cast<uint32_t>(amount.ticks), .dwFlags = flag};
      if (auto r = sendInput(record); !r) return r;
      return vertical ? foregroundCheck() : partialOrForegroundCheck("sideways scrolling");
    }
    // Not a full notch yet, so this call sends nothing.
    if (amount.detents == 0) return base::Ok();
    if (vertical) {
      // The digitizer takes vertical notches, again with the held buttons; sideways ones continue
      // to SendInput.
      if (auto* d = digitizerMouse()) return d->WriteMouseWheel(mouseButtons, amount.detents);
    }
    // Sends one record per notch in a single call, for example three records of 120 for 3 detents.
    if (auto r = sendRecords(wheelNotches(amount.detents, flag)); !r) return r;
    return vertical ? foregroundCheck() : partialOrForegroundCheck("sideways scrolling");
  }

  // After a mouse event went out: a higher-rights foreground program
  // discards it, which the caller learns as a BlockedError.
  base::Result<void> foregroundCheck() {
    // The event has already been sent by now; the error tells the caller that it did not arrive,
    // not that sending failed.
    std::string blocker = uipi.blockedBy();
    if (blocker.empty()) return base::Ok();
    return base::Fail(BlockedError{std::move(blocker)}.ToError());
  }

  // Held by reference, so the clock must outlive the backend.
  base::Clock& clock_;
  // Installs the ViGEm bus driver; none while the program has no installer.
  const std::function<base::Result<void>()> installDriver_;
  // Serialises controller installs; taken before mu, never held with it
  // during the install itself.
  std::mutex installMu;
  std::mutex mu;  // the injection lock; guards every field below
  bool closed = false;
  std::unique_ptr<vigem::Gamepad> gamepad;  // null: no controller
  penRouter pen_;                           // the digitizer and the synthetic pen
  ScrollAccumulator scrollV, scrollH;
  uint8_t mouseButtons = 0;  // buttons held through this backend (1, 2, 4 bits)
  uipiWatch uipi;
};

}  // namespace

base::Result<std::unique_ptr<input::Backend>> New(base::Clock& clock,
                                                  std::function<base::Result<void>()> installDriver) {
  auto b = std::make_unique<Backend>(clock, std::move(installDriver));
  // Runs before the pointer is returned, so no caller sees a backend whose devices are still being
  // opened.
  b->init();
  return std::unique_ptr<input::Backend>(std::move(b));
}

}  // namespace kavrin::input::sendinput
