// The texts of a start that cannot go on.
#include "server/cmd/zemblar-server/startfailure.h"

namespace kavrin {

std::string settingsFailureText(const base::Result<std::string>& dir, const base::Error& err) {
  if (!dir) return noSettingsFolderText(dir.error());
  if (std::string why = unusableSettingsText(*dir); !why.empty()) return why;
  return "kavrin cannot start: its settings in " + *dir + " cannot be used.\n\n" + err.message();
}

std::string startFailureText(const base::Error& err) { return "kavrin cannot start.\n\n" + err.message(); }

}  // namespace kavrin
