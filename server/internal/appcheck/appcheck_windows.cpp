// Krita on Windows keeps "kritarc" in the local application-data folder and,
// without the pointer-input key, reads the pen through WinTab.
#include <cstdlib>

#include "server/internal/appcheck/appcheck.h"

namespace kavrin::appcheck {

const appcheck::Verdict kritaMissingKeyVerdict = VerdictBlocked;
const bool kritaPointerInputApplies = true;

std::optional<std::string> kritarcPath() {
  const char* dir = std::getenv("LOCALAPPDATA");
  if (dir == nullptr || dir[0] == '\0') return std::nullopt;
  std::string path(dir);
  if (!path.ends_with('\\') && !path.ends_with('/')) path += '\\';
  return path + "kritarc";
}

}  // namespace kavrin::appcheck
