/*
 * Checks the argument parser, its inverse, and the choices Run makes, without touching the
 * computer. The Run tests use a fake whose parts log each question and each installation in one
 * list, so a single comparison proves both what was called and in which order. Requests handed to
 * elevation are collected separately. Outside Windows, one more test sends the reduced request
 * through a real child process.
 */
#include "server/internal/provision/provision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/log.h"

#ifndef _WIN32
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/internal/elevation/elevation.h"
#endif

namespace kavrin::provision {
namespace {

using ::testing::ElementsAre;

TEST(ParseTest, Table) {
  struct tc {
    std::vector<std::string> args;
    Request want;
    std::string err;
  };
  // An empty err marks a case that must parse; otherwise the message must match exactly. The
  // platform branches differ because "--vmulti --vigem" makes "--vigem" a folder on Windows and a
  // second option elsewhere.
  const tc cases[] = {
      {{}, Request{}, ""},
      {{"--vigem"}, Request{"", true, 0}, ""},
      {{"--vmulti", "C:\\Program Files\\kavrin\\vmulti", "--firewall", "4444"},
       Request{"C:\\Program Files\\kavrin\\vmulti", false, 4444},
       ""},
      {{"--firewall", "4444", "--firewall", "5555"}, Request{"", false, 5555}, ""},
      {{"--firewall", "65535"}, Request{"", false, 65535}, ""},
#ifdef _WIN32
      {{"--vigem", "--vmulti"}, {}, "provision: --vmulti needs a folder"},
      {{"--vmulti", "--vigem"}, Request{"--vigem", false, 0}, ""},
#else
      // No folder is used for the pen here: one is taken only when it
      // follows.
      {{"--vigem", "--vmulti"}, Request{"", true, 0, true}, ""},
      {{"--vmulti", "--vigem"}, Request{"", true, 0, true}, ""},
      {{"--vmulti", "/d", "--vmulti"}, Request{"", false, 0, true}, ""},
      {{"--vmulti", "--vmulti", "/d"}, Request{"/d", false, 0}, ""},
#endif
      {{"--firewall"}, {}, "provision: --firewall needs a port"},
      {{"--firewall", "0"}, {}, "provision: --firewall: \"0\" is not a port"},
      {{"--firewall", "70000"}, {}, "provision: --firewall: \"70000\" is not a port"},
      {{"--firewall", "port"}, {}, "provision: --firewall: \"port\" is not a port"},
      {{"--firewall", "44x"}, {}, "provision: --firewall: \"44x\" is not a port"},
      {{"--firewall", ""}, {}, "provision: --firewall: \"\" is not a port"},
      {{"--vigem", "--pen"}, {}, "provision: unknown argument \"--pen\""},
  };
  for (const tc& c : cases) {
    auto r = Parse(c.args);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// Pins the order pen, gamepad, firewall, and that parsing the output gives back an equal request.
TEST(ArgsTest, OrderAndRoundTrip) {
  const Request all{"/opt/vmulti", true, 4444};
  EXPECT_THAT(all.Args(), ElementsAre("--vmulti", "/opt/vmulti", "--vigem", "--firewall", "4444"));
  EXPECT_TRUE(Request{}.Args().empty());
  const auto args = all.Args();
  EXPECT_EQ(*Parse(args), all);
#ifndef _WIN32
  // Left out on Windows, where "--vmulti" needs a folder and would take "--firewall" as one.
  const Request penOnly{"", false, 4444, true};
  EXPECT_THAT(penOnly.Args(), ElementsAre("--vmulti", "--firewall", "4444"));
  EXPECT_EQ(*Parse(penOnly.Args()), penOnly);
#endif
}

// Records what each part was asked and did.
struct fakeComputer {
  // A question is logged as the name with "?", an installation as the bare name. The failures map
  // is keyed by these same names and holds the error text to return.
  bool penMissing = true, padMissing = true, rulesMissing = true;
  std::vector<std::string> calls;
  std::vector<Request> elevated;
  std::map<std::string, std::string> failures;

  // The callbacks hold this and a reference to the flag, so the fake must outlive the Steps made
  // from it, and a flag changed later is still seen.
  Part part(const std::string& name, bool& missing) {
    return Part{[this, name, &missing] {
                  calls.push_back(name + "?");
                  return missing;
                },
                [this, name]() -> base::Result<void> {
                  calls.push_back(name);
                  if (failures.count(name) != 0) return base::Fail(failures[name]);
                  return base::Ok();
                }};
  }
  Steps steps(Request r, bool elevatedNow) {
    return Steps{r,
                 elevatedNow,
                 [this](const Request& reduced) -> base::Result<void> {
                   // Records the request and reports success without running any part.
                   elevated.push_back(reduced);
                   return base::Ok();
                 },
                 part("pen", penMissing),
                 part("pad", padMissing),
                 part("fw", rulesMissing)};
  }
};

TEST(ProvisionRunTest, NothingMissingAsksNothing) {
  base::log::Capture logs;
  fakeComputer c;
  c.penMissing = c.padMissing = c.rulesMissing = false;
  ASSERT_TRUE(provision::Run(c.steps(Request{"/v", true, 4444}, false)));
  // Each part is asked once, and no bare name follows, so nothing was installed.
  EXPECT_THAT(c.calls, ElementsAre("pen?", "pad?", "fw?"));
  EXPECT_TRUE(c.elevated.empty());
  EXPECT_TRUE(logs.Has("provision: nothing to do"));
}

TEST(ProvisionRunTest, OnlyRequestedPartsAreAsked) {
  fakeComputer c;
  ASSERT_TRUE(provision::Run(c.steps(Request{"", true, 0}, false)));
  // The pen and firewall flags also say missing, yet neither is asked, because the request does
  // not name them.
  EXPECT_THAT(c.calls, ElementsAre("pad?"));
  ASSERT_EQ(c.elevated.size(), 1u);
  EXPECT_EQ(c.elevated[0], (Request{"", true, 0}));
}

TEST(ProvisionRunTest, NotElevatedAsksOnceForWhatRemains) {
  base::log::Capture logs;
  fakeComputer c;
  c.penMissing = false;
  ASSERT_TRUE(provision::Run(c.steps(Request{"/v", true, 4444}, false)));
  ASSERT_EQ(c.elevated.size(), 1u);
  // The pen is present, so "--vmulti" and its folder are gone from what is passed on.
  EXPECT_THAT(c.elevated[0].Args(), ElementsAre("--vigem", "--firewall", "4444"));
  EXPECT_THAT(c.calls, ElementsAre("pen?", "pad?", "fw?"));  // nothing installed here
  auto rec = logs.Find("provision: asking one time for administrator rights");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "pen"), "false");
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "gamepad"), "true");
}

