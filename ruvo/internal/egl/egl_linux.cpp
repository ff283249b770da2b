#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ruvo/internal/egl/context_shared.h"
#include "ruvo/internal/egl/egl.h"

namespace ruvo::internal::egl {

namespace {

constexpr const char* kLibrary = "libEGL.so.1";

// The EGL entry points, from libEGL.so.1 (never closed once opened).
struct Procs {
  PFNEGLGETPROCADDRESSPROC GetProcAddress = nullptr;
  PFNEGLGETERRORPROC GetError = nullptr;
  PFNEGLQUERYSTRINGPROC QueryString = nullptr;
  PFNEGLGETPLATFORMDISPLAYEXTPROC GetPlatformDisplayEXT = nullptr;
  PFNEGLQUERYDEVICESEXTPROC QueryDevicesEXT = nullptr;
  PFNEGLINITIALIZEPROC Initialize = nullptr;
  PFNEGLTERMINATEPROC Terminate = nullptr;
  PFNEGLBINDAPIPROC BindAPI = nullptr;
  PFNEGLCHOOSECONFIGPROC ChooseConfig = nullptr;
  PFNEGLCREATECONTEXTPROC CreateContext = nullptr;
  PFNEGLDESTROYCONTEXTPROC DestroyContext = nullptr;
  PFNEGLMAKECURRENTPROC MakeCurrent = nullptr;
  // The window context's.
  PFNEGLGETDISPLAYPROC GetDisplay = nullptr;
  PFNEGLGETCONFIGATTRIBPROC GetConfigAttrib = nullptr;
  PFNEGLCREATEWINDOWSURFACEPROC CreateWindowSurface = nullptr;
  PFNEGLDESTROYSURFACEPROC DestroySurface = nullptr;
  PFNEGLSWAPBUFFERSPROC SwapBuffers = nullptr;
  PFNEGLSWAPINTERVALPROC SwapInterval = nullptr;
  PFNEGLWAITCLIENTPROC WaitClient = nullptr;
  PFNEGLQUERYSURFACEPROC QuerySurface = nullptr;
};

// The OpenGL ES calls that read a window's back buffer, through
// eglGetProcAddress (EGL_KHR_get_all_proc_addresses): the program links no
// GL library.
struct readGL {
  using Enum = unsigned;
  void (*GetIntegerv)(Enum, int*) = nullptr;
  void (*BindFramebuffer)(Enum, unsigned) = nullptr;
  void (*BindBuffer)(Enum, unsigned) = nullptr;
  void (*PixelStorei)(Enum, int) = nullptr;
  void (*ReadPixels)(int, int, int, int, Enum, Enum, void*) = nullptr;
  Enum (*GetError)() = nullptr;
  const unsigned char* (*GetString)(Enum) = nullptr;

  static constexpr Enum kFramebuffer = 0x8D40, kReadFramebuffer = 0x8CA8, kFramebufferBinding = 0x8CA6,
                        kReadFramebufferBinding = 0x8CAA, kPixelPackBuffer = 0x88EB,
                        kPixelPackBufferBinding = 0x88ED, kPackAlignment = 0x0D05, kPackRowLength = 0x0D02,
                        kRGBA = 0x1908, kBGRA = 0x80E1, kUnsignedByte = 0x1401, kExtensions = 0x1F03;

  bool load(const Procs& p) {
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p.GetProcAddress(name));
      return fn != nullptr;
    };
    return get(GetIntegerv, "glGetIntegerv") && get(BindFramebuffer, "glBindFramebuffer") &&
           get(BindBuffer, "glBindBuffer") && get(PixelStorei, "glPixelStorei") &&
           get(ReadPixels, "glReadPixels") && get(GetError, "glGetError") && get(GetString, "glGetString");
  }
};

