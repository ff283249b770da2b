#include "server/cmd/zemblar-server/app.h"

namespace kavrin {

// The pen goes out as a pen tablet through /dev/uhid (the digitizer) or
// /dev/uinput (the uinput tablet); either needs the user's access. Only a
// pen that reaches programs as a plain pointer is "not a tablet".
NoticeText penSupportNotice(input::PenSupport support) {
  if (support == input::PenNone) {
    return {
        "kavrin cannot send pen input on this computer",
        "Pencil mode can still move the pointer and click. Turn on mouse emulation on the tablet to use it "
        "that "
        "way. To draw with the pen, give your user access to /dev/uinput and /dev/uhid, then start kavrin "
        "again."};
  }
  return {"kavrin is not sending your pen as a tablet",
          "kavrin cannot make its pen tablet, so drawing programs see a mouse instead of a pen and get no "
          "pressure. Give your user access to /dev/uinput and /dev/uhid, then start kavrin again."};
}

}  // namespace kavrin
