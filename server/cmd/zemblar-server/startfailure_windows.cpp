// On Windows the settings folder is %APPDATA%\kavrin; the message names
// the folder and the failure itself.
#include "server/cmd/zemblar-server/startfailure.h"

namespace kavrin {

std::string noSettingsFolderText(const base::Error& why) {
  return "kavrin cannot start: it does not know where to keep its settings.\n\nAPPDATA is not set (" +
         why.message() + "). Sign in to Windows as usual and start kavrin again.";
}

std::string unusableSettingsText(const std::string&) { return ""; }

}  // namespace kavrin
