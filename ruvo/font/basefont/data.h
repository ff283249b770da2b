// The embedded TrueType files of the built-in family, in the order of the
// build's file list (the generated source defines them).
#pragma once

#include <cstddef>

namespace ruvo::font::basefont::data {

struct File {
  const unsigned char* begin;
  const unsigned char* end;
};

inline constexpr size_t kFileCount = 8;
extern const File kFiles[kFileCount];

}  // namespace ruvo::font::basefont::data
