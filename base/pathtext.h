// A path as UTF-8 text and back, the same on both systems. (path::string()
// and a path made from a std::string use the ANSI code page on Windows, so
// any name outside it would come out wrong.)
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

inline std::string PathToUTF8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

inline std::filesystem::path PathFromUTF8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace base
