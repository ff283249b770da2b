/*
 * Tests the single-instance claim and the one-line protocol that a later start uses to reach the
 * holder. The first tests feed plain values to the request parser, the line reader, the reply
 * check and the responder, with no pipe involved. The Claim tests use real system objects: Acquire
 * takes the claim, Listen starts a thread that answers, ask plays the later start from within the
 * same process, and Release ends both. A random tag in the names keeps each test apart from other
 * tests and from a running instance.
 */
#include "server/internal/singleinstance/singleinstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/threadset.h"
#include "base/threadset_testing.h"

namespace kavrin::singleinstance {
namespace {

using namespace std::chrono_literals;

// ---- the line protocol ----

TEST(ParseRequest, OnlyTheExactLinesAreRequests) {
  // The match is exact: another letter case, a space on either side, a carriage return or one
  // extra letter makes a line no request. The reply words "quitting" and "ok" are not requests
  // either.
  struct Case {
    std::string line;
    Request want;
  } cases[] = {
      {"show", Request::show},   {"state", Request::state}, {"SHOW", Request::none},
      {"show\r", Request::none}, {"", Request::none},       {"shows", Request::none},
      {" show", Request::none},  {"state ", Request::none}, {"quitting", Request::none},
      {"ok", Request::none},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRequest(c.line), c.want) << '"' << c.line << '"';
}

// A read function that hands out the given pieces in turn, then the end of
// the stream (or an error, when `failAtEnd`).
readFn pieces(std::deque<std::string> parts, bool failAtEnd = false) {
  // The lambda is not mutable, so it can shrink the queue between calls only through a pointer.
  // Copies of the returned function share that queue and go on where the last call stopped.
  auto q = std::make_shared<std::deque<std::string>>(std::move(parts));
  return [q, failAtEnd](std::span<char> out) -> base::Result<size_t> {
    if (q->empty()) {
      if (failAtEnd) return base::Fail(errPipeStopped);
      return size_t(0);
    }
    std::string& p = q->front();
    // A piece longer than the buffer is spread over several calls: with room for 64 bytes, a piece
    // of 65 gives 64, and its last byte stays in front for the next call.
    const size_t n = std::min(p.size(), out.size());
    std::copy_n(p.begin(), n, out.begin());
    p.erase(0, n);
    if (p.empty()) q->pop_front();
    return n;
  };
}

// The limit of 64 bytes includes the line feed. 63 letters and a line feed just fit; 64 letters
// fail whether the line feed comes in the same piece or in the next one.
TEST(ReadLine, TakesTheLineBeforeTheFirstLineFeedWithinSixtyFourBytes) {
  const std::string a63(63, 'a');
  const std::string a64(64, 'a');
  struct Case {
    const char* name;
    std::deque<std::string> parts;
    bool failAtEnd;
    std::optional<std::string> want;  // none: an error
  } cases[] = {
      {"one piece", {"show\n"}, false, "show"},
      {"split", {"sh", "o", "w\n"}, false, "show"},
      {"bytes after the line feed are left", {"state\nshow\n"}, false, "state"},
      {"carriage return kept", {"show\r\n"}, false, "show\r"},
      {"empty line", {"\n"}, false, ""},
      {"63 bytes and a line feed", {a63 + "\n"}, false, a63},
      {"64 bytes, then a line feed", {a64, "\n"}, false, std::nullopt},
      {"64 bytes in one piece with more", {a64 + "\n"}, false, std::nullopt},
      {"no line feed before the end", {"show"}, false, std::nullopt},
      {"nothing", {}, false, std::nullopt},
      {"read fails", {"sho"}, true, std::nullopt},
  };
  for (auto& c : cases) {
    auto got = readLine(pieces(c.parts, c.failAtEnd));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name << ": read " << *got;
    }
  }
  // The table only asks for some error. This checks that the read function's own error comes
  // through, so that a caller can tell a stopped pipe from a bad line.
  auto failed = readLine(pieces({"sho"}, true));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), errPipeStopped));
}

