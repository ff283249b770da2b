/*
 * Checks the address filter against a table of accepted and refused inputs, then the hand-over to
 * a launcher with fakes, and outside Windows the real start of a program. That last group puts a
 * shell script named xdg-open first on PATH and talks to it through two FIFOs: one carries its
 * report to the test, the other holds it until the test writes. PATH belongs to the whole process,
 * so the fixture saves it before a test and puts it back afterwards, and two of these tests must
 * not run at once in one process.
 */
#include "server/internal/browser/browser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#endif

namespace kavrin::browser {
namespace {

TEST(CheckURLTest, Table) {
  struct Case {
    std::string_view address;
    std::optional<std::string> url;  // the form handed on, or none when refused
    std::string_view error;          // the refusal's text
  } cases[] = {
      {"HTTPS://example.com/x", "https://example.com/x", ""},
      {"http://example.com", "http://example.com", ""},
      {"https://kavrin.example/licences?a=1&b=2#top", "https://kavrin.example/licences?a=1&b=2#top", ""},
      {"http://[::1]:8080/", "http://[::1]:8080/", ""},
      {"https://user@host.example/", "https://user@host.example/", ""},
      {"http://x.example/a b\"c", "http://x.example/a%20b%22c", ""},
      {"http://x.example/caf\xc3\xa9", "http://x.example/caf%C3%A9", ""},
      {"mailto:a@b", std::nullopt, "refusing to open \"mailto:a@b\": scheme must be http or https"},
      {"https:///x", std::nullopt, "refusing to open \"https:///x\": no host"},
      {"http:x.example", std::nullopt, "refusing to open \"http:x.example\": no host"},
      {"ftp://example.com/", std::nullopt,
       "refusing to open \"ftp://example.com/\": scheme must be http or https"},
      {"javascript:alert(1)", std::nullopt,
       "refusing to open \"javascript:alert(1)\": scheme must be http or https"},
      {"example.com", std::nullopt, "refusing to open \"example.com\": scheme must be http or https"},
      {"file:///etc/passwd", std::nullopt,
       "refusing to open \"file:///etc/passwd\": scheme must be http or https"},
      {"://x", std::nullopt, "parse URL: parse \"://x\": missing protocol scheme"},
      {"http://x.example/\n", std::nullopt,
       "parse URL: parse \"http://x.example/\\n\": invalid control character in URL"},
      {"http://x.example/%zz", std::nullopt,
       "parse URL: parse \"http://x.example/%zz\": invalid URL escape \"%zz\""},
      {"http://x.example:80a/", std::nullopt,
       "parse URL: parse \"http://x.example:80a/\": invalid port \":80a\" after host"},
      {"http://exa mple.com/", std::nullopt,
       "parse URL: parse \"http://exa mple.com/\": invalid character \" \" in host name"},
      {"http://[::1/", std::nullopt, "parse URL: parse \"http://[::1/\": missing ']' in host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address));
    auto got = checkURL(c.address);
    // A row with a url must succeed with exactly that text, and a row without one must fail with
    // exactly the listed message, so a change in the wording of an error has to be made here too.
    if (c.url) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.url);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The fake launcher records what it is given, so the list at the end shows two things: the
// accepted address arrived once, with HTTPS already lowered to https, and the two refused ones
// never reached it.
TEST(OpenWithTest, RefusedAddressStartsNothing) {
  std::vector<std::string> launched;
  auto launch = [&](const std::string& url) -> base::Result<void> {
    launched.push_back(url);
    return base::Ok();
  };
  EXPECT_TRUE(openWith("HTTPS://example.com/x", launch));
  EXPECT_FALSE(openWith("mailto:a@b", launch));
  EXPECT_FALSE(openWith("https:///x", launch));
  EXPECT_EQ(launched, std::vector<std::string>{"https://example.com/x"});
  // A launcher's own failure must come back through openWith word for word, with nothing put in
  // front.
  auto failing = [](const std::string&) -> base::Result<void> {
    return base::Fail("xdg-open: exec: denied");
  };
  auto r = openWith("https://example.com", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "xdg-open: exec: denied");
}

#if !defined(_WIN32)
// A stand-in xdg-open first on PATH: it reports its arguments and its
// blocked signals through one FIFO and then waits on another, so Open must
// have returned while it still runs.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries that run side by side from sharing a directory and its
    // FIFOs.
    dir_ = std::filesystem::temp_directory_path() / ("kavrin-browser-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(::mkfifo((dir_ / "report").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir_ / "release").c_str(), 0600), 0);
    // The braces send both outputs through one opening of the FIFO, so the reader meets a single
    // end of file after both. grep reads the status of its own process, whose signal mask is
    // inherited from the shell.
    std::ofstream(dir_ / "xdg-open") << "#!/bin/sh\n"
                                     << "{ printf '%s\\n' \"$@\"; grep '^SigBlk' /proc/self/status; } > '"
                                     << (dir_ / "report").string() << "'\n"
                                     << "read x < '" << (dir_ / "release").string() << "'\n";
    std::filesystem::permissions(dir_ / "xdg-open", std::filesystem::perms::owner_all);
    const char* old = std::getenv("PATH");
    // Copied into a string before setenv runs, as that call may invalidate the pointer from
    // getenv.
    oldPath_ = old ? old : "";
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // What the stand-in wrote, read until it closed the FIFO.
  std::string report() {
    // Without O_NONBLOCK this open would hang for good if the script never started.
    const int fd = ::open((dir_ / "report").c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    std::string out;
    char buf[512];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Only ends a broken run: the stand-in writes at once.
      if (::poll(&p, 1, 30000) <= 0) break;
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n > 0) {
        out.append(buf, size_t(n));
        continue;
      }
      // Zero bytes before any output mean that no writer has come yet, so the loop goes on; after
      // output they mean that the script has closed its end.
      if (n == 0 && !out.empty()) break;
    }
    ::close(fd);
    return out;
  }
  // Opening for writing blocks until the script opens this FIFO for reading, which it does only
  // after its report has been taken; so report() has to be called first.
  void release() { std::ofstream(dir_ / "release") << "go\n"; }

  std::filesystem::path dir_;
  std::string oldPath_;
};

TEST_F(LaunchTest, StartsXdgOpenDetachedWithNoSignalBlocked) {
  // The program blocks its stop signals on every thread; the browser must
  // not inherit that.
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
  auto r = Open("HTTPS://example.com/x");
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The old mask is already back at this point, because a failed ASSERT leaves the test at once
  // and would otherwise keep the signals blocked for later tests.
  ASSERT_TRUE(r) << r.error().message();
  const std::string got = report();
  release();
  EXPECT_EQ(got, "https://example.com/x\nSigBlk:\t0000000000000000\n");
}

TEST_F(LaunchTest, RefusedAddressIsNotHandedOn) {
  auto r = Open("mailto:a@b");
  ASSERT_FALSE(r);
  // Nothing was started: the report FIFO has no writer.
  const int fd = ::open((dir_ / "report").c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, ENXIO);
}

// PATH names a directory that was never created, so the lookup fails before any fork, and the
// message shows the launcher's prefix in front of the lookup's text.
TEST_F(LaunchTest, MissingProgramIsAnError) {
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  auto r = Open("https://example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "xdg-open: exec: \"xdg-open\": executable file not found in $PATH");
}
#endif

}  // namespace
}  // namespace kavrin::browser
