// The hand-off scripts of both platforms, so that tests check each anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/internal/update/update.h"

namespace kavrin::update {

// A POSIX shell word that stands for exactly `s`.
std::string shQuote(std::string_view s);
// `s` in double quotes for a cmd script, or an error when some character of
// it would still change what the script runs.
base::Result<std::string> cmdQuote(std::string_view s);

// The cmd script, lines ending in CR LF.
base::Result<std::string> windowsScript(int64_t pid, std::string_view installer, std::string_view exe,
                                        bool skipDrivers);
// The sh script; the installer must sit in a working folder of the update,
// which the script removes.
base::Result<std::string> linuxScript(const processIdentity& self, const std::filesystem::path& installer,
                                      const std::filesystem::path& exe, bool skipDrivers,
                                      const scriptWait& wait);

}  // namespace kavrin::update
