// EGL contexts. Here only the headless one used by tests and benchmarks: an
// OpenGL ES (or desktop OpenGL) context without any surface, on Mesa's
// surfaceless platform or, failing that, on the first EGL device. The
// window-bound contexts live with the window code.
//
// libEGL.so.1 is opened at run time; nothing is linked at build time. A
// context is made current on one thread at a time.
#pragma once

#include <memory>

#include "base/error.h"

namespace ruvo::internal::egl {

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
