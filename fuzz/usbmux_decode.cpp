// Feeds arbitrary bytes to the USB multiplexing service client's reader as the
// body of one message (a property list, XML or binary): whatever comes back,
// an error or a message, must come without a crash, and the event made of a
// message must carry its texts as read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server/internal/usbmux/usbmux.h"

namespace usbmux = kavrin::usbmux;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = usbmux::decodeMessage(base::ByteView(data, size));
  if (!m) return 0;
  auto e = usbmux::toEvent(*m);
  check(e.Type == m->MessageType);
  if (m->MessageType == "Attached" && m->Properties) {
    check(e.SerialNumber == m->Properties->SerialNumber && e.ConnType == m->Properties->ConnectionType);
  }
  return 0;
}
