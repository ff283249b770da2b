// The few POSIX calls that tests use to set up their surroundings, in their
// Windows forms. The Windows build includes this ahead of every test source,
// so the same tests run on both platforms.
#pragma once

#include <direct.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable.
inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// Replaces the template's trailing "XXXXXX" and makes the folder.
inline char* mkdtemp(char* tmpl) {
  const size_t n = strlen(tmpl);
  if (n < 6 || strcmp(tmpl + n - 6, "XXXXXX") != 0) return nullptr;
  for (int attempt = 0; attempt < 100; attempt++) {
    memcpy(tmpl + n - 6, "XXXXXX", 6);
    if (_mktemp_s(tmpl, n + 1) != 0) return nullptr;
    if (_mkdir(tmpl) == 0) return tmpl;
  }
  return nullptr;
}
