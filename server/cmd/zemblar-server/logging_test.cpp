// The log set-up's notices of what cannot be recorded, and the held start notices.
#include "server/cmd/zemblar-server/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrin {
namespace {

// Runs initLogging against fakes that fail in chosen ways, and checks which error records and
// which notice to the person come out; a second test checks that notices are held back until
// start-up has succeeded. A table row sets what fails, the records expected in order and the
// notice's text. The LoggingEnv fakes read the row and return its failures, while a log capture
// and a vector collect what initLogging did. The held sender is driven by hand instead: send,
// release, send again, release again.
struct Case {
  const char* name;
  bool dirMissing, fileFails, crashFails;
  std::vector<const char*> records;
  const char* body;  // nullptr: no notice
};

TEST(InitLoggingTest, TellsOnceWhatCannotBeRecorded) {
  const std::string dir = "/home/u/.config/kavrin";
  const Case cases[] = {
      {"both usable", false, false, false, {}, nullptr},
      {"no settings folder",
       true,
       false,
       false,
       {"no config dir, so this run is being recorded nowhere"},
       "kavrin has nowhere to keep its log, so nothing from this run is being recorded. kavrin itself is "
       "working "
       "normally."},
      {"log file",
       false,
       true,
       false,
       {"could not open the log file"},
       "kavrin cannot write its log in /home/u/.config/kavrin. kavrin itself is working normally, but a "
       "problem "
       "report from this run will have nothing in it to read."},
      {"both",
       false,
       true,
       true,
       {"could not open the log file", "could not open the crash log"},
       "kavrin cannot write its log or its crash report in /home/u/.config/kavrin. kavrin itself is working "
       "normally, but a problem report from this run will have nothing in it to read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notices;
    int fileInits = 0;
    LoggingEnv env;
    env.sendNotice = [&](const std::string& s, const std::string& b) {
      EXPECT_EQ(s, "kavrin is not recording a log");
      notices.push_back(b);
    };
    env.initFileLog = [&](const std::string& d, base::log::Level) -> base::Result<void> {
      // Counted rather than just faked, so that the end of the loop can tell "not tried" from
      // "tried and failed".
      ++fileInits;
      EXPECT_EQ(d, dir);
      if (c.fileFails) return base::Fail("open server.log: permission denied");
      return base::Ok();
    };
    env.initCrashLog = [&](const std::string&, const std::string&) -> base::Result<void> {
      if (c.crashFails) return base::Fail("crashlog open crash.log: permission denied");
      return base::Ok();
    };
    base::log::Capture logs;
    std::optional<base::Error> dirErr;
    if (c.dirMissing) dirErr = base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
    // A missing folder arrives as an empty path together with its error, the same pair main passes
    // when ConfigDir fails.
    initLogging(c.dirMissing ? "" : dir, dirErr, base::log::Level::kInfo, env);
    std::vector<std::string> got;
    for (const auto& r : logs.Records()) {
      EXPECT_EQ(r.level, base::log::Level::kError);
      got.push_back(r.msg);
    }
    // The match covers order and number: with both logs failing, the log file's record comes
    // before the crash log's, and an empty list means nothing was logged.
    EXPECT_THAT(got, ::testing::ElementsAreArray(c.records));
    if (c.body) {
      // Exactly one notice, also in the "both" row, where two failures share one text.
      EXPECT_THAT(notices, ::testing::ElementsAre(c.body));
    } else {
      EXPECT_TRUE(notices.empty());
    }
    // Without a folder the file log must not even be attempted.
    EXPECT_EQ(fileInits, c.dirMissing ? 0 : 1);
  }
}

// The start's notices wait for the start to succeed, then go out in order;
// later ones go at once. (The release is the process's, once.)
TEST(StartNoticesTest, HeldUntilTheStartSucceeded) {
  std::vector<std::string> sent;
  auto send =
      heldUntilStarted([&](const std::string& s, const std::string& b) { sent.push_back(s + ":" + b); });
  send("kavrin is not recording a log", "first");
  send("kavrin is not recording a log", "second");
  EXPECT_TRUE(sent.empty()) << "shown before the start succeeded";
  releaseStartNotices();
  EXPECT_EQ(sent, (std::vector<std::string>{"kavrin is not recording a log:first",
                                            "kavrin is not recording a log:second"}));
  // After the release nothing is queued any more, so this one arrives during the call itself.
  send("later", "now");
  // A second release must not send the first two again: the count stays at 3, two held notices and
  // the later one.
  releaseStartNotices();
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.back(), "later:now");
}

}  // namespace
}  // namespace kavrin
