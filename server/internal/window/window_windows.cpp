// The foreground-window watcher on Windows. Each watch runs a message loop on
// a thread of its own with WinEvent hooks for foreground changes, title
// changes of the foreground window (for a console, of its console host's
// process) and, while a store application's frame is in front, the moment the
// application's window is placed into it. Focusing brings the top-level
// window under a point to the front, through attached thread input when
// Windows refuses it at first.
//
// Lock order: the backend's mu before a watch's mu. winWatchMu and uwpMu
// guard only their maps.
#include <windows.h>
// clang-format off
#include <winver.h>
// clang-format on

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/widetext_windows.h"
#include "base/winerror_windows.h"
#include "server/internal/window/window.h"

namespace kavrin::window {
namespace {

namespace log = base::log;

// Posted by winWatch::poke to a watch's thread, where run answers it with a fresh look at the
// foreground window.
constexpr UINT wmRefresh = 0x8000;
// Includes the terminating NUL, which leaves 511 units for the title.
constexpr int titleUnits = 512;
constexpr int classUnits = 256;
// The process information class that names a console's host process.
constexpr ULONG processConsoleHostProcess = 49;

// The window's class name, or empty when it cannot be read.
std::string classOf(HWND hwnd) {
  wchar_t buf[classUnits];
  const int n = GetClassNameW(hwnd, buf, classUnits);
  return n > 0 ? base::FromWide(std::wstring_view(buf, size_t(n))) : std::string();
}

// The executable of a process, in the Win32 path form; empty on any failure.
std::string exePath(DWORD pid) {
  // The limited right is enough for the path and is granted for many processes that refuse fuller
  // access.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return {};
  wchar_t buf[MAX_PATH];
  // Holds the capacity going in and the length without the NUL coming out. A path that does not
  // fit makes the call fail, and the result is empty.
  DWORD size = MAX_PATH;
  const BOOL ok = QueryFullProcessImageNameW(h, 0, buf, &size);
  CloseHandle(h);
  return ok ? base::FromWide(std::wstring_view(buf, size)) : std::string();
}

// The process that a thread belongs to, or 0 on failure, in which case winWatch::follow finds the
// owner by itself.
DWORD threadProcess(DWORD thread) {
  HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread);
  if (h == nullptr) return 0;
  const DWORD pid = GetProcessIdOfThread(h);
  CloseHandle(h);
  return pid;
}

// A console window's title belongs to its console host; 0 when it cannot be found.
DWORD consoleHost(DWORD pid) {
  using queryFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  // Looked up at run time, once for the whole process; when the function is absent, consoleHost
  // returns 0.
  static const auto query = reinterpret_cast<queryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (query == nullptr) return 0;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return 0;
  uint64_t value = 0;
  const LONG status = query(h, processConsoleHostProcess, &value, sizeof value, nullptr);
  CloseHandle(h);
  if (status < 0) return 0;
  // The two low bits are flags and not part of the ID, since process IDs are multiples of four:
  // 0x1235 gives 0x1234.
  return DWORD(value & ~uint64_t(3));
}

std::string formatVersion(const VS_FIXEDFILEINFO& v) {
  const unsigned major = v.dwProductVersionMS >> 16, minor = v.dwProductVersionMS & 0xFFFF;
  const unsigned build = v.dwProductVersionLS >> 16, revision = v.dwProductVersionLS & 0xFFFF;
  if (revision != 0) return fmt::format("{}.{}.{}.{}", major, minor, build, revision);
  if (build == 0) return fmt::format("{}.{}", major, minor);
  return fmt::format("{}.{}.{}", major, minor, build);
}

std::string readFileVersion(const std::string& path) {
  const std::wstring w = base::ToWide(path);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(w.c_str(), &handle);
  if (size == 0) return {};
  std::string buf(size, '\0');
  if (!GetFileVersionInfoW(w.c_str(), 0, size, buf.data())) return {};
  void* block = nullptr;
  UINT len = 0;
  // The path "\\" asks for the fixed block at the root. `block` points into `buf`, so it must be
  // used before `buf` goes away.
  if (!VerQueryValueW(buf.data(), L"\\", &block, &len) || len < sizeof(VS_FIXEDFILEINFO) ||
      block == nullptr) {
    return {};
  }
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(block);
  if (info->dwSignature != 0xFEEF04BD) return {};
  return formatVersion(*info);
}

// ---- Store applications inside their frame ----

struct uwpSearch {
  DWORD hostPID = 0;
  DWORD found = 0;
};

std::mutex uwpMu;
// Every search has its own key, which is passed through EnumChildWindows in place of a pointer, so
// searches do not mix and an unknown key simply ends the enumeration.
std::map<uint64_t, uwpSearch> uwpPending;  // guarded by uwpMu
uint64_t uwpNextKey = 0;                   // guarded by uwpMu

// Returning TRUE goes on to the next child and FALSE ends the search. The lock is released before
// the window calls and taken again to store the result.
BOOL CALLBACK uwpEnumCallback(HWND child, LPARAM key) {
  DWORD host = 0;
  {
    std::lock_guard lock(uwpMu);
    auto it = uwpPending.find(uint64_t(key));
    if (it == uwpPending.end()) return FALSE;
    host = it->second.hostPID;
  }
  if (classOf(child) != "Windows.UI.Core.CoreWindow") return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(child, &pid);
  // A core window of the frame's own process is not the application, so the search goes on.
  if (pid == 0 || pid == host) return TRUE;
  std::lock_guard lock(uwpMu);
  if (auto it = uwpPending.find(uint64_t(key)); it != uwpPending.end()) it->second.found = pid;
  return FALSE;
}

// The process of the store application shown inside `frame`, or 0 while none has been placed
// there. EnumChildWindows returns after its last callback, so the entry can be read and erased
// right after it.
DWORD findUWPCoreWindowPID(HWND frame, DWORD hostPID) {
  uint64_t key;
  {
    std::lock_guard lock(uwpMu);
    key = ++uwpNextKey;
    uwpPending[key] = uwpSearch{hostPID, 0};
  }
  EnumChildWindows(frame, uwpEnumCallback, LPARAM(key));
  std::lock_guard lock(uwpMu);
  const DWORD found = uwpPending[key].found;
  uwpPending.erase(key);
  return found;
}

class win32Backend;

// The window and thread named by the latest foreground event. While that window is still in front,
// refresh takes the thread's process as its owner, and follow then needs no console host lookup.
struct ownerHint {
  HWND hwnd = nullptr;
  DWORD thread = 0;
};

// The state of one running watch, kept on the stack of win32Backend::Watch. The hooks, the dedup,
// the hint and the refresh flags are used by the loop thread alone; the fields below `mu` are
// shared with the threads that call poke and stop.
struct winWatch {
  win32Backend* b = nullptr;
  const ChangeFunc* onChange = nullptr;
  infoDedup dedup;
  HWND fg = nullptr;
  HWINEVENTHOOK nameHook = nullptr;
  DWORD namePID = 0;
  HWINEVENTHOOK parentHook = nullptr;
  bool busy = false;
  bool again = false;
  ownerHint hint;

