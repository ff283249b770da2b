#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/exepath.h"
#include "base/sync.h"
#include "ruvo/text/testutil.h"
#include "ruvo/text/wrap.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>
#endif

namespace ruvo::text {
namespace {

// Wraps at spaces and at a mandatory break, and mixes in a right-to-left
// run, so that the line and grapheme iterators and the bidi paragraph all
// take part.
constexpr std::string_view kText = "one two three four\nfive \u05e9\u05dc\u05d5\u05dd six";

std::vector<Glyph> layOut(Shaper& s) {
  s.LayoutString(kText, params16(100));
  return allGlyphs(s);
}

// The child's side: started alone in a fresh process by the test below, so
// that these threads make the process's very first calls into ICU, all at
// the same moment.
TEST(FirstICUUse, DISABLED_ManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  // A start gate of a mutex and a condition variable: std::latch's wait,
  // through mingw's libstdc++, was seen to miss its wake-up and hang.
  base::WaitGroup start;
  start.Add(kThreads);
  std::vector<std::vector<Glyph>> shaped(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      start.Done();
      start.Wait();
      // Half of them make a bare wrapper first, the others start with fonts.
      if (i % 2 == 0) {
        lineWrapper w;
      }
      auto s = builtinShaper();
      shaped[i] = layOut(*s);
    });
  }
  for (auto& t : threads) t.join();
  auto s = builtinShaper();
  const std::vector<Glyph> want = layOut(*s);
  std::set<int32_t> lines;
  for (const Glyph& g : want) lines.insert(g.Y);
  EXPECT_GE(lines.size(), 3u);
  for (int i = 0; i < kThreads; i++) {
    EXPECT_EQ(shaped[i], want) << "thread " << i;
  }
}

// Starts this test program again to run only the case above, its output
// going to `out` (so that its result lines are not taken for this program's);
// the child's exit code, or -1 when it could not be started or did not exit.
int runChild(const std::filesystem::path& out) {
  auto self = base::ExecutablePath();
  if (!self) return -1;
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* f = std::fopen(out.string().c_str(), "wb");
  if (f == nullptr) return -1;
  // The child takes its standard output and error from these descriptors.
  const int savedOut = ::dup(1), savedErr = ::dup(2);
  ::dup2(::fileno(f), 1);
  ::dup2(::fileno(f), 2);
  std::fclose(f);
#ifdef _WIN32
  const std::wstring exe = self->wstring();
  const std::wstring quoted = L"\"" + exe + L"\"";
  const wchar_t* argv[] = {quoted.c_str(), L"--gtest_also_run_disabled_tests",
                           L"--gtest_filter=FirstICUUse.DISABLED_ManyThreadsAtOnce", nullptr};
  const int rc = static_cast<int>(::_wspawnv(_P_WAIT, exe.c_str(), argv));
#else
  const std::string exe = self->string();
  std::string a0 = exe, a1 = "--gtest_also_run_disabled_tests",
              a2 = "--gtest_filter=FirstICUUse.DISABLED_ManyThreadsAtOnce";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  int rc = -1;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) == 0) {
    int status = 0;
    pid_t waited = -1;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == pid && WIFEXITED(status)) rc = WEXITSTATUS(status);
  }
#endif
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  return rc;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ICU creates its global lock on its very first call; threads racing into
// that call crashed the Windows program when two windows opened at once.
// Each run is a fresh process, so each makes those first calls again.
TEST(FirstICUUse, ThreadsMakingTheFirstWrappersAndShapersAtOnceAllSucceed) {
  constexpr int kRuns = 5;
  // Builds of several kinds may run this test at once in the same folder.
  const std::string tag = std::to_string(std::random_device()());
  for (int run = 0; run < kRuns; run++) {
    const std::filesystem::path out =
        std::filesystem::path(testing::TempDir()) / ("first-icu-use-" + tag + "-" + std::to_string(run) + ".txt");
    EXPECT_EQ(runChild(out), 0) << "run " << run << ":\n" << readFile(out);
    std::filesystem::remove(out);
  }
}

}  // namespace
}  // namespace ruvo::text
