#include "server/internal/crashlog/crashlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include "server/internal/logfile/logfile.h"

namespace kavrin::crashlog {
namespace {

namespace fs = std::filesystem;

class CrashLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir =
        fs::temp_directory_path() / fs::path(std::string("kavrin-crashlog-") +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = logfile::Join(dir.string(), "crash.log");
  }
  // The crash writer and the file log keep their files open, which Windows
  // does not let go of.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string read() {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir;
  std::string path;
};

TEST(BannerTest, NamesVersionTimeToolchainPlatformAndProcess) {
  std::string b = Banner(VersionText("1.4.0", "0a1b2c"), std::chrono::system_clock::now(), 4242);
#ifdef _WIN32
  const char* platform = "windows/amd64";
#else
  const char* platform = "linux/amd64";
#endif
  std::regex want(std::string(R"(\n=== kavrin-server 1\.4\.0 \(ruvo 0a1b2c\) started )"
                              R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \((gcc|clang) [^)]* )") +
                  platform + R"(, pid 4242\) ===\n)");
  EXPECT_TRUE(std::regex_match(b, want)) << b;
}

TEST(BannerTest, AnUnknownToolkitRevisionIsLeftOut) {
  EXPECT_EQ(VersionText("1.4.0", "unknown"), "1.4.0");
  EXPECT_EQ(VersionText("1.4.0", ""), "1.4.0");
}

TEST_F(CrashLogTest, ALogOfOneMebibyteIsEmptiedAtStartAndASmallerOneKept) {
  struct Case {
    size_t size;
    bool kept;
  } cases[] = {{size_t(maxSize), false}, {size_t(maxSize) - 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(c.size, 'o');
    ASSERT_TRUE(Init(dir.string(), "1.0"));
    std::string text = read();
    EXPECT_EQ(text.size() > c.size, c.kept);
    EXPECT_EQ(text.find("\n=== kavrin-server 1.0 started "), c.kept ? c.size : 0u);
  }
}

TEST_F(CrashLogTest, AFolderThatCannotBeMadeIsReported) {
  std::ofstream(dir / "file") << "x";
  auto r = Init((dir / "file" / "kavrin").string(), "1.0");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("crashlog dir "));
}

#ifdef _WIN32

TEST_F(CrashLogTest, TheReportHoldsTheStackOfEveryThread) {
  ASSERT_TRUE(Init(dir.string(), "9.9.9"));
  std::atomic<bool> stop{false};
  std::thread parked([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  writeReportForTest("the test's report");
  stop = true;
  parked.join();
  std::string text = read();
  EXPECT_THAT(text, ::testing::HasSubstr("\nfatal error: the test's report in thread "));
  EXPECT_THAT(text, ::testing::HasSubstr(", the failing one:\n"));
  // Frames of the program are named from its symbol table.
  EXPECT_THAT(text, ::testing::HasSubstr("kavrin_crashlog_test.exe(_ZN6kavrin8crashlog18writeReportForTestEPKcPKv+0x"));
  EXPECT_THAT(text, ::testing::EndsWith("\nend of crash report\n"));
  size_t threads = 0;
  for (size_t at = text.find("\nthread "); at != std::string::npos; at = text.find("\nthread ", at + 1))
    ++threads;
  EXPECT_GE(threads, 2u);
}

// A function of the program that a call returned into.
[[gnu::noinline]] void returnedInto(volatile int* sink) { *sink = 1; }

// A thread that jumped where there is no code is walked from the return
// address its call left on the stack, when that can be read; a stack that
// cannot be read ends the walk, and the report goes on to its end.
TEST_F(CrashLogTest, AThreadThatJumpedWhereThereIsNoCodeIsWalkedFromItsCaller) {
  ASSERT_TRUE(Init(dir.string(), "9.9.9"));
  CONTEXT here{};
  RtlCaptureContext(&here);
  alignas(16) static DWORD64 stack[64] = {};
  stack[0] = reinterpret_cast<DWORD64>(&returnedInto) + 4;
  const struct {
    const char* name;
    DWORD64 pc, sp;
    const char* after;
  } cases[] = {
      {"low address", 0x10000, DWORD64(&stack[0]), "returnedInto"},
      {"high address", 0x7000000000, DWORD64(&stack[0]), "returnedInto"},
      {"null", 0, DWORD64(&stack[0]), "returnedInto"},
      {"stack unmapped", 0x10000, 0x1000, "(the return address cannot be read: the stack ends here)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = read().size();
    CONTEXT ctx = here;
    ctx.Rip = c.pc;
    ctx.Rsp = c.sp;
    writeReportForTest("the test's jump", &ctx);
    const std::string text = read().substr(before);
    std::ostringstream where;
    where << ", the failing one:\n0x" << std::hex << c.pc << ": no code at this address\n";
    const size_t failing = text.find(where.str());
    ASSERT_NE(failing, std::string::npos) << text;
    EXPECT_NE(text.find(c.after, failing), std::string::npos) << text;
    EXPECT_THAT(text, ::testing::EndsWith("\nend of crash report\n"));
  }
}

// In the child of a death test: the crash log set up, then a worker that
// writes through a null pointer, or two that do so at once.
[[noreturn]] void crashOnWorkers(const std::string& dir, int workers) {
  if (!Init(dir, "9.9.9")) std::_Exit(3);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; i++) {
    threads.emplace_back([&go] {
      while (!go) std::this_thread::yield();
      *static_cast<volatile int*>(nullptr) = 1;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  std::_Exit(4);
}

// A crash ends the process with the exception's code once its report is
// written, whichever thread reports: nothing is handed to the system's
// crash handling, which under wine keeps the process open in its debugger.
TEST_F(CrashLogTest, ACrashEndsTheProcessWithItsReportWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int workers : {1, 2}) {
    SCOPED_TRACE(workers);
    const fs::path caseDir = dir / std::to_string(workers);
    EXPECT_EXIT(crashOnWorkers(caseDir.string(), workers),
                ::testing::ExitedWithCode(int(EXCEPTION_ACCESS_VIOLATION)),
                "fatal error: exception 0xc0000005 at 0x");
    std::ifstream in(caseDir / "crash.log", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_THAT(text, ::testing::StartsWith("\n=== kavrin-server 9.9.9 started "));
    EXPECT_THAT(text, ::testing::HasSubstr("fatal error: exception 0xc0000005 at 0x"));
    EXPECT_THAT(text, ::testing::EndsWith("\nend of crash report\n"));
    // One report, whichever thread came first.
    EXPECT_EQ(text.find("fatal error: "), text.rfind("fatal error: ")) << text;
  }
}

#else

// Parks until the process ends, under a name the report shows.
void parkedThread(std::atomic<int>& ready) {
  pthread_setname_np(pthread_self(), "kavrin-parked");
  ready++;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Parks like parkedThread with every signal blocked, as a graphics driver's
// threads do.
void maskedThread(std::atomic<int>& ready) {
  pthread_setname_np(pthread_self(), "kavrin-masked");
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  ready++;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// In the child of a death test: the crash log set up, two threads parked
// (and `masked` more that block every signal), then `crash` on a thread of
// its own.
[[noreturn]] void crashWithThreads(const std::string& dir, void (*crash)(), int masked = 0) {
  if (!Init(dir, "9.9.9")) std::_Exit(3);
  std::atomic<int> ready{0};
  std::thread(parkedThread, std::ref(ready)).detach();
  std::thread(parkedThread, std::ref(ready)).detach();
  for (int i = 0; i < masked; i++) std::thread(maskedThread, std::ref(ready)).detach();
  while (ready < 2 + masked) std::this_thread::yield();
  std::thread(crash).join();
  std::_Exit(4);
}

void throwUncaught() {
  pthread_setname_np(pthread_self(), "kavrin-thrower");
  throw std::runtime_error("the test's forced crash");
}

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(CrashLogTest, AnUncaughtExceptionWritesEveryThreadsStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(crashWithThreads(dir.string(), throwUncaught), ::testing::KilledBySignal(SIGABRT),
              "terminate called after throwing: the test's forced crash");
  std::string text = read();
  EXPECT_THAT(text, ::testing::StartsWith("\n=== kavrin-server 9.9.9 started "));
  EXPECT_THAT(text, ::testing::HasSubstr("fatal error: SIGABRT (signal 6) in thread "));
  EXPECT_THAT(text, ::testing::HasSubstr("(kavrin-thrower), the failing one:\n"));
  EXPECT_EQ(countOf(text, "(kavrin-parked):\n"), 2) << text;
  EXPECT_GE(countOf(text, "\nthread "), 4) << "the main thread too";
  EXPECT_EQ(countOf(text, "did not answer"), 0);
  EXPECT_THAT(text, ::testing::EndsWith("\nend of crash report\n"));
  // Each stack has frames.
  EXPECT_GE(countOf(text, "[0x"), 8);
}

// A thread that blocks the signal asking for stacks is named and passed over
// at once rather than waited for: the report has no "did not answer", which
// only a wait ends in.
TEST_F(CrashLogTest, AThreadBlockingSignalsIsNamedAndNotWaitedFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(crashWithThreads(dir.string(), throwUncaught, 2), ::testing::KilledBySignal(SIGABRT),
              "blocks signals, not asked");
  std::string text = read();
  EXPECT_EQ(countOf(text, "(kavrin-masked): blocks signals, not asked\n"), 2) << text;
  EXPECT_EQ(countOf(text, "(kavrin-parked):\n"), 2) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("(kavrin-thrower), the failing one:\n"));
  EXPECT_EQ(countOf(text, "did not answer"), 0) << text;
  EXPECT_THAT(text, ::testing::EndsWith("\nend of crash report\n"));
}

// Deep enough to overflow any thread's stack; the limit only keeps the
// compiler from seeing a recursion without end.
volatile int recursionLimit = 1 << 30;

[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[512];
  frame[depth % sizeof frame] = char(depth);
  if (depth >= recursionLimit) return frame[0];
  return recurse(depth + 1) + frame[depth % sizeof frame];
}

void overflowStack() {
  pthread_setname_np(pthread_self(), "kavrin-deep");
  (void)recurse(0);
}

// The faulting thread has no stack left to run the handler on: it runs on
// the alternate stack that the thread was given when it started.
TEST_F(CrashLogTest, AWorkersStackOverflowWritesTheReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(crashWithThreads(dir.string(), overflowStack), ::testing::KilledBySignal(SIGSEGV),
              "fatal error: SIGSEGV \\(signal 11\\) at address 0x[0-9a-f]+ in thread ");
  std::string text = read();
  EXPECT_THAT(text, ::testing::HasSubstr("(kavrin-deep), the failing one:\n"));
  EXPECT_EQ(countOf(text, "(kavrin-parked):\n"), 2) << text;
  EXPECT_THAT(text, ::testing::EndsWith("\nend of crash report\n"));
}

// Threads made with their own attributes, small stacks among them, get one
// too, and a thread that ends lets its own go.
TEST_F(CrashLogTest, EveryThreadStartedAfterInitHasAnAlternateStack) {
  ASSERT_TRUE(Init(dir.string(), "9.9.9"));
  auto altStackOf = [](void* out) -> void* {
    stack_t ss{};
    sigaltstack(nullptr, &ss);
    *static_cast<stack_t*>(out) = ss;
    return nullptr;
  };
  for (size_t stackSize : {size_t(0), size_t(64 * 1024)}) {
    SCOPED_TRACE(stackSize);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stackSize != 0) pthread_attr_setstacksize(&attr, stackSize);
    stack_t got{};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, altStackOf, &got), 0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(got.ss_flags & SS_DISABLE, 0);
    EXPECT_GE(got.ss_size, size_t(MINSIGSTKSZ));
  }
}

// How a worker gets to an address where there is no code.
enum class jumpKind {
  call,       // a call through a damaged function pointer
  junkStack,  // a jump with the stack pointer on words that are no addresses
  lostStack,  // a jump with the stack pointer where nothing is mapped
};
volatile uintptr_t jumpTarget = 0;
volatile jumpKind jumpHow = jumpKind::call;

// The undefined-behaviour sanitizer's check of a call's function type reads
// the code before the target: here it must be the jump that fails.
#if defined(__clang__)
#define KAVRIN_NO_CALL_CHECK __attribute__((no_sanitize("function")))
#else
#define KAVRIN_NO_CALL_CHECK
#endif

[[gnu::noinline]] KAVRIN_NO_CALL_CHECK void callThroughDamagedPointer() {
  auto fn = reinterpret_cast<void (*)()>(jumpTarget);
  fn();
  // Not a tail call: the call leaves its return address.
  jumpTarget = 0;
}

void jumpToNowhere() {
  pthread_setname_np(pthread_self(), "kavrin-jumper");
  if (jumpHow == jumpKind::call) callThroughDamagedPointer();
#if defined(__x86_64__)
  static uintptr_t junk[64];
  for (auto& w : junk) w = 0x4141414141414141;
  const uintptr_t sp = jumpHow == jumpKind::junkStack ? uintptr_t(&junk[32]) : uintptr_t(0x1000);
  asm volatile("mov %0, %%rsp\n\tjmp *%1" : : "r"(sp), "r"(uintptr_t(jumpTarget)) : "memory");
#endif
}

// A worker that jumps where there is no code still gets the whole report:
// where it went, the frames of the call that went there when the stack
// holds them, every other thread and the end.
TEST_F(CrashLogTest, AWorkerJumpingWhereThereIsNoCodeGetsTheWholeReport) {
  struct jumpCase {
    const char* name;
    uintptr_t target;
    jumpKind how;
    const char* after;  // what the report says after the jump's address
  };
  const jumpCase cases[] = {
      {"low address", 0x10000, jumpKind::call, "callThroughDamagedPointer"},
      {"high address", 0x7000000000, jumpKind::call, "callThroughDamagedPointer"},
      {"null", 0, jumpKind::call, "callThroughDamagedPointer"},
#if defined(__x86_64__)
      {"stack of junk", 0x7000000000, jumpKind::junkStack, "(the return address cannot be read: the stack ends here)"},
      {"stack unmapped", 0x10000, jumpKind::lostStack, "(the return address cannot be read: the stack ends here)"},
#endif
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    jumpTarget = c.target;
    jumpHow = c.how;
    EXPECT_EXIT(crashWithThreads(dir.string(), jumpToNowhere), ::testing::KilledBySignal(SIGSEGV),
                "fatal error: SIGSEGV \\(signal 11\\) at address 0x[0-9a-f]+ in thread ");
    std::string text = read();
    std::ostringstream where;
    where << "(kavrin-jumper), the failing one:\n0x" << std::hex << c.target << ": no code at this address\n";
    EXPECT_THAT(text, ::testing::HasSubstr(where.str())) << text;
    const size_t failing = text.find(where.str());
    EXPECT_NE(text.find(c.after, failing), std::string::npos) << text;
    EXPECT_EQ(countOf(text, "(kavrin-parked):\n"), 2) << text;
    EXPECT_EQ(countOf(text, "did not answer"), 0) << text;
    EXPECT_THAT(text, ::testing::EndsWith("\nend of crash report\n"));
  }
}

// Frames in the program are named from its symbol table, and the report
// names the build that the offsets belong to.
TEST_F(CrashLogTest, TheReportNamesFunctionsAndTheBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(crashWithThreads(dir.string(), throwUncaught), ::testing::KilledBySignal(SIGABRT), "");
  std::string text = read();
  EXPECT_THAT(text, ::testing::ContainsRegex("\nprogram /[^\n]*kavrin_crashlog_test, build id [0-9a-f]{16,}\n"));
  // The thread's start and the test's own function, neither exported.
  EXPECT_THAT(text, ::testing::ContainsRegex("kavrin_crashlog_test\\([^)]*startWithAltStack[^)]*\\+0x[0-9a-f]+\\) \\[0x"));
  EXPECT_THAT(text, ::testing::ContainsRegex("kavrin_crashlog_test\\([^)]*throwUncaught[^)]*\\+0x[0-9a-f]+\\) \\[0x"));
  EXPECT_EQ(countOf(text, "(kavrin-parked):\n"), 2) << text;
}

#ifndef __SANITIZE_ADDRESS__
void raiseSegv() {
  pthread_setname_np(pthread_self(), "kavrin-faulter");
  ::raise(SIGSEGV);
}

TEST_F(CrashLogTest, AFatalSignalWritesEveryThreadsStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(crashWithThreads(dir.string(), raiseSegv), ::testing::KilledBySignal(SIGSEGV),
              "fatal error: SIGSEGV \\(signal 11\\) in thread ");
  std::string text = read();
  EXPECT_THAT(text, ::testing::HasSubstr("(kavrin-faulter), the failing one:\n"));
  EXPECT_EQ(countOf(text, "(kavrin-parked):\n"), 2) << text;
}
#endif

#endif

}  // namespace
}  // namespace kavrin::crashlog
