#include "server/cmd/zemblar-server/app.h"

namespace kavrin {

// The pen goes out through /dev/uhid as a tablet digitizer, else through
// /dev/uinput as a simpler pen device; both need the user's access.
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
          "kavrin cannot open /dev/uhid, so drawing programs see a simpler pen device that some of them do "
          "not take "
          "as a tablet. Give your user access to /dev/uinput and /dev/uhid, then start kavrin again."};
}

}  // namespace kavrin
