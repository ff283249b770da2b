// Version texts: "major.minor.patch", with git describe's "-N-gHASH" after a
// tag counting as N commits past it, and "-dirty" ignored.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "server/internal/update/update.h"

namespace kavrin::update {

namespace {

// Gives at least one piece, and empty ones are kept: "1." becomes "1" and "", which decimal() then
// refuses. The pieces point into the text passed in.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A decimal integer of digits only that fits a signed 64-bit number.
std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return v;
}

}  // namespace

// For example, "1.4.2-3-gabc-dirty" loses "-dirty", then gives 3 commits and leaves "1.4.2" for
// the numbers.
std::optional<version> parseVersion(std::string_view text) {
  std::string_view s = base::TrimASCIISpace(text);
  constexpr std::string_view dirty = "-dirty";
  if (s.ends_with(dirty)) s.remove_suffix(dirty.size());
  if (s.empty()) return std::nullopt;

  version v;
  std::string rest(s);
  auto pieces = split(s, '-');
  if (pieces.size() >= 3 && pieces.back().starts_with('g')) {
    auto commits = decimal(pieces[pieces.size() - 2]);
    if (!commits) return std::nullopt;
    v.commits = *commits;
    rest.clear();
    // Hyphens within the tag are put back, so "1.0-rc1-2-gab" leaves "1.0-rc1", which fails
    // because "0-rc1" is not a number.
    for (size_t i = 0; i + 2 < pieces.size(); i++) {
      if (i > 0) rest.push_back('-');
      rest.append(pieces[i]);
    }
  }

  auto parts = split(rest, '.');
  // Missing parts stay zero, so "1.2" equals "1.2.0".
  if (parts.size() > 3) return std::nullopt;
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < parts.size(); i++) {
    auto n = decimal(parts[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return v;
}

int Compare(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  if (!va) return vb ? -1 : 0;
  if (!vb) return 1;
  // Fields compare in the order they are declared, commits last: 1.2.0-5-gab is newer than 1.2.0
  // and older than 1.2.1.
  if (*va < *vb) return -1;
  if (*va > *vb) return 1;
  return 0;
}

bool Newer(std::string_view running, std::string_view offered) {
  // Both must parse, because Compare also gives -1 when only the running version is unreadable.
  return parseVersion(running) && parseVersion(offered) && Compare(running, offered) == -1;
}

}  // namespace kavrin::update
