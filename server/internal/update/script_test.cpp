/*
 * Pins the text of the Windows and Linux hand-off scripts, which paths they refuse, the shell
 * quoting under them and the choice whether the installer may leave the drivers alone. The scripts
 * are compared as strings and never run, so the tests of both platforms pass or fail alike on
 * either one. The two golden tests hold the whole text, so a change to a script's wording or order
 * must be repeated here. The driver tests pass in their own readers, so no installed driver is
 * looked up.
 */
#include "server/internal/update/script.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server/internal/drvinstall/drvinstall.h"
#include "server/internal/update/update.h"

namespace kavrin::update {
namespace {

// The paths hold spaces, parentheses and an ampersand, which must come through unchanged because
// they stand inside double quotes.
TEST(WindowsScriptTest, Golden) {
  auto s = windowsScript(4242, R"(C:\Users\Ann Lee\AppData\Local\Temp\kavrin-update-1\kavrin-update-7.exe)",
                         R"(C:\Program Files (x86)\kavrin & co\zemblar-server.exe)", true);
  ASSERT_TRUE(s) << s.error().message();
  // Both ways out of the loop reach the deletion: "gone" installs, starts the program and falls
  // through to "giveup", while the 60th failed look jumps there directly. The empty quotes after
  // start are the window title; without them cmd would take the quoted program path as the title.
  EXPECT_EQ(*s,
            "@echo off\r\n"
            "setlocal\r\n"
            "set PID=4242\r\n"
            "set /a TRIES=0\r\n"
            ":wait\r\n"
            "tasklist /FI \"PID eq %PID%\" 2>nul | find \"%PID%\" >nul\r\n"
            "if errorlevel 1 goto gone\r\n"
            "set /a TRIES+=1\r\n"
            "if %TRIES% GEQ 60 goto giveup\r\n"
            "ping -n 2 127.0.0.1 >nul\r\n"
            "goto wait\r\n"
            ":gone\r\n"
            "\"C:\\Users\\Ann Lee\\AppData\\Local\\Temp\\kavrin-update-1\\kavrin-update-7.exe\" /CURRENTUSER "
            "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SKIPDRIVERS\r\n"
            "start \"\" \"C:\\Program Files (x86)\\kavrin & co\\zemblar-server.exe\" --autostart\r\n"
            ":giveup\r\n"
            "del /q \"C:\\Users\\Ann Lee\\AppData\\Local\\Temp\\kavrin-update-1\\kavrin-update-7.exe\" >nul "
            "2>&1\r\n"
            "(goto) 2>nul & del \"%~f0\"\r\n");

  auto drivers = windowsScript(7, R"(C:\t\k.exe)", R"(C:\p\z.exe)", false);
  ASSERT_TRUE(drivers);
  // The line break straight after /NORESTART is part of the match, so a stray /SKIPDRIVERS would
  // fail it.
  EXPECT_NE(drivers->find("\"C:\\t\\k.exe\" /CURRENTUSER /VERYSILENT /SUPPRESSMSGBOXES /NORESTART\r\n"),
            std::string::npos);
}

TEST(WindowsScriptTest, PathsThatCmdWouldReadAsMoreThanAPathAreRefused) {
  // In turn: a quote that ends the quoting, a percent sign that expands a variable, an exclamation
  // mark that does so under delayed expansion, and a line break that starts a new command.
  for (const char* bad :
       {R"(C:\a"&calc&"\k.exe)", R"(C:\%PATH%\k.exe)", R"(C:\a!x!\k.exe)", "C:\\a\r\nb\\k.exe"}) {
    auto s = windowsScript(1, bad, R"(C:\p\z.exe)", true);
    ASSERT_FALSE(s) << bad;
    EXPECT_NE(s.error().message().find("cannot be written safely into a cmd script"), std::string::npos);
    // The same text as the program's path, beside a good installer path, shows that both arguments
    // are checked.
    EXPECT_FALSE(windowsScript(1, R"(C:\t\k.exe)", bad, true)) << bad;
  }
  // What cmd reads literally inside quotes passes.
  EXPECT_TRUE(windowsScript(1, R"(C:\a&b^c(d)<e>|f\k.exe)", R"(C:\p\z.exe)", true));
}

TEST(LinuxScriptTest, Golden) {
  auto s = linuxScript(processIdentity{4242, 987654}, "/tmp/kavrin-update-Ab12Cd/kavrin-update-7.run",
                       "/opt/kavrin/it's here/zemblar-server", true, scriptWait{});
  ASSERT_TRUE(s) << s.error().message();
  // Cutting the stat line after its last ") " drops the process number and name, so a name with
  // blanks or brackets cannot shift the fields. What remains starts at field 3, the state, which
  // makes word 20 field 22, the start time. The words are split unquoted, hence set -f against
  // file name patterns. With 60 looks there are 59 pauses, since the last look gives up before
  // sleeping.
  EXPECT_EQ(*s,
            "#!/bin/sh\n"
            "# Hands over to a new kavrin Server: waits for the running one to end,\n"
            "# installs the new version, starts it in the tray and cleans up.\n"
            "PID=4242\n"
            "START=987654\n"
            "INSTALLER='/tmp/kavrin-update-Ab12Cd/kavrin-update-7.run'\n"
            "PROGRAM='/opt/kavrin/it'\\''s here/zemblar-server'\n"
            "SCRIPT='/tmp/kavrin-update-Ab12Cd/kavrin-update.sh'\n"
            "FOLDER='/tmp/kavrin-update-Ab12Cd'\n"
            "cd / || exit 1\n"
            "set -f\n"
            "# The same process: its number and its start time; a zombie has ended.\n"
            "running() {\n"
            "  stat=$(cat \"/proc/$PID/stat\" 2>/dev/null) || return 1\n"
            "  set -- ${stat##*\") \"}\n"
            "  [ \"$1\" != Z ] && [ \"${20}\" = \"$START\" ]\n"
            "}\n"
            "cleanup() {\n"
            "  rm -f -- \"$INSTALLER\" \"$SCRIPT\"\n"
            "  rm -rf -- \"$FOLDER\"\n"
            "}\n"
            "tries=0\n"
            "while running; do\n"
            "  tries=$((tries + 1))\n"
            "  if [ \"$tries\" -ge 60 ]; then\n"
            "    cleanup\n"
            "    exit 1\n"
            "  fi\n"
            "  sleep '1'\n"
            "done\n"
            "\"$INSTALLER\" --silent --skip-drivers\n"
            "\"$PROGRAM\" --autostart &\n"
            "cleanup\n");

  auto drivers = linuxScript(processIdentity{1, 2}, "/tmp/kavrin-update-x/k", "/p", false, scriptWait{});
  ASSERT_TRUE(drivers);
  EXPECT_NE(drivers->find("\n\"$INSTALLER\" --silent\n"), std::string::npos);
}

TEST(LinuxScriptTest, OnlyAWorkingFolderOfTheUpdateIsRemoved) {
  // The script ends with rm -rf on the installer's folder, which here would be /home/ann, so no
  // text may be produced at all.
  auto s = linuxScript(processIdentity{1, 2}, "/home/ann/k.run", "/p", true, scriptWait{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "installer \"/home/ann/k.run\" is not in a working folder of the update");
}

TEST(ShQuoteTest, EveryByteStandsForItself) {
  EXPECT_EQ(shQuote(""), "''");
  EXPECT_EQ(shQuote("a b"), "'a b'");
  // Inside single quotes the shell leaves dollar signs, backquotes, double quotes, backslashes and
  // line breaks alone, so they need no escape.
  EXPECT_EQ(shQuote("$(rm -rf ~)`x`\"\\\n"), "'$(rm -rf ~)`x`\"\\\n'");
  // An apostrophe cannot be escaped inside single quotes: the text closes them, adds \' and opens
  // them again, and the shell joins the pieces into one word.
  EXPECT_EQ(shQuote("it's"), "'it'\\''s'");
}

TEST(SkipDriversTest, Choices) {
  auto reader = [](std::string v) -> VersionReader { return [v] { return base::Result<std::string>(v); }; };
  // One reader for each outcome: a version, an empty text for a driver that is not installed, a
  // plain error, and an error caused by ErrNoDriverFiles. The name "mystery" used below has no
  // reader on purpose.
  VersionReaders readers = {
      {"vmulti", reader("1.0.0.2")},
      {"vigem", reader("")},
      {"broken", [] { return base::Result<std::string>(base::Fail("no driver store")); }},
      {"unidentified",
       [] {
         return base::Result<std::string>(base::Fail(base::Error::WithCause(
             "vmulti.inf: no INF digests recorded, so nothing can be identified as ours",
             drvinstall::ErrNoDriverFiles)));
       }},
  };
  struct Case {
    std::string name;
    std::map<std::string, std::string> drivers;
    bool skip;
    std::string reason;
  };
  // A version known to differ outweighs everything else. The map yields "unidentified" before
  // "vmulti", so the last case meets the missing driver files first and must still go on to find
  // the mismatch.
  const Case cases[] = {
      {"none named", {}, true, "the manifest names no driver versions"},
      {"same version",
       {{"vmulti", "1.0.0.2"}},
       true,
       "the installed driver versions already match the release"},
      {"other version", {{"vmulti", "1.0.0.3"}}, false, "vmulti is 1.0.0.2 and the release ships 1.0.0.3"},
      // A driver the user never installed is no reason for the installer to
      // touch the drivers (and ask for administrator rights).
      {"not installed",
       {{"vigem", "1.21.442.0"}},
       true,
       "the installed driver versions already match the release"},
      {"same version and one not installed",
       {{"vmulti", "1.0.0.2"}, {"vigem", "1.21.442.0"}},
       true,
       "the installed driver versions already match the release"},
      {"not installed, and another of another version",
       {{"vigem", "1.21.442.0"}, {"vmulti", "1.0.0.3"}},
       false,
       "vmulti is 1.0.0.2 and the release ships 1.0.0.3"},
      {"unknown and unreadable pass",
       {{"mystery", "9"}, {"broken", "1"}},
       true,
       "the installed driver versions already match the release"},
      // It says so, rather than claim a match it never saw.
      {"a build without driver files cannot tell: passed over",
       {{"unidentified", "1.0.0.2"}},
       true,
       "this build carries no driver files; the driver step is skipped"},
      {"a build without driver files, and another of the same version",
       {{"unidentified", "1.0.0.2"}, {"vmulti", "1.0.0.2"}},
       true,
       "this build carries no driver files; the driver step is skipped"},
      {"a build without driver files, and another of another version",
       {{"unidentified", "1.0.0.2"}, {"vmulti", "1.0.0.3"}},
       false,
       "vmulti is 1.0.0.2 and the release ships 1.0.0.3"},
  };
  for (const Case& c : cases) {
    Manifest m;
    m.Drivers = c.drivers;
    driverChoice got = skipDrivers(m, readers);
    EXPECT_EQ(got.skip, c.skip) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace kavrin::update
