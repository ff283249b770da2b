// The embedded licence texts as licenses.py writes them (private to the
// package).
#pragma once

#include <cstddef>

namespace kavrin::assets::data {

struct LicenseFile {
  const char* key;
  const unsigned char* text;
  size_t size;
};

extern const LicenseFile licenseFiles[];
extern const size_t licenseFileCount;

}  // namespace kavrin::assets::data
