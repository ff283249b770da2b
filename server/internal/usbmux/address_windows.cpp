#include "server/internal/usbmux/usbmux.h"

namespace kavrin::usbmux {

// The Apple Mobile Device Service listens on the loopback host only.
std::string defaultServiceAddress() { return "localhost:27015"; }

std::string serviceMissingText() {
  return "Apple Mobile Device Service not found (install iTunes or Apple Devices from the Microsoft Store)";
}

}  // namespace kavrin::usbmux
