#include "server/internal/elevation/elevation.h"

namespace kavrin::elevation {

std::string quoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // The backslashes before a quote, doubled, then the escaped quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote, doubled so it stays a closing quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string joinArgs(std::span<const std::string> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += quoteArg(args[i]);
  }
  return out;
}

std::vector<std::string> pkexecArgv(const std::string& pkexec, const std::string& exe,
                                    std::span<const std::string> args) {
  std::vector<std::string> argv = {pkexec, exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace kavrin::elevation
