/*
 * Checks which sink a standard-error handle leads to and what the debugger output receives.
 * Conversion is tested on its own first, then through a handler whose output function collects the
 * strings, so no debugger is needed. The last test makes the real system call and can only check
 * that the record was accepted.
 */
#include "base/log_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::log {
namespace {

TEST(DefaultSinkTest, FollowsTheStandardErrorHandle) {
  // A pipe gives a real handle, however the test process itself was started.
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
  struct Case {
    const char* name;
    HANDLE h;
    bool debugOutput;
  } cases[] = {
      {"no handle (a windowed program)", nullptr, true},
      {"invalid handle", INVALID_HANDLE_VALUE, true},
      {"a pipe", writeEnd, false},
  };
  for (const auto& c : cases) {
    auto h = NewDefaultHandler(c.h);
    EXPECT_EQ(dynamic_cast<DebugOutputHandler*>(h.get()) != nullptr, c.debugOutput) << c.name;
    EXPECT_EQ(dynamic_cast<StderrHandler*>(h.get()) != nullptr, !c.debugOutput) << c.name;
  }
  ::CloseHandle(readEnd);
  ::CloseHandle(writeEnd);
  // The process's own choice follows the handle it started with.
  const bool hasStderr = HasStandardError(::GetStdHandle(STD_ERROR_HANDLE));
  EXPECT_EQ(dynamic_cast<StderrHandler*>(&DefaultHandler()) != nullptr, hasStderr);
}

TEST(DebugOutputTest, TextIsUTF16) {
  // In the last case the input is split after \xFF because a hex escape takes in the hex digits
  // that follow it, and b is one.
  struct Case {
    std::string in;
    std::wstring want;
  } cases[] = {
      {"plain", L"plain"},
      {"", L""},
      {"naïve ✓", L"na\u00efve \u2713"},
      {"😀", L"\U0001F600"},  // a surrogate pair
      {"a\xFF"
       "b",
       L"a\uFFFDb"},
  };
  for (const auto& c : cases) {
    auto got = DebugOutputText(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // U+1F600 lies above U+FFFF, so it takes two 16-bit units, D83D and DE00.
  EXPECT_EQ(DebugOutputText("\U0001F600")->size(), 2u);
  // The length 12 (6 + 1 + 5) keeps the NUL and the text behind it; without it the string would
  // end at "before" and convert normally.
  EXPECT_FALSE(DebugOutputText(std::string("before\0after", 12)).has_value());
}

TEST(DebugOutputTest, OneCallPerRecordWithoutTheTime) {
  std::vector<std::wstring> calls;
  // Each string is copied during the call, because the pointer refers to a local of Handle.
  DebugOutputHandler h([&](const wchar_t* s) { calls.emplace_back(s); });
  // A real time is set so that its absence from the expected lines shows that Handle cleared it.
  const WallTime t = Clock::Real().Now();
  EXPECT_TRUE(h.Handle(Record{t, Level::kInfo, "café ready", {{"who", "Zoë 😀"}, {"port", 4444}}}));
  EXPECT_TRUE(h.Handle(Record{t, Level::kError, "done", {}}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], L"level=INFO msg=\"caf\u00e9 ready\" who=\"Zo\u00eb \U0001F600\" port=4444\n");
  EXPECT_EQ(calls[1], L"level=ERROR msg=done\n");
}

TEST(DebugOutputTest, ReachesTheSystem) {
  // The real output takes the record (nothing to read back without a debugger).
  DebugOutputHandler h;
  EXPECT_TRUE(h.Handle(Record{{}, Level::kWarn, "to the debugger ✓", {}}));
}

}  // namespace
}  // namespace base::log
