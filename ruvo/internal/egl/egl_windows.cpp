// EGL on Windows: libEGL.dll (an OpenGL ES implementation over Direct3D, as
// ANGLE ships it), loaded on first use with the system's safe search
// directories; the window context only.
#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "base/win32_windows.h"
#include "base/winerror_windows.h"
#include "ruvo/internal/egl/context_shared.h"
#include "ruvo/internal/egl/egl.h"

namespace ruvo::internal::egl {

namespace {

// The EGL types and names used here (EGL 1.5's values).
using EGLint = int32_t;
using EGLBoolean = unsigned;
using EGLDisplay = void*;
using EGLConfig = void*;
using EGLContext = void*;
using EGLSurface = void*;
using EGLNativeDisplayType = HDC;
using EGLNativeWindowType = HWND;

// EGL_OPENGL_ES2_BIT and EGL_WINDOW_BIT are both 4 but belong to different masks: the first is a
// value for EGL_RENDERABLE_TYPE, the second for EGL_SURFACE_TYPE.
constexpr EGLint EGL_RENDERABLE_TYPE = 0x3040, EGL_SURFACE_TYPE = 0x3033, EGL_BLUE_SIZE = 0x3022,
                 EGL_GREEN_SIZE = 0x3023, EGL_RED_SIZE = 0x3024, EGL_CONFIG_CAVEAT = 0x3027,
                 EGL_NONE = 0x3038, EGL_NATIVE_VISUAL_ID = 0x302E, EGL_OPENGL_ES2_BIT = 4, EGL_WINDOW_BIT = 4;

constexpr const wchar_t* kLibrary = L"libEGL.dll";
constexpr const char* kLibraryName = "libEGL.dll";
// LOAD_LIBRARY_SEARCH_DEFAULT_DIRS: the program's folder and the system's,
// never the current directory.
constexpr DWORD kSafeSearch = 0x1000;

// The entry points looked up in the library, named without their egl prefix. The shared window
// context is a template over this type and works through a pointer to it. WINAPI has to stay in
// each signature: on 32-bit x86 it selects the calling convention, and a mismatch would unbalance
// the stack.
struct Procs {
  EGLBoolean(WINAPI* ChooseConfig)(EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint*) = nullptr;
  EGLContext(WINAPI* CreateContext)(EGLDisplay, EGLConfig, EGLContext, const EGLint*) = nullptr;
  EGLSurface(WINAPI* CreateWindowSurface)(EGLDisplay, EGLConfig, EGLNativeWindowType,
                                          const EGLint*) = nullptr;
  EGLBoolean(WINAPI* DestroyContext)(EGLDisplay, EGLContext) = nullptr;
  EGLBoolean(WINAPI* DestroySurface)(EGLDisplay, EGLSurface) = nullptr;
  EGLBoolean(WINAPI* GetConfigAttrib)(EGLDisplay, EGLConfig, EGLint, EGLint*) = nullptr;
  EGLDisplay(WINAPI* GetDisplay)(EGLNativeDisplayType) = nullptr;
  EGLint(WINAPI* GetError)() = nullptr;
  EGLBoolean(WINAPI* Initialize)(EGLDisplay, EGLint*, EGLint*) = nullptr;
  EGLBoolean(WINAPI* MakeCurrent)(EGLDisplay, EGLSurface, EGLSurface, EGLContext) = nullptr;
  EGLBoolean(WINAPI* ReleaseThread)() = nullptr;
  EGLBoolean(WINAPI* SwapInterval)(EGLDisplay, EGLint) = nullptr;
  EGLBoolean(WINAPI* SwapBuffers)(EGLDisplay, EGLSurface) = nullptr;
  EGLBoolean(WINAPI* Terminate)(EGLDisplay) = nullptr;
  const char*(WINAPI* QueryString)(EGLDisplay, EGLint) = nullptr;
  EGLBoolean(WINAPI* WaitClient)() = nullptr;
};

// Loaded once; every later caller gets the same outcome, the error included.
base::Result<const Procs*> loadEGL() {
  // Static, so the returned pointer stays valid for as long as the program runs and each context
  // can keep it. The module handle is not freed after a successful load, as that would leave these
  // function pointers dangling.
  static Procs p;
  static base::Result<void> outcome;
  static std::once_flag once;
  // Callers on other threads wait here until the first one has finished, so none sees a
  // half-filled table.
  std::call_once(once, [] {
    HMODULE lib = LoadLibraryExW(kLibrary, nullptr, kSafeSearch);
    if (lib == nullptr) {
      outcome = base::Fail(
          base::Errorf("egl: failed to load {}: {}", kLibraryName, base::WinErrorText(GetLastError())));
      return;
    }
    // Looks up one function and stores it in fn. After the first failure the remaining calls do
    // nothing, so the kept error names the first missing function and a partly filled table is not
    // handed out.
    auto find = [&](auto& fn, const char* name) {
      if (!outcome) return;
      // decltype(fn) is a reference to the function pointer, so the reference is stripped to get
      // the pointer type to cast to.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
          reinterpret_cast<void*>(GetProcAddress(lib, name)));
      if (fn == nullptr) {
        outcome = base::Fail(base::Errorf("failed to locate {} in {}: {}", name, kLibraryName,
                                          base::WinErrorText(GetLastError())));
      }
    };
    find(p.ChooseConfig, "eglChooseConfig");
    find(p.CreateContext, "eglCreateContext");
    find(p.CreateWindowSurface, "eglCreateWindowSurface");
    find(p.DestroyContext, "eglDestroyContext");
    find(p.DestroySurface, "eglDestroySurface");
    find(p.GetConfigAttrib, "eglGetConfigAttrib");
    find(p.GetDisplay, "eglGetDisplay");
    find(p.GetError, "eglGetError");
    find(p.Initialize, "eglInitialize");
    find(p.MakeCurrent, "eglMakeCurrent");
    find(p.ReleaseThread, "eglReleaseThread");
    find(p.SwapInterval, "eglSwapInterval");
    find(p.SwapBuffers, "eglSwapBuffers");
    find(p.Terminate, "eglTerminate");
    find(p.QueryString, "eglQueryString");
    find(p.WaitClient, "eglWaitClient");
  });
  if (!outcome) return base::Fail(outcome.error());
  return &p;
}

using shared::hasExtension;

}  // namespace

