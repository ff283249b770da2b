/*
 * Loads the GL library and the shader compiler it relies on, then resolves entry points with
 * GetProcAddress through LoadProcs. Either library failing to load ends the attempt before any
 * lookup.
 */
#include <windows.h>

#include "ruvo/internal/gl/gl.h"

namespace ruvo::internal::gl {

namespace {

constexpr const wchar_t* kLibrary = L"libGLESv2.dll";
constexpr const char* kLibraryName = "libGLESv2.dll";
// The OpenGL ES library compiles its shaders with the Direct3D compiler.
constexpr const wchar_t* kCompiler = L"d3dcompiler_47.dll";
constexpr const char* kCompilerName = "d3dcompiler_47.dll";

// Cuts the line end and full stop so the text fits inside a longer message: "Access is
// denied.\r\n" becomes "Access is denied". A code without system text gives "error" and its
// number.
std::string systemErrorText(DWORD code) {
  char buf[512];
  // Ignoring inserts matters because some system messages hold placeholders such as %1 and no
  // arguments are passed.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof(buf), nullptr);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '.')) --n;
  if (n == 0) return fmt::format("error {}", code);
  return std::string(buf, n);
}

}  // namespace

base::Result<void> loadGLESv2Procs(Procs* out) {
  // This flag limits the search to the default directories, which leaves out the current directory
  // and PATH.
  HMODULE lib = LoadLibraryExW(kLibrary, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (lib == nullptr) {
    return base::Fail(
        base::Errorf("gl: failed to load {}: {}", kLibraryName, systemErrorText(GetLastError())));
  }
  // Kept loaded for the GL library; not used otherwise.
  HMODULE compiler = LoadLibraryExW(kCompiler, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (compiler == nullptr) {
    return base::Fail(
        base::Errorf("gl: failed to load {}: {}", kCompilerName, systemErrorText(GetLastError())));
  }
  return LoadProcs(out, kLibraryName, [lib](const char* name, std::string* why) -> void* {
    FARPROC p = GetProcAddress(lib, name);
    if (p == nullptr) *why = systemErrorText(GetLastError());
    return reinterpret_cast<void*>(p);
  });
}

}  // namespace ruvo::internal::gl