  std::mutex mu;  // guards tid, live and stopReq
  DWORD tid = 0;
  bool live = false;
  bool stopReq = false;

  void refresh();
  void follow(HWND hwnd, DWORD owner);
  void awaitUWPApp(bool waiting);
  // Asks the loop for another refresh. Does nothing unless the loop is live, as `tid` is valid
  // only then.
  void poke() {
    std::lock_guard lock(mu);
    if (live) PostThreadMessageW(tid, wmRefresh, 0, 0);
  }
  // Setting stopReq covers a stop that comes before the loop is live: run reads the flag under the
  // same lock and then never starts waiting.
  void stop() {
    std::lock_guard lock(mu);
    stopReq = true;
    if (live) PostThreadMessageW(tid, WM_QUIT, 0, 0);
  }
};

// A hook callback gets no argument of its own, but it runs on the thread that set the hook, so the
// thread ID leads to the watch.
std::mutex winWatchMu;
std::unordered_map<DWORD, winWatch*> winWatches;  // guarded by winWatchMu: by the watch's thread

winWatch* currentWatch() {
  std::lock_guard lock(winWatchMu);
  auto it = winWatches.find(GetCurrentThreadId());
  return it == winWatches.end() ? nullptr : it->second;
}

// Lets through the events that can change the reported Info and then refreshes. Title changes
// count for the followed window only, and parent changes only when the new parent is that window,
// which is the moment a store application enters its frame.
void CALLBACK winEventCallback(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG idObject, LONG idChild,
                               DWORD idEventThread, DWORD) {
  winWatch* w = currentWatch();
  if (w == nullptr) return;
  HWND parent = nullptr;
  if (event == EVENT_OBJECT_PARENTCHANGE) parent = GetAncestor(hwnd, GA_PARENT);
  bool pass = false;
  // Both IDs are 0 when the event is about the window itself; events about its parts are dropped,
  // except for foreground changes.
  if (idObject != 0 || idChild != 0) {
    pass = event == EVENT_SYSTEM_FOREGROUND;
  } else if (event == EVENT_SYSTEM_FOREGROUND || event == EVENT_SYSTEM_MINIMIZEEND) {
    pass = true;
  } else if (event == EVENT_OBJECT_NAMECHANGE) {
    pass = hwnd != nullptr && hwnd == w->fg;
  } else if (event == EVENT_OBJECT_PARENTCHANGE) {
    pass = w->fg != nullptr && parent == w->fg;
  }
  if (!pass) return;
  // Must be set before the refresh, which reads it.
  if (event == EVENT_SYSTEM_FOREGROUND) w->hint = ownerHint{hwnd, idEventThread};
  w->refresh();
}

class win32Backend final : public Backend, public Focuser {
 public:
  base::Result<Info> ActiveWindow() override {
    std::lock_guard lock(mu_);
    HWND fg = GetForegroundWindow();
    return fg != nullptr ? infoForWindow(fg) : Info{};
  }

  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Watch removes its entry under the same lock before its winWatch goes away, so these pointers
    // are valid here.
    for (winWatch* w : watches_) w->stop();
    return base::Ok();
  }

