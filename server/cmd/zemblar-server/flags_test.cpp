#include "server/cmd/zemblar-server/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavrin {
namespace {

TEST(FlagsTest, Table) {
  struct Case {
    std::vector<std::string_view> args;
    bool ok, verbose, autostart;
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
  };
  for (const auto& c : cases) {
    auto f = parseFlags(c.args);
    ASSERT_EQ(bool(f), c.ok) << (c.args.empty() ? "" : c.args[0]);
    if (!f) continue;
    EXPECT_EQ(f->verbose, c.verbose);
    EXPECT_EQ(f->startedByAutostart, c.autostart);
  }
}

}  // namespace
}  // namespace kavrin
