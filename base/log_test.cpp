/*
 * Tests the logger from the text of a single record up to delivery from many threads. The
 * formatting tests build a Record by hand and pass it to FormatText; the others log through the
 * public functions and look at what a Capture, a small test handler or a redirected standard error
 * received. Delivery happens inside the logging call, so results can be checked as soon as it
 * returns. Level, clock and handler list are shared by the whole process, so each test has to
 * leave them as it found them.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <thread>

#include "base/text.h"
#include "base/tz_testing.h"

namespace base::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// In UTC. The digits below a millisecond must vanish from the text form but survive in
// Record::time.
const WallTime kT(sys_days(2026y / 12 / 14).time_since_epoch() + 12h + 40min + 38s + 123456789ns);

// Restores the level and clock a test changed.
class LogTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too. The logger holds only a pointer to the clock, and a test's
  // FakeClock is a local of its body, so the pointer must be cleared before the next test logs.
  ~LogTest() override {
    SetLevel(Level::kInfo);
    SetClock(nullptr);
  }
};

TEST_F(LogTest, TextForm) {
  // POSIX offsets count westward, so "CET-1" lies one hour east of UTC and 12:40 prints as
  // 13:40+01:00.
  ScopedTZ tz("CET-1");
  const Record r{kT, Level::kInfo, "device connected", {{"device_id", "abc"}, {"port", 4444}}};
  EXPECT_EQ(FormatText(r),
            "time=2026-12-14T13:40:38.123+01:00 level=INFO msg=\"device connected\" device_id=abc port=4444");
  // Without a time the field is left out.
  EXPECT_EQ(FormatText(Record{{}, Level::kWarn, "ready", {}}), "level=WARN msg=ready");
}

TEST_F(LogTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string_view value;
    std::string_view shown;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", "C:\\dir"},  // a backslash alone needs no quotes
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\t", R"("tab\t")"},
      {"\x7F", R"("\x7f")"},
      {"héllo😀", "héllo😀"},
      {"\xFF", R"("\xff")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    // The same text serves as message and as value, since both must follow one quoting rule.
    const Record r{{}, Level::kInfo, std::string(c.value), {{"k", c.value}}};
    EXPECT_EQ(FormatText(r), fmt::format("level=INFO msg={0} k={0}", c.shown)) << Quote(c.value);
  }
  const Record r{{}, Level::kInfo, "m", {{"odd key", 1}, {"", 2}}};
  EXPECT_EQ(FormatText(r), R"(level=INFO msg=m "odd key"=1 ""=2)");
}

// The small integer types guard overload choice: uint8_t(200) promotes to int and prints as a
// number, not as a character.
TEST_F(LogTest, AttrValues) {
  const base::Error err = Wrap("open server.json", base::Error("denied"));
  const std::string str = "s";
  struct Case {
    Attr attr;
    std::string_view want;
  } cases[] = {
      {{"k", int(-7)}, "-7"},
      {{"k", long(-8)}, "-8"},
      {{"k", (long long)-9}, "-9"},
      {{"k", unsigned(7)}, "7"},
      {{"k", (unsigned long)8}, "8"},
      {{"k", (unsigned long long)9}, "9"},
      {{"k", size_t(10)}, "10"},
      {{"k", uint8_t(200)}, "200"},
      {{"k", int8_t(-5)}, "-5"},
      {{"k", uint16_t(65535)}, "65535"},
      {{"k", short(-3)}, "-3"},
      {{"k", uint32_t(4000000000u)}, "4000000000"},
      {{"k", std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {{"k", std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {{"k", true}, "true"},
      {{"k", false}, "false"},
      {{"k", 1.5}, "1.5"},
      {{"k", 0.25f}, "0.25"},
      {{"k", 1e6}, "1e+06"},
      {{"k", Duration(1500ms)}, "1.5s"},
      {{"k", 250ms}, "250ms"},
      {{"k", 2min}, "2m0s"},
      {{"k", err}, "open server.json: denied"},
      {{"k", "lit"}, "lit"},
      {{"k", str}, "s"},
      {{"k", std::string_view("view")}, "view"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.attr.value, c.want);

  // An Attr renders its value when it is constructed, so the zone must be set before the Attr is
  // made.
  ScopedTZ tz("UTC0");
  EXPECT_EQ(Attr("at", kT).value, "2026-12-14T12:40:38.123Z");
}

// The distance is counted from the named level at or below: 2 lies under kWarn (4), so it is
// INFO+2, and -1 lies under kInfo (0), so it is DEBUG with -1 - (-4) = +3. Below kDebug the
// distance turns negative.
TEST_F(LogTest, LevelNames) {
  struct Case {
    Level level;
    std::string_view want;
  } cases[] = {
      {Level::kDebug, "DEBUG"},
      {Level::kInfo, "INFO"},
      {Level::kWarn, "WARN"},
      {Level::kError, "ERROR"},
      {static_cast<Level>(2), "INFO+2"},
      {static_cast<Level>(-5), "DEBUG-1"},
      {static_cast<Level>(12), "ERROR+4"},
      {static_cast<Level>(-1), "DEBUG+3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatText(Record{{}, c.level, "m", {}}), fmt::format("level={} msg=m", c.want));
  }
  EXPECT_EQ(LevelText(Level::kWarn), "WARN");
}

TEST_F(LogTest, LevelFiltersRecords) {
  Capture cap;
  EXPECT_EQ(GetLevel(), Level::kInfo);
  EXPECT_FALSE(Enabled(Level::kDebug));
  EXPECT_TRUE(Enabled(Level::kInfo));
  Debug("hidden");
  Info("shown", {{"n", 1}});
  SetLevel(Level::kDebug);
  Debug("now shown");
  SetLevel(Level::kError);
  Warn("dropped");
  Error("kept");
  EXPECT_FALSE(cap.Has("hidden"));
  EXPECT_TRUE(cap.Has(Level::kInfo, "shown"));
  EXPECT_FALSE(cap.Has(Level::kWarn, "shown"));
  EXPECT_TRUE(cap.Has(Level::kDebug, "now shown"));
  EXPECT_FALSE(cap.Has("dropped"));
  EXPECT_TRUE(cap.Has(Level::kError, "kept"));
  // "shown", "now shown" and "kept"; the level is checked at the moment of logging, so later
  // changes bring nothing back.
  ASSERT_EQ(cap.Records().size(), 3u);
  auto shown = cap.Find("shown");
  ASSERT_TRUE(shown);
  EXPECT_EQ(Capture::AttrOf(*shown, "n"), "1");
  EXPECT_FALSE(Capture::AttrOf(*shown, "missing"));
  EXPECT_FALSE(cap.Find("nothing"));
}

TEST_F(LogTest, RecordsCarryTheClocksTime) {
  FakeClock clock(kT);
  SetClock(&clock);
  Capture cap;
  Info("first");
  clock.Advance(1500ms);
  // Goes through the vector overload, which the initializer-list form also ends in.
  Log(Level::kWarn, "second", std::vector<Attr>{{"a", "b"}});
  const auto recs = cap.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].time, kT);
  EXPECT_EQ(recs[1].time, kT + 1500ms);
  EXPECT_EQ(recs[1].level, Level::kWarn);
}

TEST_F(LogTest, CaptureStopsWhenDestroyed) {
  Capture outer;
  {
    Capture inner;
    Info("both");
    EXPECT_TRUE(inner.Has("both"));
  }
  Info("outer only");
  EXPECT_TRUE(outer.Has("both"));
  EXPECT_TRUE(outer.Has("outer only"));
}

// Fails the writes whose numbers (from 1) are listed.
class FlakyHandler : public Handler {
 public:
  explicit FlakyHandler(std::vector<int> failing) : failing_(std::move(failing)) {}
  bool Handle(const Record&) override {
    calls++;
    // True, meaning written, unless this call's number is listed.
    return std::find(failing_.begin(), failing_.end(), calls) == failing_.end();
  }
  int calls = 0;

 private:
  std::vector<int> failing_;
};

TEST_F(LogTest, HandlerDroppedAfterThreeFailuresInARow) {
  Capture cap;  // keeps the default handler out
  auto h = std::make_shared<FlakyHandler>(std::vector<int>{1, 2, 4, 5, 6});
  const int id = AddHandler(h);
  // The last four ticks find the handler already gone and reach the Capture alone.
  for (int i = 0; i < 10; i++) Info("tick", {{"i", i}});
  // Writes 1-2 fail, 3 succeeds and clears the count, 4-6 fail: dropped.
  EXPECT_EQ(h->calls, 6);
  EXPECT_EQ(cap.Records().size(), 10u);  // other handlers are unaffected
  RemoveHandler(id);                     // harmless after the drop
  Info("after");
  EXPECT_EQ(h->calls, 6);
}

TEST_F(LogTest, RemovedHandlerGetsNothing) {
  // Keeps the handler list from becoming empty, which would send "two" to standard error.
  Capture cap;
  auto h = std::make_shared<FlakyHandler>(std::vector<int>{});
  const int id = AddHandler(h);
  Info("one");
  RemoveHandler(id);
  Info("two");
  EXPECT_EQ(h->calls, 1);
}

// Reads what the process writes to standard error while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()) {
    // Text still buffered belongs to the old target, so it is flushed before the descriptor is
    // switched.
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  // Ends the capture: what is logged afterwards goes to the real standard error again. The rewind
  // is needed because the duplicated descriptor shares its file offset with file_, and the writes
  // left it at the end.
  std::string Text() {
    Restore();
    std::string out;
    std::rewind(file_);
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  // Called from Text and again from the destructor; saved_ being -1 makes the second call do
  // nothing. The flush must come before dup2, or buffered lines would miss the file.
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

// The default handler is used only while the list is empty, so "captured" must be absent from the
// text.
TEST_F(LogTest, StandardErrorWhenNoHandlerIsInstalled) {
  ScopedTZ tz("UTC0");
  FakeClock clock(kT);
  SetClock(&clock);
  StderrCapture err;
  Info("no handler", {{"where", "stderr"}});
  {
    Capture cap;
    Info("captured");
  }
  EXPECT_EQ(err.Text(), "time=2026-12-14T12:40:38.123Z level=INFO msg=\"no handler\" where=stderr\n");
}

// A handler that logs from inside Handle must not deadlock; its record is dropped.
class LoggingHandler : public Handler {
 public:
  bool Handle(const Record& r) override {
    // Logs only for "outer", so that "inner" could not set off a further record even if it were
    // delivered.
    if (r.msg == "outer") Info("inner");
    return true;
  }
};

TEST_F(LogTest, LoggingFromAHandlerDoesNotDeadlock) {
  Capture cap;
  const int id = AddHandler(std::make_shared<LoggingHandler>());
  Info("outer");
  RemoveHandler(id);
  EXPECT_TRUE(cap.Has("outer"));
  EXPECT_FALSE(cap.Has("inner"));
}

// Counts records and checks that no two calls overlap.
class CountingHandler : public Handler {
 public:
  bool Handle(const Record&) override {
    // A previous value of true means another call is still between this line and the reset below.
    if (busy.exchange(true)) overlaps++;
    count++;
    busy = false;
    return true;
  }
  std::atomic<bool> busy{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> count{0};
};

TEST_F(LogTest, ConcurrentLogging) {
  constexpr int kThreads = 8, kPerThread = 300;
  Capture cap;
  auto counter = std::make_shared<CountingHandler>();
  const int id = AddHandler(counter);
  std::atomic<bool> stop{false};
  // Handlers come and go and the level changes while records flow.
  std::jthread churn([&] {
    while (!stop) {
      const int tmp = AddHandler(std::make_shared<CountingHandler>());
      RemoveHandler(tmp);
      // Stores the level already in force, so no "work" record is filtered and the totals below
      // stay exact.
      SetLevel(Level::kInfo);
      (void)FormatText(Record{{}, GetLevel(), "x", {}});
    }
  });
  {
    // The jthreads join at the end of this block, so every record is delivered before churn is
    // told to stop.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; i++) Info("work", {{"thread", t}, {"i", i}, {"d", 1ms * i}});
      });
    }
  }
  // Must precede the join: the loop in churn watches this flag alone and would otherwise run on.
  stop = true;
  churn.join();
  RemoveHandler(id);
  EXPECT_EQ(counter->count, kThreads * kPerThread);
  EXPECT_EQ(counter->overlaps, 0);
  const auto recs = cap.Records();
  ASSERT_EQ(recs.size(), size_t(kThreads * kPerThread));
  std::vector<int> perThread(kThreads);
  // Records of different threads interleave in no fixed order, so they are counted per thread and
  // not compared in sequence.
  for (const Record& r : recs) perThread[std::stoi(*Capture::AttrOf(r, "thread"))]++;
  for (int n : perThread) EXPECT_EQ(n, kPerThread);
}

}  // namespace
}  // namespace base::log