  base::Result<void> Watch(std::stop_token st, const ChangeFunc& onChange) override;
  base::Result<Info> FocusAt(int32_t x, int32_t y) override;

  // Reads the foreground window's Info under mu; none when closed.
  std::optional<std::pair<HWND, Info>> readForeground() {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    HWND fg = GetForegroundWindow();
    return std::pair{fg, fg != nullptr ? infoForWindow(fg) : Info{}};
  }

 private:
  base::Result<void> run(winWatch& w);
  Info infoForWindow(HWND hwnd);
  std::string getFileVersion(const std::string& path);
  base::Result<void> setForeground(HWND root);

  std::mutex versionMu_;
  std::unordered_map<std::string, std::string> versionCache_;  // guarded by versionMu_

  std::mutex mu_;  // guards closed_ and watches_; held by refreshes, FocusAt, Watch's registration and Close
  bool closed_ = false;
  // Borrowed pointers; each belongs to a Watch call that has not returned yet.
  std::set<winWatch*> watches_;
};

void winWatch::refresh() {
  // A hook callback can run inside one of the window calls below, while this thread already holds
  // the backend's lock. The nested call therefore just asks for another round and returns; going
  // on would lock the same mutex twice.
  if (busy) {
    again = true;
    return;
  }
  busy = true;
  do {
    again = false;
    auto read = b->readForeground();
    // The backend is closed: nothing more is reported, and the stop sent by Close ends the loop.
    if (!read) break;
    auto& [hwnd, info] = *read;
    DWORD owner = 0;
    if (hwnd != nullptr && hwnd == hint.hwnd && hint.thread != 0) owner = threadProcess(hint.thread);
    follow(hwnd, owner);
    // While the frame's host is still the reported application, its own window has not been found
    // yet, so the parent hook stays until a later refresh finds it or another window comes to the
    // front.
    awaitUWPApp(info.AppID == "ApplicationFrameHost");
    // The backend's lock is no longer held here, so the callback can call into the backend.
    if (dedup.changed(info)) (*onChange)(info);
  } while (again);
  busy = false;
}

// Points the title hook at the process that owns the titles of `hwnd`. An `owner` of 0 means
// unknown, and it is then taken from the window, or from the console host for a console window.
void winWatch::follow(HWND hwnd, DWORD owner) {
  if (hwnd == fg) return;
  // Updated even when the hook can stay as it is, because the event callback compares windows with
  // it.
  fg = hwnd;
  if (owner == 0 && hwnd != nullptr) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    owner = pid;
    if (pid != 0 && classOf(hwnd) == "ConsoleWindowClass") {
      if (DWORD host = consoleHost(pid); host != 0) owner = host;
    }
  }
  if (owner == namePID) return;
  if (nameHook != nullptr) UnhookWinEvent(nameHook);
  nameHook = nullptr;
  // Stays 0 when hooking fails, so the next change of window tries again even if the process is
  // the same.
  namePID = 0;
  if (owner == 0) return;
  nameHook = SetWinEventHook(EVENT_OBJECT_NAMECHANGE, EVENT_OBJECT_NAMECHANGE, nullptr, winEventCallback,
                             owner, 0, WINEVENT_OUTOFCONTEXT);
  if (nameHook != nullptr) {
    namePID = owner;
  } else {
    log::Warn("window/win32: cannot follow the window title", {{"pid", unsigned(owner)}});
  }
}

