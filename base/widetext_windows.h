// UTF-8 text to and from the wchar_t strings of the Windows API (UTF-16 on
// Windows), for the Windows files of every package.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace base {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the Windows API's wchar_t is UTF-16");

// For a W function: invalid UTF-8 becomes U+FFFD.
inline std::wstring ToWide(std::string_view s) {
  const std::u16string u = ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}

// From a W function: a lone surrogate becomes U+FFFD.
inline std::string FromWide(std::wstring_view w) {
  return FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

}  // namespace base