base::Result<const Procs*> loadProcs() {
  static Procs p;
  static base::Result<void> outcome = []() -> base::Result<void> {
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* err = dlerror();
      return base::Fail(base::Errorf("egl: failed to load {}: {}", kLibrary, err ? err : "unknown error"));
    }
    p.GetProcAddress = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(lib, "eglGetProcAddress"));
    if (p.GetProcAddress == nullptr) return base::Fail("egl: no eglGetProcAddress");
    auto get = [&](const char* name) { return reinterpret_cast<void*>(p.GetProcAddress(name)); };
    p.GetError = reinterpret_cast<PFNEGLGETERRORPROC>(get("eglGetError"));
    p.QueryString = reinterpret_cast<PFNEGLQUERYSTRINGPROC>(get("eglQueryString"));
    p.GetPlatformDisplayEXT =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(get("eglGetPlatformDisplayEXT"));
    p.QueryDevicesEXT = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(get("eglQueryDevicesEXT"));
    p.Initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(get("eglInitialize"));
    p.Terminate = reinterpret_cast<PFNEGLTERMINATEPROC>(get("eglTerminate"));
    p.BindAPI = reinterpret_cast<PFNEGLBINDAPIPROC>(get("eglBindAPI"));
    p.ChooseConfig = reinterpret_cast<PFNEGLCHOOSECONFIGPROC>(get("eglChooseConfig"));
    p.CreateContext = reinterpret_cast<PFNEGLCREATECONTEXTPROC>(get("eglCreateContext"));
    p.DestroyContext = reinterpret_cast<PFNEGLDESTROYCONTEXTPROC>(get("eglDestroyContext"));
    p.MakeCurrent = reinterpret_cast<PFNEGLMAKECURRENTPROC>(get("eglMakeCurrent"));
    p.GetDisplay = reinterpret_cast<PFNEGLGETDISPLAYPROC>(get("eglGetDisplay"));
    p.GetConfigAttrib = reinterpret_cast<PFNEGLGETCONFIGATTRIBPROC>(get("eglGetConfigAttrib"));
    p.CreateWindowSurface = reinterpret_cast<PFNEGLCREATEWINDOWSURFACEPROC>(get("eglCreateWindowSurface"));
    p.DestroySurface = reinterpret_cast<PFNEGLDESTROYSURFACEPROC>(get("eglDestroySurface"));
    p.SwapBuffers = reinterpret_cast<PFNEGLSWAPBUFFERSPROC>(get("eglSwapBuffers"));
    p.SwapInterval = reinterpret_cast<PFNEGLSWAPINTERVALPROC>(get("eglSwapInterval"));
    p.WaitClient = reinterpret_cast<PFNEGLWAITCLIENTPROC>(get("eglWaitClient"));
    p.QuerySurface = reinterpret_cast<PFNEGLQUERYSURFACEPROC>(get("eglQuerySurface"));
    if (!p.GetError || !p.QueryString || !p.Initialize || !p.Terminate || !p.BindAPI || !p.ChooseConfig ||
        !p.CreateContext || !p.DestroyContext || !p.MakeCurrent || !p.GetDisplay || !p.GetConfigAttrib ||
        !p.CreateWindowSurface || !p.DestroySurface || !p.SwapBuffers || !p.SwapInterval || !p.WaitClient ||
        !p.QuerySurface) {
      return base::Fail("egl: missing core EGL entry points");
    }
    return base::Ok();
  }();
  if (!outcome) return base::Fail(outcome.error());
  return &p;
}

using shared::hasExtension;

base::Error eglError(const Procs& p, std::string_view call) {
  EGLint code = p.GetError();
  return base::Errorf("{} failed: {:#x}", call, code).WithCode(code);
}

// Keeps the GPU drivers that EGL has loaded for good: terminating a window's
// display unloads them with it, and the next window would load them again
// (tens of megabytes, and their process-wide state lost mid-way).
//
// The names are gathered first and opened after the walk: the walk holds the
// loader's list lock, and a dlopen inside it waits for the loader's own lock,
// which another thread's dlopen (a window on another thread loading its
// driver) holds while it waits for the list lock: the two threads waited for
// each other for good.
void pinDrivers() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<std::string> drivers;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
          if (name.find("/dri/") != std::string_view::npos && name.ends_with("_dri.so")) {
            static_cast<std::vector<std::string>*>(data)->emplace_back(name);
          }
          return 0;
        },
        &drivers);
    for (const std::string& name : drivers) {
      // Only a new reference with the flag: the library is loaded.
      (void)dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
  });
}

}  // namespace

