#include "server/internal/usbmux/usbmux.h"

namespace kavrin::usbmux {

// usbmuxd's socket; the same protocol as the Windows service's TCP port.
std::string defaultServiceAddress() { return "UNIX:/var/run/usbmuxd"; }

std::string serviceMissingText() {
  return "usbmuxd not found (install it on Debian or Ubuntu with: sudo apt install usbmuxd)";
}

}  // namespace kavrin::usbmux
