// Package autostart: the entry that starts the program when the user logs
// on. On Windows the value "KavrinServer" in the per-user Run key; on Linux
// the XDG autostart entry "KavrinServer.desktop" in the user's autostart
// folder. Both hold this executable's quoted path and the flag --autostart.
// Keeps no state; safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrin::autostart {

// The value's (or the entry's) name.
inline constexpr const char* valueName = "KavrinServer";
inline constexpr const char* flagName = "autostart";

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<void> Enable() = 0;
  // A missing entry counts as success.
  virtual base::Result<void> Disable() = 0;
  // The entry exists (whatever it starts).
  virtual bool IsEnabled() = 0;
  // The entry starts this very executable with the flag, byte for byte as
  // Enable would write it: a moved executable makes it stale.
  virtual bool IsCurrent() = 0;
};

// The entry of this user for this executable.
std::unique_ptr<Manager> New();

// `location` replaces the Run key's path under HKEY_CURRENT_USER (Windows) or
// the autostart folder (Linux); `exe` replaces this executable's path. Empty
// means the default.
std::unique_ptr<Manager> newWith(std::string location, std::string exe);

// The path between two double quotes.
std::string quoteWindowsPath(std::string_view exe);
// The Run value: the quoted path, a blank and "--autostart".
std::string runValue(std::string_view exe);

// A Desktop Entry Exec argument: quoted, with '"', '`', '$' and '\' escaped
// by a backslash inside the quotes, then the string value's own escapes
// (backslash, line breaks, tab) and '%' doubled so that no field code forms.
std::string execArg(std::string_view arg);
// The Exec value: the executable's path as one argument and "--autostart".
std::string execValue(std::string_view exe);
// The whole entry.
std::string desktopEntry(std::string_view exe);
// The raw value of `key` in the [Desktop Entry] group, if the text has one.
std::optional<std::string> desktopValue(std::string_view text, std::string_view key);

}  // namespace kavrin::autostart
