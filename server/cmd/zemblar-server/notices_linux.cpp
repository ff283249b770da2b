// The notice texts of Linux: the pen's device access and the command that grants it.
#include <string>
#include <string_view>

#include "base/exepath.h"
#include "server/cmd/zemblar-server/app.h"

namespace kavrin {

namespace {

// A path as a shell takes it: as it stands when it needs no quoting.
std::string shellWord(std::string_view s) {
  bool plain = !s.empty();
  for (char c : s) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':';
    plain = plain && safe;
  }
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string penAccessCommand(std::string_view exe) { return shellWord(exe) + " --provision --vmulti"; }

// The pen goes out as a pen tablet through /dev/uhid (the digitizer) or
// /dev/uinput (the uinput tablet); either needs the user's access, which
// the provisioning verb gives through a udev rule (one administrator
// prompt). Only a pen that reaches programs as a plain pointer is "not a
// tablet".
NoticeText penSupportNotice(input::PenSupport support) {
  auto exe = base::LaunchPath();
  const std::string remedy =
      "To give your user the pen devices (/dev/uinput and /dev/uhid), run this once; it asks "
      "for administrator rights:\n\n" +
      penAccessCommand(exe ? exe->string() : std::string("zemblar-server")) + "\n\nThen start kavrin again.";
  if (support == input::PenNone) {
    return {
        "kavrin cannot send pen input on this computer",
        "Pencil mode can still move the pointer and click. Turn on mouse emulation on the tablet to use it "
        "that way. " +
            remedy};
  }
  return {"kavrin is not sending your pen as a tablet",
          "kavrin cannot make its pen tablet, so drawing programs see a mouse instead of a pen and get no "
          "pressure. " +
              remedy};
}

}  // namespace kavrin