// ---- Window context ---------------------------------------------------------

struct Context::State : shared::windowContext<Procs, EGLNativeWindowType> {
  // EGL_KHR_swap_buffers_with_damage's call or the EXT one's (the same).
  PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC swapWithDamage = nullptr;
  bool bufferAge = false;  // EGL_EXT_buffer_age
  bool software = false;   // Mesa's swrast: a swap puts the whole surface
  readGL gl;
  // Whether the context reads BGRA (GL_EXT_read_format_bgra), which Mesa's
  // software buffers hold: a copy, where RGBA swaps each pixel's bytes.
  // Asked at the first read, with the context current.
  std::optional<bool> readsBGRA;
  // The rows as GL gives them, bottom first.
  std::vector<uint8_t> upsideDown;
  // Presenting by reading back: no swap since the first read, but for
  // FollowWindowSize's.
  bool readingBack = false;
  // The window's size as the last frame started (FollowWindowSize): the
  // size of the buffers it drew in, which the driver sizes afterwards, at
  // the frame's first drawing, from the window's size then.
  image::Point bufferSize{-1, -1};
  // The surface's size when the last frame started.
  image::Point lastSize{-1, -1};

  image::Point surfaceSize() const {
    EGLint w = 0, h = 0;
    if (surf == nullptr || !p->QuerySurface(disp, surf, EGL_WIDTH, &w) ||
        !p->QuerySurface(disp, surf, EGL_HEIGHT, &h)) {
      return {};
    }
    return {w, h};
  }
};

Context::Context(std::unique_ptr<State> s) : s_(std::move(s)) {}

Context::~Context() { Release(); }

base::Result<std::unique_ptr<Context>> Context::New(void* nativeDisplay, unsigned long visualID) {
  auto procs = loadProcs();
  if (!procs) return base::Fail(procs.error());
  const Procs& p = **procs;
  auto s = std::make_unique<State>();
  s->p = &p;
  // The X11 platform by name: left to guess, EGL may take the X Display for
  // another platform's native display.
  const char* clientExts = p.QueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (p.GetPlatformDisplayEXT && hasExtension(clientExts ? clientExts : "", "EGL_EXT_platform_x11")) {
    s->disp = p.GetPlatformDisplayEXT(EGL_PLATFORM_X11_EXT, nativeDisplay, nullptr);
  }
  if (s->disp == EGL_NO_DISPLAY) s->disp = p.GetDisplay(static_cast<EGLNativeDisplayType>(nativeDisplay));
  if (s->disp == EGL_NO_DISPLAY) return base::Fail(base::Errorf("eglGetDisplay failed: {:#x}", p.GetError()));
  std::unique_ptr<Context> c(new Context(std::move(s)));
  State& st = *c->s_;
  auto exts = st.initialize();
  if (!exts) return base::Fail(exts.error());
  pinDrivers();
  if (!p.BindAPI(EGL_OPENGL_ES_API)) return base::Fail(eglError(p, "eglBindAPI"));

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
  constexpr EGLint kMaxConfigs = 64;
  EGLConfig configs[kMaxConfigs];
  EGLint n = 0;
  if (!p.ChooseConfig(st.disp, attribs, configs, kMaxConfigs, &n)) {
    return base::Fail(base::Errorf("eglChooseConfig failed: {:#x}", p.GetError()));
  }
  if (n == 0 && !hasExtension(*exts, "EGL_KHR_no_config_context")) {
    return base::Fail("eglChooseConfig returned no configs");
  }
  if (n > 0) {
    // The window was made with its screen's visual: a configuration of
    // another visual cannot draw into it.
    st.config = configs[0];
    for (EGLint i = 0; visualID != 0 && i < n; i++) {
      EGLint vid = 0;
      if (p.GetConfigAttrib(st.disp, configs[i], EGL_NATIVE_VISUAL_ID, &vid) &&
          static_cast<unsigned long>(vid) == visualID) {
        st.config = configs[i];
        break;
      }
    }
  }
  if (auto r = st.createContext(); !r) return base::Fail(r.error());
  for (const char* ext : {"EGL_KHR_swap_buffers_with_damage", "EGL_EXT_swap_buffers_with_damage"}) {
    if (st.swapWithDamage == nullptr && hasExtension(*exts, ext)) {
      st.swapWithDamage = reinterpret_cast<PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC>(
          p.GetProcAddress(std::string_view(ext).starts_with("EGL_KHR") ? "eglSwapBuffersWithDamageKHR"
                                                                        : "eglSwapBuffersWithDamageEXT"));
    }
  }
  st.bufferAge = hasExtension(*exts, "EGL_EXT_buffer_age");
  if (hasExtension(*exts, "EGL_MESA_query_driver")) {
    auto name = reinterpret_cast<PFNEGLGETDISPLAYDRIVERNAMEPROC>(p.GetProcAddress("eglGetDisplayDriverName"));
    const char* driver = name != nullptr ? name(st.disp) : nullptr;
    st.software = driver != nullptr && std::string_view(driver) == "swrast" && st.gl.load(p);
  }
  return c;
}