void winWatch::awaitUWPApp(bool waiting) {
  if (waiting) {
    if (parentHook != nullptr) return;
    // With no process or thread given, this hook hears parent changes from the whole desktop, so
    // it is kept only while waiting. If it fails, the next refresh that still waits tries again.
    parentHook = SetWinEventHook(EVENT_OBJECT_PARENTCHANGE, EVENT_OBJECT_PARENTCHANGE, nullptr,
                                 winEventCallback, 0, 0, WINEVENT_OUTOFCONTEXT);
    if (parentHook == nullptr) log::Warn("window/win32: cannot wait for the UWP app in its frame");
    return;
  }
  if (parentHook != nullptr) UnhookWinEvent(parentHook);
  parentHook = nullptr;
}

base::Result<void> win32Backend::Watch(std::stop_token st, const ChangeFunc& onChange) {
  winWatch w;
  w.b = this;
  w.onChange = &onChange;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    watches_.insert(&w);
  }
  base::Result<void> result;
  {
    std::thread loop([&] { result = run(w); });
    // If `st` is already stopped, this calls stop at once. Its destructor waits for a callback
    // still running on another thread, so `w` is not touched after this block.
    std::stop_callback onStop(st, [&w] { w.stop(); });
    loop.join();
  }
  {
    std::lock_guard lock(mu_);
    watches_.erase(&w);
  }
  if (st.stop_requested()) return result ? base::Fail(ErrWatchCanceled) : result;
  return result;
}

// The body of the watch's thread. The order matters: the message queue must exist before another
// thread may post to it, the map entry before a hook can fire, and `live` is set last, once the
// thread can be reached.
base::Result<void> win32Backend::run(winWatch& w) {
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // gives the thread its queue
  const DWORD tid = GetCurrentThreadId();
  {
    std::lock_guard lock(winWatchMu);
    winWatches[tid] = &w;
  }
  bool stopped = false;
  {
    std::lock_guard lock(w.mu);
    w.tid = tid;
    w.live = true;
    // Read under the lock that sets `live`, so a stop is seen either here or as a posted WM_QUIT,
    // never lost in between.
    stopped = w.stopReq;
  }
  HWINEVENTHOOK hooks[2] = {nullptr, nullptr};
  base::Result<void> result;
  if (!stopped) {
    const DWORD events[2] = {EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_MINIMIZEEND};
    for (int i = 0; i < 2 && result; i++) {
      hooks[i] =
          SetWinEventHook(events[i], events[i], nullptr, winEventCallback, 0, 0, WINEVENT_OUTOFCONTEXT);
      if (hooks[i] == nullptr)
        result = base::Fail(base::Errorf("window/win32: SetWinEventHook({:#x}) failed", events[i]));
    }
  }
  // The first pass reports the window in front at the start; later passes follow a poke. Hook
  // events refresh from inside GetMessageW without leaving the inner loop.
  while (!stopped && result) {
    w.refresh();
    for (;;) {
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got == -1) {
        result = base::Fail(
            base::Wrap("window/win32: GetMessage", base::FromWinError("GetMessageW", GetLastError())));
        break;
      }
      if (got == 0) {
        stopped = true;
        break;
      }
      if (msg.hwnd == nullptr && msg.message == wmRefresh) {
        // The hint may be from before the focus change that caused the poke, so it is dropped and
        // follow finds the owner itself.
        w.hint = ownerHint{};
        break;
      }
    }
  }
  // The hooks must be removed by the thread that set them, so this happens here and not in Watch.
  for (HWINEVENTHOOK h : {hooks[0], hooks[1], w.nameHook, w.parentHook}) {
    if (h != nullptr) UnhookWinEvent(h);
  }
  w.nameHook = w.parentHook = nullptr;
  {
    std::lock_guard lock(winWatchMu);
    winWatches.erase(tid);
  }
  std::lock_guard lock(w.mu);
  // From now on poke and stop post nothing, as the system may give this thread ID to another
  // thread.
  w.live = false;
  return result;
}

