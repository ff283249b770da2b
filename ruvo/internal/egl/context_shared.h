// The window context's EGL steps that both platforms take alike, over the
// platform's own table of loaded entry points: the context (OpenGL ES 3,
// else 2), the window surface (sRGB where offered, else plain), making it
// current, presenting and the release. Each platform keeps its loading, its
// display and its choice of configuration.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace ruvo::internal::egl::shared {

// EGL 1.5's values of the names used here.
inline constexpr int32_t kExtensions = 0x3055, kContextClientVersion = 0x3098, kGLColorspace = 0x309D,
                         kGLColorspaceSRGB = 0x3089, kNone = 0x3038;

// Whether the space-separated extension list holds name.
inline bool hasExtension(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const size_t sp = list.find(' ');
    if (list.substr(0, sp) == name) return true;
    if (sp == std::string_view::npos) break;
    list.remove_prefix(sp + 1);
  }
  return false;
}

// One window's display, context and surface. Procs holds the entry points
// (GetError, Initialize, QueryString, CreateContext, CreateWindowSurface,
// MakeCurrent, SwapInterval, SwapBuffers, WaitClient, DestroySurface,
// DestroyContext, Terminate);
// NativeWindow is the platform's window handle. Null handles are EGL's
// "none" on both platforms.
template <typename Procs, typename NativeWindow>
struct windowContext {
  const Procs* p = nullptr;
  void* disp = nullptr;
  void* config = nullptr;
  void* ctx = nullptr;
  void* surf = nullptr;
  int major = 0;
  bool srgb = false;
  bool surfaceless = false;

  // Initialises disp and returns its extension list (EGL's own text, valid
  // until the display ends). A display that fails is dropped: there is
  // nothing to terminate.
  base::Result<std::string_view> initialize() {
    int32_t eglMajor = 0, eglMinor = 0;
    if (!p->Initialize(disp, &eglMajor, &eglMinor)) {
      const int32_t code = p->GetError();
      disp = nullptr;
      return base::Fail(base::Errorf("eglInitialize failed: {:#x}", code));
    }
    const char* text = p->QueryString(disp, kExtensions);
    const std::string_view exts = text != nullptr ? text : "";
    // The colour space is core from EGL 1.5 on.
    srgb = eglMajor > 1 || eglMinor >= 5 || hasExtension(exts, "EGL_KHR_gl_colorspace");
    surfaceless = hasExtension(exts, "EGL_KHR_surfaceless_context");
    return exts;
  }

  // An OpenGL ES 3 context, else an OpenGL ES 2 one, on config.
  base::Result<void> createContext() {
    for (int version : {3, 2}) {
      const int32_t attribs[] = {kContextClientVersion, version, kNone};
      ctx = p->CreateContext(disp, config, nullptr, attribs);
      if (ctx != nullptr) {
        major = version;
        return base::Ok();
      }
    }
    return base::Fail(base::Errorf("eglCreateContext failed: {:#x}", p->GetError()));
  }

  base::Result<void> createSurface(NativeWindow win) {
    const int32_t srgbAttribs[] = {kGLColorspace, kGLColorspaceSRGB, kNone};
    const int32_t plain[] = {kNone};
    surf = p->CreateWindowSurface(disp, config, win, srgb ? srgbAttribs : plain);
    if (surf == nullptr && srgb) {
      // Some drivers refuse the colour space, and then for good: the
      // renderer encodes sRGB itself.
      srgb = false;
      surf = p->CreateWindowSurface(disp, config, win, plain);
    }
    if (surf == nullptr) {
      return base::Fail(
          base::Errorf("newContext: eglCreateWindowSurface failed {:#x} (sRGB={})", p->GetError(), srgb));
    }
    return base::Ok();
  }

  base::Result<void> makeCurrent() {
    if (surf == nullptr && !surfaceless) {
      return base::Fail("no surface created yet EGL_KHR_surfaceless_context is not supported");
    }
    if (!p->MakeCurrent(disp, surf, surf, ctx)) {
      return base::Fail(base::Errorf("eglMakeCurrent error {:#x}", p->GetError()));
    }
    return base::Ok();
  }

  void releaseCurrent() {
    if (disp != nullptr) p->MakeCurrent(disp, nullptr, nullptr, nullptr);
  }

  void enableVSync(bool on) { (void)p->SwapInterval(disp, on ? 1 : 0); }

  base::Result<void> present() {
    if (!p->SwapBuffers(disp, surf)) {
      return base::Fail(base::Errorf("eglSwapBuffers failed ({:x})", p->GetError()));
    }
    return base::Ok();
  }

  void releaseSurface() {
    if (surf == nullptr) return;
    p->WaitClient();
    releaseCurrent();
    p->DestroySurface(disp, surf);
    surf = nullptr;
  }

  // The surface, the context, then the display: this display belongs to the
  // window alone (its own native display), so nothing else uses it.
  void release() {
    if (p == nullptr) return;
    releaseSurface();
    if (ctx != nullptr) {
      p->DestroyContext(disp, ctx);
      ctx = nullptr;
    }
    if (disp != nullptr) {
      p->Terminate(disp);
      disp = nullptr;
    }
  }
};

}  // namespace ruvo::internal::egl::shared
