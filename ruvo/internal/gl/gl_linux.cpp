/*
 * Opens the GL library with dlopen and hands LoadProcs a dlsym lookup, with the dlerror text as
 * the reason for a failure.
 */
#include <dlfcn.h>

#include "ruvo/internal/gl/gl.h"

namespace ruvo::internal::gl {

namespace {
constexpr const char* kLibrary = "libGLESv2.so.2";
}

base::Result<void> loadGLESv2Procs(Procs* out) {
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* err = dlerror();
    return base::Fail(base::Errorf("gl: failed to load {}: {}", kLibrary, err ? err : "unknown error"));
  }
  // The library stays loaded for the life of the process.
  return LoadProcs(out, kLibrary, [lib](const char* name, std::string* why) {
    // Drops any older error, so that the text read after a failed dlsym belongs to this name.
    dlerror();
    void* sym = dlsym(lib, name);
    if (sym == nullptr) {
      const char* err = dlerror();
      *why = err ? err : "symbol not found";
    }
    return sym;
  });
}

}  // namespace ruvo::internal::gl
