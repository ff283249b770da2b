#include "server/internal/usbmux/usbmux.h"

namespace kavrin::usbmux {

// The Apple Mobile Device Service listens on the loopback host only.
std::string defaultServiceAddress() { return "localhost:27015"; }

}  // namespace kavrin::usbmux
