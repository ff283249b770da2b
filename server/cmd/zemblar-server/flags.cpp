// The command-line flags' parsing.
#include "server/cmd/zemblar-server/flags.h"

#include <fmt/format.h>

namespace kavrin {

namespace {

// Matches exact spellings only, so "yes", "tRUE" and the empty value of "-v=" are errors.
base::Result<bool> boolValue(std::string_view name, std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return base::Fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error\n", v, name));
}

}  // namespace

// Works left to right, so a repeated flag's last value wins: "-v -v=false" leaves verbose false.
base::Result<Flags> parseFlags(std::span<const std::string_view> args) {
  Flags f;
  for (std::string_view a : args) {
    // The size check also ends parsing at a lone "-" or an empty argument, and keeps a[1] below in
    // range.
    if (a.size() < 2 || a[0] != '-') break;  // flags end at the first non-flag
    if (a == "--") break;
    // Strips at most two dashes: "---v" leaves "-v", which the next check rejects.
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Fail(fmt::format("bad flag syntax: {}\n", a));
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      // Must be taken before name is cut down to the part ahead of the '='.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* target = nullptr;
    if (name == "v") {
      target = &f.verbose;
    } else if (name == "autostart") {
      target = &f.startedByAutostart;
    } else if (name == "h" || name == "help") {
      // Help is what was asked for, whatever follows.
      f.help = true;
      // Flags already set are kept, and a value is ignored: "-h=false" still asks for help.
      return f;
    } else {
      return base::Fail(fmt::format("flag provided but not defined: -{}\n", name));
    }
    if (value) {
      auto b = boolValue(name, *value);
      if (!b) return base::Fail(b.error());
      *target = *b;
    } else {
      *target = true;
    }
  }
  return f;
}

}  // namespace kavrin
