/*
 * Quotes arguments for a Windows command line and supplies small helpers for exit texts, random
 * file-name digits and reading an error file back. composeArgs passes each argument through
 * escapeArg; the other functions are independent.
 */
#include "server/internal/elevation/elevation.h"

#include <fmt/format.h>

#include <fstream>
#include <random>
#include <sstream>

namespace kavrin::elevation {

std::string escapeArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  if (s.find_first_of(" \t\"") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  // Length of the backslash run just before the current character, already written once. For a\"b
  // it is 1 at the quote, so two more are added, giving "a\\\"b".
  size_t backslashes = 0;
  for (char c : s) {
    if (c == '\\') {
      out.push_back(c);
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The backslashes before a quote once more, then the escaped quote.
      out.append(backslashes + 1, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Doubled before the closing quote, so that it stays a closing quote.
  out.append(backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string composeArgs(std::span<const std::string> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += escapeArg(args[i]);
  }
  return out;
}

std::string exitStatusText(int code) { return fmt::format("exit status {}", code); }

std::string randomHex() {
  std::random_device rd;
  // One draw fills the upper 32 bits, the other the lower; zero padding keeps 16 digits.
  const uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return fmt::format("{:016x}", v);
}

std::string ReadErrorFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kavrin::elevation