base::Result<void> Context::CreateSurface(uintptr_t nativeWindow) {
  return s_->createSurface(static_cast<EGLNativeWindowType>(nativeWindow));
}
base::Result<void> Context::MakeCurrent() { return s_->makeCurrent(); }
void Context::ReleaseCurrent() { s_->releaseCurrent(); }
void Context::EnableVSync(bool on) { s_->enableVSync(on); }
base::Result<void> Context::Present() { return s_->present(); }

base::Result<void> Context::PresentChanged(image::Rectangle changed) {
  State& s = *s_;
  const image::Point size = s.surfaceSize();
  const image::Rectangle all{{}, size};
  changed = changed.Intersect(all);
  if (s.swapWithDamage == nullptr || changed.Empty() || changed == all) return s.present();
  // EGL's rectangles count rows from the bottom.
  const EGLint rect[4] = {changed.Min.X, size.Y - changed.Max.Y, changed.Dx(), changed.Dy()};
  if (!s.swapWithDamage(s.disp, s.surf, rect, 1)) {
    return base::Fail(base::Errorf("eglSwapBuffersWithDamage failed ({:x})", s.p->GetError()));
  }
  return base::Ok();
}

base::Result<void> Context::FollowWindowSize() {
  State& s = *s_;
  const image::Point size = s.surfaceSize();
  // A window resized while its frame was drawing swaps once more than it
  // needs, never once less.
  const bool stale = s.readingBack && size != s.bufferSize;
  s.bufferSize = size;
  if (stale) return s.present();
  return base::Ok();
}

int Context::BufferAge() {
  State& s = *s_;
  const image::Point size = s.surfaceSize();
  const bool sameSize = size == s.lastSize;
  s.lastSize = size;
  if (s.readingBack) return sameSize ? 1 : 0;
  EGLint age = 0;
  if (!s.bufferAge || !s.p->QuerySurface(s.disp, s.surf, EGL_BUFFER_AGE_EXT, &age)) return 0;
  return std::max(age, 0);
}

bool Context::SendsWholeSurfaces() const { return s_->software && s_->swapWithDamage == nullptr; }

