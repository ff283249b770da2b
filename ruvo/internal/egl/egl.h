// EGL contexts: the window context (an OpenGL ES 3 or 2 context with a
// window surface, on the window's own native display) and the headless one
// used by tests and benchmarks (an OpenGL ES or desktop OpenGL context
// without any surface, on Mesa's surfaceless platform or, failing that, on
// the first EGL device).
//
// libEGL.so.1 (libEGL.dll on Windows, where only the window context exists)
// is opened at run time; nothing is linked at build time. A
// context is made current on one thread at a time; a window context belongs
// to its window's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "ruvo/image/image.h"

namespace ruvo::internal::egl {

// A display, context and (once made) window surface for one native window.
// Every call fails with the EGL error number in its text.
class Context {
 public:
  // Initialises EGL on `nativeDisplay` (an X Display*, or a window's device
  // context on Windows), chooses a
  // configuration (preferring one whose native visual is `visualID`, when
  // not 0) and makes an OpenGL ES 3 context, else an OpenGL ES 2 one.
  static base::Result<std::unique_ptr<Context>> New(void* nativeDisplay, unsigned long visualID = 0);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The window surface for `nativeWindow` (an X Window, or an HWND), in the
  // sRGB colour space where the display offers it.
  base::Result<void> CreateSurface(uintptr_t nativeWindow);
  base::Result<void> MakeCurrent();
  void ReleaseCurrent();
  void EnableVSync(bool on);
  base::Result<void> Present();
  // Presents, telling the display that only `changed` (window pixels from
  // the top-left corner) differs from the last present where it can hear it
  // (EGL_KHR_swap_buffers_with_damage or the EXT one); a whole swap
  // otherwise, or when nothing changed.
  base::Result<void> PresentChanged(image::Rectangle changed);
  // Brings the surface's buffers to its window's size as a frame starts.
  // EGL resizes a window surface at a swap at the latest, and Mesa's software
  // display no sooner: a surface presented by reading back, which does not
  // swap, is swapped once when its window's size changed, putting the last
  // frame, which the window shows already. Nothing to do otherwise.
  base::Result<void> FollowWindowSize();
  // What the surface's back buffer holds as a frame starts: the frame
  // presented that many presents ago (1: the last), or 0, unknown.
  int BufferAge();
  // Whether the display draws in software and its swap sends the whole
  // surface to the X server however little changed (Mesa's swrast): a window
  // there presents faster by putting what changed itself, read with ReadBack.
  bool SendsWholeSurfaces() const;
  // The byte order of the pixels ReadBack gives.
  enum class Order { RGBA, BGRA };
  struct ReadPart {
    image::Rectangle r;  // the part read
    Order order = Order::RGBA;
  };
  // Copies `r` (window pixels from the top-left corner) of the back buffer,
  // as far as it lies inside the buffer (the window's size as the frame
  // started, FollowWindowSize), into `dst`: the top row first, 4 bytes a
  // pixel, rows as wide as the part read, which it returns with the pixels'
  // byte order: BGRA where the driver reads it as it stores it (a copy),
  // RGBA otherwise. The window then presents by reading back and swaps only
  // to follow its size: the back buffer keeps every frame (BufferAge 1
  // while the size stays).
  base::Result<ReadPart> ReadBack(image::Rectangle r, std::span<uint8_t> dst);
  void ReleaseSurface();
  // Releases the surface and the context and terminates the display.
  void Release();
  // The OpenGL ES version the context has (3 or 2).
  int Major() const;
  bool SRGB() const;

  struct State;

 private:
  explicit Context(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

struct HeadlessOptions {
  // Desktop OpenGL (a core profile) instead of OpenGL ES.
  bool Desktop = false;
  // The major version asked for: 3 or 2 for OpenGL ES; desktop asks for 3.2.
  int Major = 3;
};

class HeadlessContext {
 public:
  // A new context, current on the calling thread.
  static base::Result<std::unique_ptr<HeadlessContext>> New(const HeadlessOptions& opts = {});
  ~HeadlessContext();
  HeadlessContext(const HeadlessContext&) = delete;
  HeadlessContext& operator=(const HeadlessContext&) = delete;

  base::Result<void> MakeCurrent();
  void ReleaseCurrent();

  struct State;

 private:
  explicit HeadlessContext(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace ruvo::internal::egl
