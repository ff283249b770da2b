// The command-line flags, a table of command lines and what they give.
#include "server/cmd/zemblar-server/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavrin {
namespace {

TEST(FlagsTest, Table) {
  struct Case {
    std::vector<std::string_view> args;
    bool ok, verbose, autostart, help = false;
  } cases[] = {
      {{}, true, false, false},
      {{"-v"}, true, true, false},
      {{"--v"}, true, true, false},
      {{"-autostart"}, true, false, true},
      {{"--autostart", "-v"}, true, true, true},
      {{"-v=false", "--autostart=true"}, true, false, true},
      {{"-v=maybe"}, false, false, false},
      {{"-x"}, false, false, false},
      {{"---v"}, false, false, false},
      // Asking for help ends the parsing: what follows is not looked at.
      {{"-h"}, true, false, false, true},
      {{"--help"}, true, false, false, true},
      {{"-v", "-h", "-nope"}, true, true, false, true},
      {{"-help", "-v=maybe"}, true, false, false, true},
      {{"-nope", "-h"}, false, false, false},
  };
  for (const auto& c : cases) {
    auto f = parseFlags(c.args);
    ASSERT_EQ(bool(f), c.ok) << (c.args.empty() ? "" : c.args[0]);
    if (!f) continue;
    EXPECT_EQ(f->verbose, c.verbose);
    EXPECT_EQ(f->startedByAutostart, c.autostart);
    EXPECT_EQ(f->help, c.help) << (c.args.empty() ? "" : c.args[0]);
  }
}

}  // namespace
}  // namespace kavrin