TEST(CheckReply, AcceptsOnlyOkAndQuitting) {
  // value_or turns an error into the empty string, which matches neither word, so a refused reply
  // fails the comparison instead of reading an absent value.
  EXPECT_EQ(checkReply("ok").value_or(""), "ok");
  EXPECT_EQ(checkReply("quitting").value_or(""), "quitting");
  struct Case {
    std::string line;
    std::string text;
  } bad[] = {
      {"OK", R"(unexpected reply "OK")"},
      {"ok\r", R"(unexpected reply "ok\r")"},
      {"", R"(unexpected reply "")"},
      {"show", R"(unexpected reply "show")"},
  };
  for (const auto& c : bad) {
    auto r = checkReply(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(Responder, ShowRunsTheCallbackUntilQuitting) {
  responder r;
  int shown = 0;
  r.show = [&] { shown++; };
  struct Step {
    Request req;
    bool quitting;
    std::string_view reply;
    // The running total after the step, not the calls it made: the first show raises it to 1, and
    // it stays there because a show while quitting must not run the callback.
    int shown;
  } steps[] = {
      {Request::show, false, "ok", 1},       {Request::state, false, "ok", 1},
      {Request::none, false, "", 1},         {Request::show, true, "quitting", 1},
      {Request::state, true, "quitting", 1}, {Request::none, true, "", 1},
  };
  for (const auto& s : steps) {
    r.quitting.store(s.quitting);
    EXPECT_EQ(r.answer(s.req), s.reply);
    EXPECT_EQ(shown, s.shown);
  }
}

// ---- the claim and the channel, for real, at a place of the test's own ----

class Claim : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    const std::string tag = std::to_string(rd()) + std::to_string(rd());
    dir_ = std::filesystem::temp_directory_path() / ("kavrin-si-" + tag);
    std::filesystem::create_directories(dir_);
    opts_.name = "KavrinTestInstance-" + tag;
    // Only the parent directory exists at this point. The Windows claim builds its mutex and pipe
    // names from opts_.name and reads neither folder nor session.
    opts_.folder = (dir_ / "run").string();
    opts_.session = "t1";
  }
  void TearDown() override {
    // With an error code, remove_all does not throw, so a directory that cannot be removed does
    // not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  Options opts_;
};

TEST_F(Claim, OneHolderAtATime) {
  auto first = Lock::Acquire(opts_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE((*first)->held());

  // A second claim from the same process is refused too: what counts is that the name exists, not
  // which process made it.
  auto second = Lock::Acquire(opts_);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrAlreadyRunning));
  EXPECT_EQ(second.error().message(), "another instance is already running");

  (*first)->Release();
  EXPECT_FALSE((*first)->held());
  (*first)->Release();  // harmless

  auto third = Lock::Acquire(opts_);
  ASSERT_TRUE(third.has_value()) << third.error().message();
}

TEST_F(Claim, AnEmptyClaimOwnsNothing) {
  Lock empty;
  EXPECT_FALSE(empty.held());
  empty.Release();
  empty.Release();
  EXPECT_FALSE(empty.Listen([] {}).has_value());
  // The empty claim must not have taken or disturbed the name, so a real one still succeeds beside
  // it.
  auto real = Lock::Acquire(opts_);
  EXPECT_TRUE(real.has_value());
}

TEST_F(Claim, ShowAndStateAreAnsweredAndQuittingSaysSo) {
  auto lock = Lock::Acquire(opts_);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  // Atomic because the callback runs on the serving thread while the test reads the count. The
  // callback is done before the reply is returned, so the count is current once ask comes back.
  std::atomic<int> shown{0};
  ASSERT_TRUE((*lock)->Listen([&] { shown++; }).has_value());

  auto r = ask("show", quitWait, opts_);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(shown.load(), 1);

  r = ask("state", quitWait, opts_);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(shown.load(), 1);

  // The holder is this process, which outlives any wait.
  (*lock)->Quitting();
  for (const char* req : {"state", "show"}) {
    // The reply is now "quitting", which makes ask wait for the holder's process to end. The short
    // wait runs out and is the time named in the message.
    r = ask(req, 20ms, opts_);
    ASSERT_FALSE(r.has_value()) << req;
    EXPECT_TRUE(base::Is(r.error(), ErrQuitting)) << r.error().message();
    EXPECT_EQ(r.error().message(), "the running instance is quitting: it still runs after 20ms");
  }
  EXPECT_EQ(shown.load(), 1);

  (*lock)->Release();
  r = ask("state", quitWait, opts_);
  ASSERT_FALSE(r.has_value());
  // Only the start of the message is fixed; the rest is the system's own error text.
  EXPECT_NE(r.error().message().find("connect to the show pipe: "), std::string::npos) << r.error().message();
}

TEST_F(Claim, ManyRequestsInARowAreEachAnswered) {
  auto lock = Lock::Acquire(opts_);
  ASSERT_TRUE(lock.has_value());
  std::atomic<int> shown{0};
  ASSERT_TRUE((*lock)->Listen([&] { shown++; }).has_value());
  // Odd values of i send show, so 10 of the 20 requests run the callback. Each ask opens a
  // connection of its own, which makes the server move on to a new one every time.
  for (int i = 0; i < 20; i++) {
    auto r = ask(i % 2 ? "show" : "state", quitWait, opts_);
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message();
  }
  EXPECT_EQ(shown.load(), 10);
}

// Without a thread to answer later starts (the system has none left),
// listening fails as listening for them does, and nothing answers: a later
// start finds nobody and tells its user that kavrin runs. The throw ended
// the program. The claim is still held, and can listen again.
TEST_F(Claim, ListeningWithoutAThreadToAnswerFails) {
  auto lock = Lock::Acquire(opts_);
  ASSERT_TRUE(lock.has_value());
  std::atomic<int> shown{0};
  base::testing::FailThreadStarts(1);
  auto listened = (*lock)->Listen([&] { shown++; });
  // Taken back at once, because the second Listen below needs its thread.
  base::testing::FailThreadStarts(0);
  ASSERT_FALSE(listened.has_value());
  EXPECT_TRUE(base::Is(listened.error(), base::ErrNoThread)) << listened.error().message();
  // rfind with position 0 can match only at the very start, so this tests a prefix; the system's
  // text follows it.
  EXPECT_EQ(listened.error().message().rfind("no thread to answer later starts: ", 0), 0u)
      << listened.error().message();
  EXPECT_FALSE(ask("show", quitWait, opts_).has_value());
  EXPECT_TRUE((*lock)->held());
  EXPECT_FALSE(Lock::Acquire(opts_).has_value());

  // The failed call must have left no server behind, or this one would be refused as listening
  // twice.
  ASSERT_TRUE((*lock)->Listen([&] { shown++; }).has_value());
  auto r = ask("show", quitWait, opts_);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(shown.load(), 1);
}

TEST_F(Claim, ListeningTwiceIsRefused) {
  auto lock = Lock::Acquire(opts_);
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE((*lock)->Listen([] {}).has_value());
  EXPECT_FALSE((*lock)->Listen([] {}).has_value());
}

// The server keeps serving when it cannot take its next connection (or make
// its next pipe instance) for a while, instead of leaving a held claim that
// nothing answers.
TEST_F(Claim, ServingGoesOnAfterTheNextConnectionFailed) {
  base::log::Capture logs;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;  // guarded by mu
  // Runs on the serving thread before each attempt to go on: calls 1 and 2 fail, and from call 3
  // on it succeeds.
  opts_.beforeNext = [&]() -> base::Result<void> {
    std::lock_guard l(mu);
    calls++;
    cv.notify_all();
    if (calls <= 2) return base::Fail("too many open files");
    return base::Ok();
  };
  // Declared after logs, mu, cv and calls, so it is destroyed first. When an ASSERT leaves the
  // test early, the destructor still stops the serving thread before the objects that the hook
  // refers to are gone.
  auto lock = Lock::Acquire(opts_);
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE((*lock)->Listen([] {}).has_value());

  auto r = ask("state", quitWait, opts_);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return calls >= 3; }));
  }
  // On Windows the pipe instance comes just after the step that succeeded:
  // the first request may find none yet.
  r = ask("state", quitWait, opts_);
  // Up to 100 more tries, 20 ms apart, allow about two seconds for the instance to appear.
  for (int i = 0; i < 100 && !r; i++) {
    std::this_thread::sleep_for(20ms);
    r = ask("state", quitWait, opts_);
  }
  EXPECT_TRUE(r.has_value()) << r.error().message();
  r = ask("state", quitWait, opts_);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  int warned = 0;
  for (const auto& rec : logs.Records()) {
    if (rec.level == base::log::Level::kWarn) warned++;
  }
  // One warning for each of the two failed hook calls; the third call succeeds and logs none.
  EXPECT_EQ(warned, 2);
  (*lock)->Release();  // stops promptly, also from a pause
}

TEST_F(Claim, ReleaseStopsAServerThatIsRetrying) {
  // This hook never succeeds, so the server would retry for as long as it lives; only Release can
  // end it.
  opts_.beforeNext = []() -> base::Result<void> { return base::Fail("too many open files"); };
  auto lock = Lock::Acquire(opts_);
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE((*lock)->Listen([] {}).has_value());
#ifdef _WIN32
  // A client makes the server want its next pipe instance.
  (void)ask("state", 20ms, opts_);
#endif
  (*lock)->Release();
  // Getting here is the main result: Release waits for the serving thread, so a retry loop that
  // ignored the stop would hang the test.
  EXPECT_FALSE((*lock)->held());
}

}  // namespace
}  // namespace kavrin::singleinstance
