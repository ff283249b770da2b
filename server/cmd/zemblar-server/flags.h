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

// The maintenance verbs each do one job and end with an exit code; they are
// found anywhere on the command line, before any flag is looked at.
inline constexpr const char* kUsage =
    "Usage of zemblar-server:\n"
    "  -autostart\n"
    "    \tstarted by the login autostart entry: stay in the tray\n"
    "  -v\tenable debug logging\n"
    "Maintenance (each does one job, asks for administrator rights when it needs them, and ends):\n"
#ifdef _WIN32
    "  --provision [--vmulti folder] [--vigem] [--firewall port]\tinstall the pen driver from its folder, "
    "the gamepad driver and the firewall rules, as far as missing\n"
    "  --install-vigem-driver [error-file]\tinstall the gamepad driver\n"
    "  --add-firewall-rules [port [error-file]]\tlet devices through Windows Firewall on the port "
    "(44444 when none is given)\n"
    "  --cleanup\tremove the drivers, the firewall rules and the Start on Login entry\n"
    "  --cleanup-all\tas --cleanup, and remove the settings folder\n"
    "  --cleanup-machine\tremove the drivers and the firewall rules (already as administrator)\n";
#else
    "  --provision [--vmulti] [--vigem] [--firewall port]\tgive your user the pen (--vmulti) or gamepad "
    "(--vigem) devices, and open the firewall on the port, as far as missing\n"
    "  --install-vigem-driver [error-file]\tgive your user the gamepad devices (/dev/uinput, /dev/uhid)\n"
    "  --add-firewall-rules [port [error-file]]\topen the active firewall (ufw or firewalld) on the port "
    "(44444 when none is given)\n"
    "  --cleanup\tremove the udev rules and the firewall rules kavrin wrote, and the Start on Login entry\n"
    "  --cleanup-all\tas --cleanup, and remove the settings folder\n"
    "  --cleanup-machine\tremove the udev rules and the firewall rules kavrin wrote (already as root)\n";
#endif

// Parses the arguments after the program name. Errors name the bad argument.
base::Result<Flags> parseFlags(std::span<const std::string_view> args);

}  // namespace kavrin
