// For tests on Linux: a copy of the running test program whose file is
// replaced while it runs, so that the kernel names its executable
// "<path> (deleted)", as after a package upgrade of a running program.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/exepath.h"

namespace base {

// The copy's side, called before any test runs (from a static initialiser
// that an environment variable of the parent's choosing switches on): waits
// for the parent's word that the copy's file has been replaced.
inline void WaitUntilReplaced() {
  char c = 0;
  while (::read(0, &c, 1) == 1 && c != '\n') {
  }
}

// Starts a copy of this program at `copy`, replaces the copy's file while it
// waits in WaitUntilReplaced, lets it go on and gives its wait status (-1
// when it could not be started).
inline int RunReplacedCopy(const std::filesystem::path& copy) {
  auto self = ExecutablePath();
  if (!self) return -1;
  std::filesystem::copy_file(*self, copy);
  FILE* child = ::popen(("'" + copy.string() + "'").c_str(), "w");
  if (child == nullptr) return -1;
  const std::filesystem::path next = copy.string() + ".new";
  std::filesystem::copy_file(*self, next);
  std::filesystem::rename(next, copy);
  std::fputs("\n", child);
  return ::pclose(child);
}

}  // namespace base