base::Result<Context::ReadPart> Context::ReadBack(image::Rectangle r, std::span<uint8_t> dst) {
  State& s = *s_;
  if (!s.software) return base::Fail("egl: reading back is for software displays");
  // The rows count from the bottom of the buffers the frame drew in, which
  // keep their size however the window changed since.
  const image::Point size = s.bufferSize.X >= 0 ? s.bufferSize : s.surfaceSize();
  r = r.Intersect({{}, size});
  if (r.Empty()) return ReadPart{r};
  const size_t row = size_t(r.Dx()) * 4;
  if (dst.size() < row * size_t(r.Dy())) return base::Fail("egl: read-back destination too small");
  const readGL& g = s.gl;
  if (!s.readsBGRA) {
    const auto* exts = reinterpret_cast<const char*>(g.GetString(readGL::kExtensions));
    s.readsBGRA = exts != nullptr && hasExtension(exts, "GL_EXT_read_format_bgra");
  }
  const Order order = *s.readsBGRA ? Order::BGRA : Order::RGBA;
  const bool es3 = s.major >= 3;
  // The renderer keeps a mirror of the GL state: everything changed here is
  // put back as it was.
  int fbo = 0, packBuffer = 0, rowLength = 0, alignment = 4;
  g.GetIntegerv(es3 ? readGL::kReadFramebufferBinding : readGL::kFramebufferBinding, &fbo);
  g.GetIntegerv(readGL::kPackAlignment, &alignment);
  if (es3) {
    g.GetIntegerv(readGL::kPixelPackBufferBinding, &packBuffer);
    g.GetIntegerv(readGL::kPackRowLength, &rowLength);
  }
  const readGL::Enum target = es3 ? readGL::kReadFramebuffer : readGL::kFramebuffer;
  g.BindFramebuffer(target, 0);
  g.PixelStorei(readGL::kPackAlignment, 4);
  if (es3) {
    if (packBuffer != 0) g.BindBuffer(readGL::kPixelPackBuffer, 0);
    if (rowLength != 0) g.PixelStorei(readGL::kPackRowLength, 0);
  }
  (void)g.GetError();
  s.upsideDown.resize(row * size_t(r.Dy()));
  g.ReadPixels(r.Min.X, size.Y - r.Max.Y, r.Dx(), r.Dy(), order == Order::BGRA ? readGL::kBGRA : readGL::kRGBA,
               readGL::kUnsignedByte, s.upsideDown.data());
  const readGL::Enum err = g.GetError();
  g.BindFramebuffer(target, unsigned(fbo));
  g.PixelStorei(readGL::kPackAlignment, alignment);
  if (es3) {
    if (packBuffer != 0) g.BindBuffer(readGL::kPixelPackBuffer, unsigned(packBuffer));
    if (rowLength != 0) g.PixelStorei(readGL::kPackRowLength, rowLength);
  }
  if (err != 0) return base::Fail(base::Errorf("egl: glReadPixels failed: {:#x}", err));
  // GL's rows come bottom first.
  for (int y = 0; y < r.Dy(); y++) {
    std::memcpy(dst.data() + size_t(y) * row, s.upsideDown.data() + size_t(r.Dy() - 1 - y) * row, row);
  }
  s.readingBack = true;
  return ReadPart{r, order};
}
void Context::ReleaseSurface() { s_->releaseSurface(); }
// The display belongs to the window's own X connection, which closes after
// it: nothing else uses it.
void Context::Release() {
  if (s_) s_->release();
}
int Context::Major() const { return s_->major; }
bool Context::SRGB() const { return s_->srgb; }

// ---- Headless context -------------------------------------------------------

struct HeadlessContext::State {
  const Procs* p = nullptr;
  EGLDisplay dpy = EGL_NO_DISPLAY;
  EGLContext ctx = EGL_NO_CONTEXT;
};

HeadlessContext::HeadlessContext(std::unique_ptr<State> s) : s_(std::move(s)) {}

