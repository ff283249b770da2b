// The advertisement on a real (private) network: both backends are found by
// Avahi's browser as an independent peer, the built-in responder shares
// UDP 5353 with the Avahi daemon, confirms itself and follows address
// changes, and its lookup finds another responder's instance.
//
// Run only by netns_run.sh, inside a private network namespace: each test
// checks that first and skips otherwise, since it sends multicast.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "base/log.h"
#include "server/internal/discovery/bonjour/bonjour.h"
#include "server/internal/discovery/discovery.h"
#include "server/internal/discovery/embedded/embedded.h"

extern char** environ;

namespace kavrin::discovery {
namespace {

using namespace std::chrono_literals;

// The link's target, or an empty string when it cannot be read; SetUp skips the test when its own
// namespace link comes back empty.
std::string readLink(const char* path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

// Standard output of a shell command. The exit status is dropped, so a command that fails without
// printing looks like one that found nothing.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Keeps empty fields: n separators give n + 1 parts, so "a;;b" becomes "a", "", "b" and a trailing
// separator leaves an empty last part. listed() relies on that for an entry without TXT data.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// Avahi's resolved entries of "_kavrin._udp", each as its fields:
// "=;iface;proto;name;type;domain;host;address;port;txt".
std::vector<std::vector<std::string>> browse() {
  std::vector<std::vector<std::string>> out;
  // The options ask for resolved entries (-r) in the parsable form (-p) and for an end once the
  // known ones are listed (-t). Lines that do not start with "=;" are not resolved results and are
  // dropped.
  for (const auto& line : split(run("avahi-browse -rpt _kavrin._udp 2>/dev/null"), '\n')) {
    if (line.starts_with("=;")) out.push_back(split(line, ';'));
  }
  return out;
}

bool listed(const std::vector<std::vector<std::string>>& entries, const std::string& instance,
            const std::string& port, const std::string& iface = "eth0") {
  for (const auto& f : entries) {
    // The size check comes first, since the indexes after it need all ten fields. An entry such as
    // "=;eth0;IPv4;kavrin-peer;_kavrin._udp;local;host;address;4447;" splits into exactly ten, the
    // last one empty.
    if (f.size() == 10 && f[1] == iface && f[2] == "IPv4" && f[3] == instance && f[4] == "_kavrin._udp" &&
        f[5] == "local" && f[8] == port && f[9].empty()) {
      return true;
    }
  }
  return false;
}

// Browses until `want` says yes, a few times over some seconds.
template <typename F>
bool browseUntil(F want) {
  // Twenty rounds with 300 ms between them give about 6 s of waiting, plus the time the browser
  // itself takes.
  for (int i = 0; i < 20; i++) {
    if (want(browse())) return true;
    std::this_thread::sleep_for(300ms);
  }
  return false;
}

// Polls every 20 ms. The condition is tested before the clock, so it gets at least one try however
// short the limit is.
template <typename F>
bool eventually(F cond, base::Duration limit = 8s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A child process, ended by the destructor.
class Child {
 public:
  // The arguments are taken by value because argv points into their buffers, which must live until
  // the spawn call returns. The list needs a null pointer at its end.
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp returns its error instead of setting errno; -1 makes ok() false and the
    // destructor do nothing.
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  // Waiting after the signal reaps the child, so that it is gone, and not left as a zombie, when
  // the next test starts.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable's value is the reason shown for the skip.
    if (const char* why = std::getenv("KAVRIN_NETNS_SKIP")) GTEST_SKIP() << why;
    const std::string self = readLink("/proc/self/ns/net");
    // Two processes share a network namespace exactly when these links have the same target, so a
    // match with process 1 means the computer's own network.
    if (self.empty() || self == readLink("/proc/1/ns/net"))
      GTEST_SKIP()
          << "not inside a private network namespace (run through netns_run.sh): these tests send multicast";
    // Nothing here reaches a real network: the namespace holds only loopback and the veth pair.
    auto ifaces = embedded::systemInterfaces();
    ASSERT_TRUE(ifaces);
    std::set<std::string> names;
    for (const auto& i : *ifaces) names.insert(i.Name);
    // A second check on the surroundings: any other set of interfaces fails the test instead of
    // skipping it.
    ASSERT_EQ(names, (std::set<std::string>{"lo", "eth0", "veth1"}));
    base::log::SetLevel(base::log::Level::kDebug);
  }
  void TearDown() override { base::log::SetLevel(base::log::Level::kInfo); }

  void needAvahi() {
    if (const char* why = std::getenv("KAVRIN_NETNS_NO_AVAHI")) GTEST_SKIP() << why;
  }
};

TEST_F(NetnsTest, BuiltInResponderIsFoundAndWithdrawn) {
  needAvahi();
  // Created before Advertise, so that the confirmation cannot be logged before anything records
  // it.
  base::log::Capture logs;
  embedded::Backend b;
  // The backend puts "kavrin-" before the given name, which is why the browser is asked for
  // "kavrin-netns-embedded".
  ASSERT_TRUE(b.Advertise("netns-embedded", 4444));
  EXPECT_TRUE(eventually([&] { return logs.Has("mDNS advertisement confirmed: it answers queries"); }));
  EXPECT_TRUE(browseUntil([](const auto& e) { return listed(e, "kavrin-netns-embedded", "4444"); }));
  // listed() ignores the host and address fields, so they are checked here, on the IPv4 entry of
  // eth0 only.
  for (const auto& f : browse()) {
    if (f.size() == 10 && f[3] == "kavrin-netns-embedded" && f[1] == "eth0" && f[2] == "IPv4") {
      EXPECT_EQ(f[6], "kavrin-netns-embedded.local");
      EXPECT_EQ(f[7], "192.0.2.1");
    }
  }
  b.Stop();
  // The goodbye takes it out of Avahi's cache.
  EXPECT_TRUE(browseUntil([](const auto& e) { return !listed(e, "kavrin-netns-embedded", "4444"); }));
}

TEST_F(NetnsTest, LibraryBackendIsFoundAndWithdrawn) {
  needAvahi();
  ASSERT_TRUE(bonjour::Available());
  auto d = NewWindowsDiscovery();
  // The system's service (with its stand-in for a daemon gone for long).
  ASSERT_EQ(dynamic_cast<embedded::Backend*>(d.get()), nullptr);
  ASSERT_TRUE(d->Advertise("netns-library", 4445));
  EXPECT_TRUE(browseUntil([](const auto& e) { return listed(e, "kavrin-netns-library", "4445"); }));
  // Advertising twice without a Stop in between must be refused, and the first advertisement must
  // survive until Stop.
  auto again = d->Advertise("netns-library", 4445);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "mDNS advertising already started");
  d->Stop();
  EXPECT_TRUE(browseUntil([](const auto& e) { return !listed(e, "kavrin-netns-library", "4445"); }));
  // Stopping once more, with nothing advertised, must do no harm.
  d->Stop();
}

TEST_F(NetnsTest, AddressChangesReregisterOnceEach) {
  needAvahi();
  base::log::Capture logs;
  embedded::Backend b;
  ASSERT_TRUE(b.Advertise("netns-follow", 4446));
  // The first registration has to be finished before addresses change, or its own work could mix
  // with the counts below.
  ASSERT_TRUE(eventually([&] { return logs.Has("mDNS advertisement confirmed: it answers queries"); }));
  auto followed = [&] {
    int n = 0;
    // Each comparison adds 0 or 1, so this counts the records whose message matches exactly.
    for (const auto& r : logs.Records()) n += r.msg == "mDNS advertisement followed a network change";
    return n;
  };
  ASSERT_EQ(std::system("ip addr add 192.0.2.50/24 dev eth0"), 0);
  // This passes as soon as the count reaches 1; the pause and second check after it catch a change
  // that is followed twice.
  EXPECT_TRUE(eventually([&] { return followed() == 1; }));
  std::this_thread::sleep_for(1500ms);  // past another quiet time: nothing more
  EXPECT_EQ(followed(), 1);
  // Taking the address away is a change of its own, so the count goes from 1 to 2.
  ASSERT_EQ(std::system("ip addr del 192.0.2.50/24 dev eth0"), 0);
  EXPECT_TRUE(eventually([&] { return followed() == 2; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(followed(), 2);
  // Still found after registering twice more.
  EXPECT_TRUE(browseUntil([](const auto& e) { return listed(e, "kavrin-netns-follow", "4446"); }));
  b.Stop();
}

TEST_F(NetnsTest, WatcherSignalsAddressChanges) {
  auto w = embedded::newPlatformWatcher();
  ASSERT_TRUE(w) << w.error().message();
  base::Chan<embedded::Unit>& events = (*w)->Events();
  ASSERT_EQ(std::system("ip addr add 192.0.2.60/24 dev veth1"), 0);
  embedded::Unit u;
  // Receiving also empties the channel, so the next part starts with no signal pending.
  EXPECT_EQ(events.RecvFor(u, base::Clock::Real(), 5s), base::RecvStatus::kOk);
  // Two changes before the reader looks leave one signal pending.
  ASSERT_EQ(std::system("ip addr add 192.0.2.61/24 dev veth1"), 0);
  ASSERT_EQ(std::system("ip addr del 192.0.2.60/24 dev veth1"), 0);
  // Len may already be 1 after the first of the two changes; the pause below gives the second one
  // time to arrive before the count is checked again.
  EXPECT_TRUE(eventually([&] { return events.Len() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.Len(), 1u);
  ASSERT_EQ(std::system("ip addr del 192.0.2.61/24 dev veth1"), 0);
  (*w)->Close();
  (*w)->Close();
  // Closing twice must work. The last address change may have left a signal behind, so the channel
  // is drained before its closed state is checked.
  while (events.TryRecv()) {
  }
  EXPECT_TRUE(events.Closed());
}

TEST_F(NetnsTest, LookupFindsAnotherRespondersInstance) {
  needAvahi();
  Child publisher({"avahi-publish", "-s", "kavrin-peer", "_kavrin._udp", "4447"});
  ASSERT_TRUE(publisher.ok());
  ASSERT_TRUE(browseUntil([](const auto& e) { return listed(e, "kavrin-peer", "4447"); }));
  auto ifaces = embedded::pickInterfaces(*embedded::systemInterfaces(), embedded::systemAddrs);
  ASSERT_TRUE(ifaces);
  // Both ends of the veth pair are in this namespace, yet only eth0 may be picked.
  ASSERT_EQ(ifaces->size(), 1u);
  EXPECT_EQ(ifaces->front().Name, "eth0");
  std::stop_source stop;
  EXPECT_TRUE(embedded::lookupInstance(stop.get_token(), 3s, "kavrin-peer", 4447, *ifaces));
  // The name alone is not a match: with port 4448 the same instance must not be found, and the
  // lookup gives up at its 1 s limit.
  EXPECT_FALSE(embedded::lookupInstance(stop.get_token(), 1s, "kavrin-peer", 4448, *ifaces));
  stop.request_stop();
  // The instance is still published, so only the stop request can make this false; the long limit
  // would show a lookup that ignores it.
  EXPECT_FALSE(embedded::lookupInstance(stop.get_token(), 30s, "kavrin-peer", 4447, *ifaces));
}

TEST_F(NetnsTest, RealNetworkCanCarryMDNS) {
  auto ifaces = embedded::pickInterfaces(*embedded::systemInterfaces(), embedded::systemAddrs);
  ASSERT_TRUE(ifaces);
  EXPECT_TRUE(embedded::canCarryMDNS(*ifaces, embedded::systemAddrs));
  // rfind with position 0 can match only at the start, so this is a "starts with" test.
  EXPECT_EQ(embedded::fingerprint(*ifaces, embedded::systemAddrs).rfind("eth0#", 0), 0u);
}

}  // namespace
}  // namespace kavrin::discovery
