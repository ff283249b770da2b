/*
 * Runs parseValue on a table of values and compares both the text flag and the exact usage output.
 * Each case goes through a helper that captures the output in a temporary file.
 */
#include "ruvo/internal/debug/debug.h"

#include <gtest/gtest.h>

#include <string>

namespace ruvo::internal::debug {
namespace {

// Spelled out rather than built from the constants, so a changed name or wording fails the test.
const std::string kUsage =
    "Usage of RUVODEBUG:\n\tA comma-delimited list of debug subsystems to enable. Currently recognized "
    "systems:\n\n\t- text: text debug info including system font resolution\n\t- silent: silence this usage "
    "message even if RUVODEBUG contains invalid content\n";

std::string run(bool set, std::string_view value) {
  // parseValue only ever sets the flag, so without this reset a case would inherit it from the one
  // before.
  Text.store(false);
  std::FILE* f = std::tmpfile();
  parseValue(set, value, f);
  // Switching a stream from writing to reading needs a reposition, which also returns to the
  // start.
  std::rewind(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(DebugTest, Entries) {
  struct Case {
    bool set;
    const char* value;
    bool text;
    bool usage;
  } cases[] = {
      {false, "", false, false},
      {true, "text", true, false},
      {true, "text,silent", true, false},
      {true, "bogus", false, true},
      {true, "", false, true},
      {true, "text,", true, true},
      {true, "bogus,silent", false, false},
      {true, "silent", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out = run(c.set, c.value);
    EXPECT_EQ(Text.load(), c.text);
    EXPECT_EQ(out, c.usage ? kUsage : "");
  }
  // The flag is global to the process, so it is left off for whatever runs next.
  Text.store(false);
}

}  // namespace
}  // namespace ruvo::internal::debug