HeadlessContext::~HeadlessContext() {
  if (!s_ || !s_->p) return;
  const Procs& p = *s_->p;
  if (s_->ctx != EGL_NO_CONTEXT) {
    p.MakeCurrent(s_->dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    p.DestroyContext(s_->dpy, s_->ctx);
  }
  // The display stays initialised: EGL displays are shared per process and
  // terminating one under another context's feet breaks that context.
}

base::Result<std::unique_ptr<HeadlessContext>> HeadlessContext::New(const HeadlessOptions& opts) {
  auto procs = loadProcs();
  if (!procs) return base::Fail(procs.error());
  const Procs& p = **procs;
  auto s = std::make_unique<State>();
  s->p = &p;

  const char* clientExts = p.QueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  std::string_view exts = clientExts ? clientExts : "";
  if (p.GetPlatformDisplayEXT && hasExtension(exts, "EGL_MESA_platform_surfaceless")) {
    s->dpy = p.GetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  }
  if (s->dpy == EGL_NO_DISPLAY && p.GetPlatformDisplayEXT && p.QueryDevicesEXT &&
      hasExtension(exts, "EGL_EXT_platform_device")) {
    EGLDeviceEXT dev = nullptr;
    EGLint n = 0;
    if (p.QueryDevicesEXT(1, &dev, &n) && n > 0) {
      s->dpy = p.GetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, dev, nullptr);
    }
  }
  if (s->dpy == EGL_NO_DISPLAY) {
    return base::Fail("egl: no headless platform (EGL_MESA_platform_surfaceless or EGL_EXT_platform_device)");
  }
  EGLint major = 0, minor = 0;
  if (!p.Initialize(s->dpy, &major, &minor)) return base::Fail(eglError(p, "eglInitialize"));
  const char* dpyExts = p.QueryString(s->dpy, EGL_EXTENSIONS);
  if (!hasExtension(dpyExts ? dpyExts : "", "EGL_KHR_surfaceless_context")) {
    return base::Fail("egl: the display cannot make a context current without a surface");
  }
  if (!p.BindAPI(opts.Desktop ? EGL_OPENGL_API : EGL_OPENGL_ES_API))
    return base::Fail(eglError(p, "eglBindAPI"));

  EGLint renderable =
      opts.Desktop ? EGL_OPENGL_BIT : (opts.Major >= 3 ? EGL_OPENGL_ES3_BIT : EGL_OPENGL_ES2_BIT);
  const EGLint configAttribs[] = {EGL_RENDERABLE_TYPE, renderable, EGL_RED_SIZE,   8, EGL_GREEN_SIZE, 8,
                                  EGL_BLUE_SIZE,       8,          EGL_ALPHA_SIZE, 8, EGL_NONE};
  EGLConfig config = EGL_NO_CONFIG_KHR;
  EGLint nconfig = 0;
  if (!p.ChooseConfig(s->dpy, configAttribs, &config, 1, &nconfig) || nconfig == 0) {
    if (!hasExtension(dpyExts ? dpyExts : "", "EGL_KHR_no_config_context")) {
      return base::Fail("egl: no suitable config");
    }
    config = EGL_NO_CONFIG_KHR;
  }
  EGLint ctxAttribs[8];
  int n = 0;
  ctxAttribs[n++] = EGL_CONTEXT_MAJOR_VERSION;
  ctxAttribs[n++] = opts.Desktop ? 3 : opts.Major;
  if (opts.Desktop) {
    ctxAttribs[n++] = EGL_CONTEXT_MINOR_VERSION;
    ctxAttribs[n++] = 2;
    ctxAttribs[n++] = EGL_CONTEXT_OPENGL_PROFILE_MASK;
    ctxAttribs[n++] = EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT;
  }
  ctxAttribs[n++] = EGL_NONE;
  s->ctx = p.CreateContext(s->dpy, config, EGL_NO_CONTEXT, ctxAttribs);
  if (s->ctx == EGL_NO_CONTEXT) return base::Fail(eglError(p, "eglCreateContext"));
  std::unique_ptr<HeadlessContext> c(new HeadlessContext(std::move(s)));
  if (auto r = c->MakeCurrent(); !r) return base::Fail(r.error());
  return c;
}

base::Result<void> HeadlessContext::MakeCurrent() {
  const Procs& p = *s_->p;
  if (!p.MakeCurrent(s_->dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, s_->ctx)) {
    return base::Fail(eglError(p, "eglMakeCurrent"));
  }
  return base::Ok();
}

void HeadlessContext::ReleaseCurrent() {
  s_->p->MakeCurrent(s_->dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

}  // namespace ruvo::internal::egl
