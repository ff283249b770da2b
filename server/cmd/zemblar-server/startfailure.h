// What a person is told when kavrin cannot start because its settings
// cannot be used: the folder or file and what is wrong with it, found by
// looking at them after the failure, with what to do about it.
#pragma once

#include <string>

#include "base/error.h"

namespace kavrin {

// The message for a start whose settings could not be loaded: `dir` is
// where the settings folder was looked for (an error when there is none),
// `err` the load's failure.
std::string settingsFailureText(const base::Result<std::string>& dir, const base::Error& err);

// The message for any other failure that ends the start.
std::string startFailureText(const base::Error& err);

// This platform's part: the text for a folder that cannot be found (`why`:
// what finding it said), and for a folder, or a file in it, that is there
// but cannot be used, when the platform can tell why (empty: it cannot).
std::string noSettingsFolderText(const base::Error& why);
std::string unusableSettingsText(const std::string& dir);

}  // namespace kavrin
