// The hand-off scripts. Both platforms' texts are built here so that each
// can be checked on any machine; updateScript picks this platform's.
#include "server/internal/update/script.h"

#include <string>

#include "base/pathtext.h"
#include "base/text.h"
#include "server/internal/update/update.h"

namespace kavrin::update {

namespace {

// The working folder's name starts so; the script removes only such a folder.
constexpr std::string_view workDirPrefix = "kavrin-update-";

}  // namespace

// Makes one shell word in which nothing is expanded. An empty text gives '', which is still a
// word.
std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
      // added and the quoting opens again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// Refuses difficult characters instead of escaping them. Spaces and "&" pass, since they are
// literal inside the quotes.
base::Result<std::string> cmdQuote(std::string_view s) {
  // Unsigned, so that UTF-8 bytes from 0x80 up do not count as negative and fall under the control
  // character test.
  for (unsigned char c : s) {
    // A double quote ends the quoting; cmd expands % (and ! where delayed
    // expansion is on) even inside quotes; control characters end a line.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '%' || c == '!') {
      return base::Fail(base::Errorf("path {} cannot be written safely into a cmd script", base::Quote(s)));
    }
  }
  return "\"" + std::string(s) + "\"";
}

// The script looks for the process up to 60 times with about a second between looks, then installs
// and starts the program. If the process is still there it goes straight to the clean-up, without
// installing.
base::Result<std::string> windowsScript(int64_t pid, std::string_view installer, std::string_view exe,
                                        bool skipDrivers) {
  auto inst = cmdQuote(installer);
  if (!inst) return base::Fail(inst.error());
  auto prog = cmdQuote(exe);
  if (!prog) return base::Fail(prog.error());
  // The empty "" after start is its window title; without it the quoted program path would be
  // taken as the title. A successful run also falls through :giveup, so the installer is deleted
  // either way. In the last line "(goto)" ends the batch context first, and the script then
  // deletes itself.
  const std::string lines[] = {
      "@echo off",
      "setlocal",
      fmt::format("set PID={}", pid),
      "set /a TRIES=0",
      ":wait",
      "tasklist /FI \"PID eq %PID%\" 2>nul | find \"%PID%\" >nul",
      "if errorlevel 1 goto gone",
      "set /a TRIES+=1",
      "if %TRIES% GEQ 60 goto giveup",
      "ping -n 2 127.0.0.1 >nul",
      "goto wait",
      ":gone",
      *inst + " /CURRENTUSER /VERYSILENT /SUPPRESSMSGBOXES /NORESTART" + (skipDrivers ? " /SKIPDRIVERS" : ""),
      "start \"\" " + *prog + " --autostart",
      ":giveup",
      "del /q " + *inst + " >nul 2>&1",
      "(goto) 2>nul & del \"%~f0\"",
  };
  std::string out;
  // cmd expects CRLF line ends; its search for labels is unreliable in files with bare line feeds.
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

base::Result<std::string> linuxScript(const processIdentity& self, const std::filesystem::path& installer,
                                      const std::filesystem::path& exe, bool skipDrivers,
                                      const scriptWait& wait) {
  const std::filesystem::path folder = installer.parent_path();
  // Checked before a line is written, because the script ends with rm -rf on this folder. An
  // installer directly in /tmp, say, is refused.
  if (!folder.filename().string().starts_with(workDirPrefix)) {
    return base::Fail(base::Errorf("installer {} is not in a working folder of the update",
                                   base::Quote(installer.string())));
  }
  // Forward slashes whatever the building platform, so that the text is the
  // same wherever it is made.
  const std::string script = (folder / linuxScriptName).generic_string();
  std::string out;
  out += "#!/bin/sh\n";
  out += "# Hands over to a new kavrin Server: waits for the running one to end,\n";
  out += "# installs the new version, starts it in the tray and cleans up.\n";
  // Numbers go in bare, while paths pass through shQuote here and are later used as quoted
  // variables.
  out += fmt::format("PID={}\n", self.pid);
  out += fmt::format("START={}\n", self.startTime);
  out += "INSTALLER=" + shQuote(installer.generic_string()) + "\n";
  out += "PROGRAM=" + shQuote(exe.generic_string()) + "\n";
  out += "SCRIPT=" + shQuote(script) + "\n";
  out += "FOLDER=" + shQuote(folder.generic_string()) + "\n";
  out += "cd / || exit 1\n";
  // running splits $stat into words without quotes. Switching off file name expansion keeps a "*"
  // in it from turning into file names.
  out += "set -f\n";
  out += "# The same process: its number and its start time; a zombie has ended.\n";
  out += "running() {\n";
  out += "  stat=$(cat \"/proc/$PID/stat\" 2>/dev/null) || return 1\n";
  // The process name in /proc/PID/stat stands in parentheses and may itself contain spaces or ")",
  // so the text is cut after the last ") ". What remains begins with field 3, the state, which
  // puts the start time, field 22, at ${20}.
  out += "  set -- ${stat##*\") \"}\n";
  // The start time tells this process from a later one that was given the same number.
  out += "  [ \"$1\" != Z ] && [ \"${20}\" = \"$START\" ]\n";
  out += "}\n";
  // Deletes the running script too. Linux keeps an unlinked file readable while it is open, so the
  // shell can still finish.
  out += "cleanup() {\n";
  out += "  rm -f -- \"$INSTALLER\" \"$SCRIPT\"\n";
  out += "  rm -rf -- \"$FOLDER\"\n";
  out += "}\n";
  out += "tries=0\n";
  out += "while running; do\n";
  out += "  tries=$((tries + 1))\n";
  // With 3 looks the script gives up at the third look that finds the process alive, after two
  // pauses, and cleans up without installing.
  out += fmt::format("  if [ \"$tries\" -ge {} ]; then\n", wait.looks);
  out += "    cleanup\n";
  out += "    exit 1\n";
  out += "  fi\n";
  out += "  sleep " + shQuote(wait.pause) + "\n";
  out += "done\n";
  out += std::string("\"$INSTALLER\" --silent") + (skipDrivers ? " --skip-drivers" : "") + "\n";
  // Runs in the background, so the clean-up does not wait for the program to end.
  out += "\"$PROGRAM\" --autostart &\n";
  out += "cleanup\n";
  return out;
}

base::Result<std::string> updateScript(const processIdentity& self, const std::filesystem::path& installer,
                                       const std::filesystem::path& exe, bool skipDrivers,
                                       const scriptWait& wait) {
#if defined(_WIN32)
  (void)wait;
  // The Windows script has its own fixed wait and knows the process by number alone, so `wait` and
  // the start time go unused here.
  return windowsScript(self.pid, base::PathToUTF8(installer), base::PathToUTF8(exe), skipDrivers);
#else
  return linuxScript(self, installer, exe, skipDrivers, wait);
#endif
}

}  // namespace kavrin::update
