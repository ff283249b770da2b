// The toolkit's debug switch: the RUVODEBUG environment variable, read once
// per process, turns on debug lines of toolkit subsystems. The flags are
// atomic and may be read from any task.
#pragma once

#include <atomic>
#include <cstdio>
#include <string_view>

namespace ruvo::internal::debug {

inline constexpr std::string_view kDebugVariable = "RUVODEBUG";
inline constexpr std::string_view kTextSubsystem = "text";
inline constexpr std::string_view kSilentFlag = "silent";

// Whether text debug lines are written.
extern std::atomic<bool> Text;

// Reads RUVODEBUG the first time it is called; later calls do nothing.
void Parse();

// The body of Parse for one value of the variable (`set` false when it is
// unset); the usage text goes to `out` when asked for.
void parseValue(bool set, std::string_view value, std::FILE* out);

}  // namespace ruvo::internal::debug