TEST(ProvisionRunTest, ElevatedRunsEveryPartAndJoinsFailures) {
  base::log::Capture logs;
  fakeComputer c;
  // The first and last parts fail while the middle one works, which shows that a failure neither
  // stops the loop nor hides a later one.
  c.failures = {{"pen", "vmulti: stage failed"}, {"fw", "netsh broke"}};
  auto r = provision::Run(c.steps(Request{"/v", true, 4444}, true));
  ASSERT_FALSE(r);
  // The prefixes are the part names set in Run, not the fake's "pen" and "fw"; errors are joined
  // by a newline in installation order.
  EXPECT_EQ(r.error().message(), "pen driver: vmulti: stage failed\nfirewall: netsh broke");
  EXPECT_THAT(c.calls, ElementsAre("pen?", "pad?", "fw?", "pen", "pad", "fw"));
  EXPECT_TRUE(c.elevated.empty());
  EXPECT_TRUE(logs.Has(base::log::Level::kError, "provision: failed"));
}

// The pen without a folder is a request like any other: asked about,
// passed on to the elevated copy, installed there.
TEST(ProvisionRunTest, PenWithoutFolderIsRequested) {
  fakeComputer c;
  const Request pen{"", false, 0, true};
  ASSERT_TRUE(provision::Run(c.steps(pen, false)));
  ASSERT_EQ(c.elevated.size(), 1u);
  EXPECT_EQ(c.elevated[0], pen);
  // Stands for the elevated side: it asks again before installing, so "pen?" comes before "pen".
  fakeComputer elevated;
  ASSERT_TRUE(provision::Run(elevated.steps(pen, true)));
  EXPECT_THAT(elevated.calls, ElementsAre("pen?", "pen"));
  fakeComputer present;
  // With the pen present, PenWithoutFolder has to be cleared too, or the request would not compare
  // equal to an empty one.
  present.penMissing = false;
  base::log::Capture logs;
  ASSERT_TRUE(provision::Run(present.steps(pen, false)));
  EXPECT_TRUE(present.elevated.empty());
  EXPECT_TRUE(logs.Has("provision: nothing to do"));
}

// Run returns what Elevate gives back unchanged, with no part name in front.
TEST(ProvisionRunTest, ElevateFailureIsTheResult) {
  fakeComputer c;
  Steps s = c.steps(Request{"", true, 0}, false);
  s.Elevate = [](const Request&) -> base::Result<void> {
    return base::Fail("elevated process exited with code 126");
  };
  EXPECT_EQ(provision::Run(s).error().message(), "elevated process exited with code 126");
}

#ifndef _WIN32
// The whole road with a fake pkexec: the elevated copy gets only the parts
// still missing, once.
TEST(ProvisionRunTest, FakePkexecGetsTheReducedRequestOnce) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("kavrin-provision-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The script appends one argument per line, so a second call would leave extra lines. The
  // temporary stream closes at the end of the statement, so the script is complete on disk before
  // it is run.
  std::ofstream(dir / "pkexec") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (dir / "calls").string()
                                << "'\n";
  fs::permissions(dir / "pkexec", fs::perms::owner_all);
  fakeComputer c;
  c.penMissing = false;
  Steps s = c.steps(Request{"/opt/vmulti", true, 4444}, false);
  s.Elevate = [&](const Request& r) {
    std::vector<std::string> args = {"--provision"};
    for (auto& a : r.Args()) args.push_back(a);
    return elevation::runSelfWith(
        {(dir / "pkexec").string(), [] { return base::Result<std::string>("/opt/z"); }}, 390000, args);
  };
  ASSERT_TRUE(provision::Run(s));
  std::ifstream in(dir / "calls");
  std::stringstream got;
  got << in.rdbuf();
  // The program path comes first, then the verb, then the reduced arguments. The pen's words are
  // absent because it is already present, and a single copy of the list proves a single call.
  EXPECT_EQ(got.str(), "/opt/z\n--provision\n--vigem\n--firewall\n4444\n");
  fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace kavrin::provision
