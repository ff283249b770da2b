/*
 * Turns the debug variable's comma-separated list into flags, once per process. Parse reads the
 * environment and hands the value to parseValue, which takes its output stream as a parameter so
 * that it can run without either.
 */
#include "ruvo/internal/debug/debug.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

namespace ruvo::internal::debug {

std::atomic<bool> Text{false};

void parseValue(bool set, std::string_view value, std::FILE* out) {
  if (!set) return;
  bool usage = false, silent = false;
  while (true) {
    size_t comma = value.find(',');
    std::string_view entry = value.substr(0, comma);
    if (entry == kTextSubsystem) {
      Text.store(true);
    } else if (entry == kSilentFlag) {
      silent = true;
    } else {
      usage = true;
    }
    // A trailing comma leaves one more, empty entry, so "text," enables text and also counts as
    // invalid.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // Decided after the whole list is read, so the silent flag works in any position.
  if (usage && !silent) {
    fmt::print(
        out,
        "Usage of {}:\n\tA comma-delimited list of debug subsystems to enable. Currently recognized "
        "systems:\n\n\t- {}: text debug info including system font resolution\n\t- {}: silence this usage "
        "message even if {} contains invalid content\n",
        kDebugVariable, kTextSubsystem, kSilentFlag, kDebugVariable);
  }
}

void Parse() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* v = std::getenv(std::string(kDebugVariable).c_str());
    parseValue(v != nullptr, v != nullptr ? v : "", stderr);
  });
}

}  // namespace ruvo::internal::debug
