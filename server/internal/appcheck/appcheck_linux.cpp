// Krita on Linux keeps its settings in the XDG configuration folder
// ($XDG_CONFIG_HOME, by default ~/.config) as "kritarc". It reads tablets
// through XInput2 there and has no WinTab mode: its Windows pointer-input
// setting, set or not, changes nothing, so Krita is not checked at all.
#include <cstdlib>

#include "server/internal/appcheck/appcheck.h"

namespace kavrin::appcheck {

const appcheck::Verdict kritaMissingKeyVerdict = VerdictOK;
const bool kritaPointerInputApplies = false;

std::optional<std::string> kritarcPath() {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/kritarc";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return std::string(home) + "/.config/kritarc";
}

}  // namespace kavrin::appcheck