// The shared window context plus the native visual of the chosen config; visualID stays 0 when the
// context is made without a config.
struct Context::State : shared::windowContext<Procs, EGLNativeWindowType> {
  EGLint visualID = 0;
};

Context::Context(std::unique_ptr<State> s) : s_(std::move(s)) {}

Context::~Context() { Release(); }

// Builds a context in a fixed order: library, display, initialization, config, then the context
// itself. The window surface is made separately by CreateSurface.
base::Result<std::unique_ptr<Context>> Context::New(void* nativeDisplay, unsigned long) {
  auto procs = loadEGL();
  if (!procs) return base::Fail(procs.error());
  const Procs& p = **procs;
  auto s = std::make_unique<State>();
  s->p = &p;
  s->disp = p.GetDisplay(static_cast<EGLNativeDisplayType>(nativeDisplay));
  // A null argument asks EGL for its default display, the fallback when the given device context
  // yields none.
  if (s->disp == nullptr) s->disp = p.GetDisplay(nullptr);
  if (s->disp == nullptr) return base::Fail(base::Errorf("eglGetDisplay failed: {:#x}", p.GetError()));
  // From here on the Context owns the state, so an early return below destroys it and runs
  // Release, which cleans up whatever has been set up so far.
  std::unique_ptr<Context> c(new Context(std::move(s)));
  State& st = *c->s_;
  auto exts = st.initialize();
  if (!exts) return base::Fail(exts.error());
  // Name and value pairs, closed by a single EGL_NONE. The EGL_NONE before the last is the value
  // of EGL_CONFIG_CAVEAT and rules out slow or non-conformant configs. The colour sizes are
  // minimums, so a config with more than 8 bits per channel may also match.
  const EGLint attribs[] = {EGL_RENDERABLE_TYPE,
                            EGL_OPENGL_ES2_BIT,
                            EGL_SURFACE_TYPE,
                            EGL_WINDOW_BIT,
                            EGL_BLUE_SIZE,
                            8,
                            EGL_GREEN_SIZE,
                            8,
                            EGL_RED_SIZE,
                            8,
                            EGL_CONFIG_CAVEAT,
                            EGL_NONE,
                            EGL_NONE};
  // Receives the number of configs written, at most 1 here.
  EGLint n = 0;
  if (!p.ChooseConfig(st.disp, attribs, &st.config, 1, &n)) {
    return base::Fail(base::Errorf("eglChooseConfig failed: {:#x}", p.GetError()));
  }
  // eglChooseConfig succeeds even when nothing matches, so the count needs its own check. A null
  // config is accepted for context creation only with EGL_KHR_no_config_context; without that
  // extension there is nothing to create the context from.
  if (n == 0) {
    st.config = nullptr;
    if (!hasExtension(*exts, "EGL_KHR_no_config_context"))
      return base::Fail("eglChooseConfig returned no configs");
  } else if (!p.GetConfigAttrib(st.disp, st.config, EGL_NATIVE_VISUAL_ID, &st.visualID)) {
    return base::Fail("newContext: eglGetConfigAttrib for _EGL_NATIVE_VISUAL_ID failed");
  }
  if (auto r = st.createContext(); !r) return base::Fail(r.error());
  return c;
}

// The window handle travels as an integer in the portable interface and is turned back into an
// HWND here.
base::Result<void> Context::CreateSurface(uintptr_t nativeWindow) {
  return s_->createSurface(reinterpret_cast<EGLNativeWindowType>(nativeWindow));
}
base::Result<void> Context::MakeCurrent() { return s_->makeCurrent(); }
void Context::ReleaseCurrent() { s_->releaseCurrent(); }
void Context::EnableVSync(bool on) { s_->enableVSync(on); }
base::Result<void> Context::Present() { return s_->present(); }
// ANGLE's surfaces are presented whole, and their age is not asked.
base::Result<void> Context::PresentChanged(image::Rectangle) { return s_->present(); }
// ANGLE resizes its surfaces with their windows.
base::Result<void> Context::FollowWindowSize() { return base::Ok(); }
// By EGL's buffer-age convention 0 means that the back buffer's contents are undefined, so a
// caller cannot build on an earlier frame.
int Context::BufferAge() { return 0; }
bool Context::SendsWholeSurfaces() const { return false; }
base::Result<Context::ReadPart> Context::ReadBack(image::Rectangle, std::span<uint8_t>) {
  return base::Fail("egl: no read-back presentation on Windows");
}
void Context::ReleaseSurface() { s_->releaseSurface(); }
// Keeps s_ itself, so Major and SRGB can still be read afterwards. The destructor calls this again
// after an explicit Release, so the shared release has to tolerate a second run.
void Context::Release() {
  if (s_) s_->release();
}
int Context::Major() const { return s_->major; }
bool Context::SRGB() const { return s_->srgb; }

}  // namespace ruvo::internal::egl
