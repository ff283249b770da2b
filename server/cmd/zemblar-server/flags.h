// The program's command-line flags: `v` and `autostart`, each with one or two
// leading dashes, as bare switches or with "=true"/"=false".
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

namespace kavrin {

struct Flags {
  bool verbose = false;             // v: enable debug logging
  bool startedByAutostart = false;  // autostart: started by the login autostart entry
  bool help = false;
};

inline constexpr const char* kUsage =
    "Usage of zemblar-server:\n"
    "  -autostart\n"
    "    \tstarted by the login autostart entry: stay in the tray\n"
    "  -v\tenable debug logging\n";

// Parses the arguments after the program name. Errors name the bad argument.
base::Result<Flags> parseFlags(std::span<const std::string_view> args);

}  // namespace kavrin