// Reads each path's version once and keeps it, the empty result included, for the life of the
// backend. The lock is not held while the file is read; if two threads read the same path, the
// first entry stays.
std::string win32Backend::getFileVersion(const std::string& path) {
  {
    std::lock_guard lock(versionMu_);
    if (auto it = versionCache_.find(path); it != versionCache_.end()) return it->second;
  }
  std::string v = readFileVersion(path);
  std::lock_guard lock(versionMu_);
  versionCache_.emplace(path, v);
  return v;
}

// Fills in what can be found and returns early with the rest empty: no process leaves just the
// title, and no path leaves title and PID.
Info win32Backend::infoForWindow(HWND hwnd) {
  Info info;
  wchar_t title[titleUnits];
  const int n = GetWindowTextW(hwnd, title, titleUnits);
  if (n > 0) info.Title = base::FromWide(std::wstring_view(title, size_t(n)));
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == 0) return info;
  info.PID = pid;
  std::string path = exePath(pid);
  if (path.empty()) return info;
  info.AppID = appIDFromPath(path);
  if (info.AppID == "ApplicationFrameHost") {
    // For a store application the ID and version come from the application, while PID stays that
    // of the frame's process. If the application is not found, the frame host's own values remain.
    if (DWORD app = findUWPCoreWindowPID(hwnd, pid); app != 0) {
      if (std::string appPath = exePath(app); !appPath.empty()) {
        path = std::move(appPath);
        info.AppID = appIDFromPath(path);
      }
    }
  }
  info.Version = getFileVersion(path);
  return info;
}

// Windows may refuse a foreground change from a process that is not in front. The second try
// shares input state with the foreground window's thread, and the threads are detached again
// before the outcome is looked at.
base::Result<void> win32Backend::setForeground(HWND root) {
  if (SetForegroundWindow(root)) return base::Ok();
  HWND current = GetForegroundWindow();
  if (current == nullptr) {
    return base::Fail("window/win32: SetForegroundWindow refused and no foreground window to attach to");
  }
  const DWORD fgThread = GetWindowThreadProcessId(current, nullptr);
  const DWORD self = GetCurrentThreadId();
  if (fgThread == 0 || fgThread == self) return base::Fail("window/win32: SetForegroundWindow refused");
  if (!AttachThreadInput(self, fgThread, TRUE)) return base::Fail("window/win32: AttachThreadInput failed");
  BringWindowToTop(root);
  const BOOL ok = SetForegroundWindow(root);
  AttachThreadInput(self, fgThread, FALSE);
  if (!ok) return base::Fail("window/win32: SetForegroundWindow refused even while attached");
  return base::Ok();
}

base::Result<Info> win32Backend::FocusAt(int32_t x, int32_t y) {
  // Held to the end, so watches cannot read the foreground while it is being changed.
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("window/win32: backend closed");
  HWND hwnd = WindowFromPoint(POINT{x, y});
  if (hwnd == nullptr) return Info{};
  // The window under the point can be a control deep inside another window; this climbs to its
  // top-level window.
  HWND root = GetAncestor(hwnd, GA_ROOT);
  if (root == nullptr) root = hwnd;
  if (!IsWindowVisible(root)) return Info{};
  const std::string cls = classOf(root);
  // Window classes of the desktop and the taskbars, which are left alone.
  if (cls == "Progman" || cls == "WorkerW" || cls == "Shell_TrayWnd" || cls == "Shell_SecondaryTrayWnd") {
    return Info{};
  }
  if (auto r = setForeground(root); !r) return base::Fail(r.error());
  // Makes the watches look again even if no foreground event reaches them. Their refreshes wait
  // for mu_, so they run after this call has finished.
  for (winWatch* w : watches_) w->poke();
  Info info = infoForWindow(root);
  log::Debug("window/win32: focused", {{"x", x}, {"y", y}, {"app", info.AppID}});
  return info;
}

}  // namespace

// The display name matters on X11 only and is ignored here.
std::shared_ptr<Backend> New(const std::string&) { return std::make_shared<win32Backend>(); }

}  // namespace kavrin::window
