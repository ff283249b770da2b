#include "server/internal/discovery/embedded/embedded.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/log.h"
#include "server/internal/discovery/embedded/testing.h"

namespace kavrin::discovery::embedded {
namespace {

using testing::ipnet;

// Only a guard against a hang in the waits below, which are for effects that
// follow at once, not for time limits: a case that never gets what it waits
// for fails by name instead of running into the test program's time limit.
constexpr auto kHangGuard = std::chrono::seconds(60);

class fakeResponder final : public responder {
 public:
  explicit fakeResponder(std::atomic<int>& shutdowns) : shutdowns_(shutdowns) {}
  void Shutdown() override {
    if (!down_) shutdowns_++;
    down_ = true;
  }
  ~fakeResponder() override { Shutdown(); }

 private:
  std::atomic<int>& shutdowns_;
  bool down_ = false;
};

class fakeWatcher final : public netWatcher {
 public:
  explicit fakeWatcher(std::atomic<int>& closes) : closes_(closes) {}
  base::Chan<Unit>& Events() override { return events; }
  void Close() override {
    closes_++;
    events.Close();
  }
  base::Chan<Unit> events{1};

 private:
  std::atomic<int>& closes_;
};

// A backend on fake hooks: a mutable interface table, registrations that
// are counted (and can be made to fail), a watcher the test signals, and a
// self-lookup that answers as told.
struct Rig {
  Rig() : table({{"eth0", {ipnet("192.0.2.10")}}}) {
    Hooks h;
    h.clock = &clock;
    h.netInterfaces = [this]() -> base::Result<std::vector<Interface>> {
      std::lock_guard lock(mu);
      return table.ifaces;
    };
    h.ifaceAddrs = [this](const Interface& i) {
      std::lock_guard lock(mu);
      auto it = table.addrs.find(i.Name);
      return it == table.addrs.end() ? std::vector<Addr>{} : it->second;
    };
    h.canCarryMDNS = [this](const std::vector<Interface>&, const AddrsOf&) { return canCarry.load(); };
    h.newNetWatcher = [this]() -> base::Result<std::unique_ptr<netWatcher>> {
      if (!withWatcher) return base::Fail("no routing socket");
      auto w = std::make_unique<fakeWatcher>(watcherCloses);
      watcher = w.get();
      return std::unique_ptr<netWatcher>(std::move(w));
    };
    // Each lookup and registration takes what it will do before it is
    // counted: a case that changes the answer once it sees a count changes
    // only the later ones, however long the task pauses in between.
    h.verifyAdvertised = [this](std::stop_token st, base::Duration timeout, const std::string& instance,
                                int port) {
      const bool answer = answers.load(), blocks = lookupBlocks.load();
      {
        std::lock_guard lock(mu);
        lastLookup = instance + ":" + std::to_string(port);
      }
      lookups++;
      EXPECT_EQ(timeout, verifyTimeout);
      if (blocks) {
        // Stands for a lookup that runs until it is stopped.
        base::Chan<Unit> never(1);
        Unit u;
        never.Recv(u, st);
        return false;
      }
      return answer;
    };
    h.registerService =
        [this](const std::string& instance, int port,
               const std::vector<Interface>& ifaces) -> base::Result<std::unique_ptr<responder>> {
      const bool fail = failRegisters > 0;  // registrations never overlap: the backend's lock
      if (fail) failRegisters--;
      {
        std::lock_guard lock(mu);
        registeredAs = instance + ":" + std::to_string(port) + "@" + ifaces.front().Name;
      }
      registers++;
      if (fail) return base::Fail("socket in use");
      return std::unique_ptr<responder>(std::make_unique<fakeResponder>(shutdowns));
    };
    backend = std::make_unique<Backend>(std::move(h));
  }

  void setAddrs(std::vector<Addr> a) {
    std::lock_guard lock(mu);
    table.addrs["eth0"] = std::move(a);
  }
  void signal() {
    ASSERT_TRUE(watcher != nullptr);
    watcher->events.TrySend(Unit{});
  }

  // Whether the backend's tasks reached `n` waits on the fake clock.
  bool waiting(int n) {
    return eventually([&] { return clock.Waiters() >= n; });
  }
  // Advances the fake clock once the backend's tasks have reached `n` waits;
  // false, without advancing, when they never do.
  [[nodiscard]] bool advance(base::Duration d, int n = 1) {
    if (!waiting(n)) return false;
    clock.Advance(d);
    return true;
  }
  // Spins (on real time, bounded by kHangGuard) until `cond` holds.
  template <typename F>
  bool eventually(F cond) {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= until) return cond();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  base::FakeClock clock;
  std::mutex mu;
  testing::Table table;
  std::atomic<bool> canCarry{true}, answers{true}, withWatcher{true}, lookupBlocks{false};
  std::atomic<int> registers{0}, shutdowns{0}, lookups{0}, failRegisters{0}, watcherCloses{0};
  std::string registeredAs, lastLookup;  // guarded by mu
  std::string registered() {
    std::lock_guard lock(mu);
    return registeredAs;
  }
  std::string looked() {
    std::lock_guard lock(mu);
    return lastLookup;
  }
  fakeWatcher* watcher = nullptr;
  std::unique_ptr<Backend> backend;
};

TEST(Embedded, ArgumentErrorsRegisterNothing) {
  struct Case {
    std::string id;
    int port;
    std::string want;
  } cases[] = {
      {"", 4444, "server_id cannot be empty"},
      {"", 0, "server_id cannot be empty"},  // the identity is checked first
      {"abc", 0, "invalid port 0: must be 1-65535"},
      {"abc", -1, "invalid port -1: must be 1-65535"},
      {"abc", 65536, "invalid port 65536: must be 1-65535"},
  };
  Rig rig;
  for (const auto& c : cases) {
    auto r = rig.backend->Advertise(c.id, c.port);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(rig.registers, 0);
}

TEST(Embedded, AdvertisesInstanceOnChosenInterfaces) {
  Rig rig;
  ASSERT_TRUE(rig.backend->Advertise("abc", 4444));
  EXPECT_EQ(rig.registered(), "kavrin-abc:4444@eth0");
  ASSERT_TRUE(rig.eventually([&] { return rig.lookups == 1; }));
  EXPECT_EQ(rig.looked(), "kavrin-abc:4444");

  auto again = rig.backend->Advertise("other", 5555);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "mDNS advertising already started");
  EXPECT_EQ(rig.registers, 1);
  EXPECT_EQ(rig.shutdowns, 0);

  rig.backend->Stop();
  EXPECT_EQ(rig.shutdowns, 1);
  EXPECT_EQ(rig.watcherCloses, 1);
  // A new advertisement may follow a stop.
  ASSERT_TRUE(rig.backend->Advertise("abc", 4445));
  EXPECT_EQ(rig.registers, 2);
}

TEST(Embedded, StopBeforeAdvertiseAndTwice) {
  Rig rig;
  rig.backend->Stop();
  rig.backend->Stop();
  ASSERT_TRUE(rig.backend->Advertise("abc", 4444));
  rig.backend->Stop();
  rig.backend->Stop();
  EXPECT_EQ(rig.shutdowns, 1);
}

TEST(Embedded, StopEndsALookupInProgress) {
  Rig rig;
  rig.lookupBlocks = true;
  ASSERT_TRUE(rig.backend->Advertise("abc", 4444));
  ASSERT_TRUE(rig.eventually([&] { return rig.lookups == 1; }));
  rig.backend->Stop();  // returns: the lookup saw its stop
  EXPECT_EQ(rig.shutdowns, 1);
}

TEST(Embedded, NoUsableInterface) {
  Rig rig;
  rig.setAddrs({ipnet("169.254.1.2", 16)});
  auto r = rig.backend->Advertise("abc", 4444);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no suitable network interface: no suitable network interface found");
  EXPECT_EQ(rig.registers, 0);
}

TEST(Embedded, RegistrationFailureIsReturned) {
  Rig rig;
  rig.failRegisters = 1;
  auto r = rig.backend->Advertise("abc", 4444);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to register mDNS service: socket in use");
  ASSERT_TRUE(rig.backend->Advertise("abc", 4444));
}

TEST(Embedded, WatcherFailureIsOnlyLogged) {
  base::log::Capture logs;
  Rig rig;
  rig.withWatcher = false;
  ASSERT_TRUE(rig.backend->Advertise("abc", 4444));
  auto rec =
      logs.Find("network change watcher unavailable, mDNS advertisement will not follow network changes");
  ASSERT_TRUE(rec);
  EXPECT_EQ(base::log::Capture::AttrOf(*rec, "error"), "no routing socket");
}

std::vector<std::string> attrs(const base::log::Capture& logs, std::string_view msg, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& r : logs.Records()) {
    if (r.msg == msg) out.push_back(base::log::Capture::AttrOf(r, key).value_or("?"));
  }
  return out;
}

TEST(Embedded, SilentAdvertisementIsRepublishedOnTheBackoffThenReportedAndRetriedLater) {
  base::log::Capture logs;
  Rig rig;
  rig.withWatcher = false;
  rig.answers = false;
  const base::SteadyTime start = rig.clock.SteadyNow();
  ASSERT_TRUE(rig.backend->Advertise("abc", 4444));
  ASSERT_TRUE(rig.eventually([&] { return rig.lookups == 1; }));
  // Lookups at once and after 250 ms, 1 s and 3 s, each followed by a republish.
  const base::Duration waits[] = {250ms, 1s, 3s};
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(rig.advance(waits[i])) << i;
    ASSERT_TRUE(rig.eventually([&] { return rig.lookups == i + 2; })) << i;
    EXPECT_EQ(rig.registers, i + 2);
  }
  ASSERT_TRUE(rig.eventually([&] {
    return logs.Has(base::log::Level::kError,
                    "mDNS advertisement does not answer queries; clients cannot discover this server");
  }));
  EXPECT_EQ(rig.clock.SteadyNow() - start, 4250ms);
  EXPECT_EQ(attrs(logs, "mDNS advertisement does not answer queries, publishing it again", "attempt"),
            (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(attrs(logs, "mDNS advertisement does not answer queries; clients cannot discover this server",
                  "publishes"),
            std::vector<std::string>{"4"});
  EXPECT_EQ(rig.shutdowns, 3);  // each republish replaced the responder

  // Not left silent for good: published again a minute later, and once it answers that is said.
  rig.answers = true;
  ASSERT_TRUE(rig.advance(reconfirmDelay - 1ms));
  EXPECT_EQ(rig.registers, 4);
  ASSERT_TRUE(rig.advance(1ms));
  ASSERT_TRUE(rig.eventually([&] { return rig.lookups == 5; }));
  EXPECT_EQ(rig.registers, 5);
  ASSERT_TRUE(rig.eventually([&] {
    return logs.Has(base::log::Level::kInfo,
                    "mDNS advertisement answers queries after being published again");
  }));
  EXPECT_EQ(attrs(logs, "mDNS advertisement answers queries after being published again", "publishes"),
            std::vector<std::string>{"5"});
  rig.backend->Stop();
}

TEST(Embedded, AnswerAfterOneRepublishIsReported) {
  base::log::Capture logs;
  Rig rig;
  rig.withWatcher = false;
  rig.answers = false;
  ASSERT_TRUE(rig.backend->Advertise("abc", 4444));
  ASSERT_TRUE(rig.eventually([&] { return rig.lookups == 1; }));
  rig.answers = true;
  ASSERT_TRUE(rig.advance(250ms));
  ASSERT_TRUE(rig.eventually(
      [&] { return logs.Has("mDNS advertisement answers queries after being published again"); }));
  EXPECT_EQ(attrs(logs, "mDNS advertisement answers queries after being published again", "publishes"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(rig.registers, 2);
}

TEST(Embedded, FailedRepublishIsRetriedInsteadOfEndingTheAdvertisement) {
  base::log::Capture logs;
  Rig rig;
  rig.withWatcher = false;
  rig.answers = false;
  ASSERT_TRUE(rig.backend->Advertise("abc", 4444));
  ASSERT_TRUE(rig.eventually([&] { return rig.lookups == 1; }));
  rig.failRegisters = 1;
  ASSERT_TRUE(rig.advance(250ms));
  ASSERT_TRUE(rig.eventually([&] { return logs.Has("could not publish the mDNS advertisement again"); }));
  EXPECT_EQ(rig.registers, 2);
  // The network task registers again after its quiet time.
  ASSERT_TRUE(rig.advance(coalesceDelay));
  ASSERT_TRUE(rig.eventually([&] { return rig.registers == 3; }));
  ASSERT_TRUE(rig.eventually([&] { return logs.Has("mDNS advertisement followed a network change"); }));
  rig.backend->Stop();
  EXPECT_EQ(rig.shutdowns, 2);  // the first responder and the retried one
}

TEST(Embedded, TwoChangesWithinASecondGiveOneReregistration) {
  base::log::Capture logs;
  Rig rig;
  ASSERT_TRUE(rig.backend->Advertise("abc", 4444));
  ASSERT_TRUE(rig.eventually([&] { return rig.lookups == 1; }));
  const base::SteadyTime first = rig.clock.SteadyNow();
  rig.setAddrs({ipnet("192.0.2.10"), ipnet("192.0.2.11")});
  rig.signal();
  ASSERT_TRUE(rig.waiting(1));  // the coalescing timer
  rig.clock.Advance(600ms);
  rig.signal();
  ASSERT_TRUE(rig.advance(399ms));
  EXPECT_EQ(rig.registers, 1);
  ASSERT_TRUE(rig.advance(1ms));
  ASSERT_TRUE(rig.eventually([&] { return rig.registers == 2; }));
  EXPECT_EQ(rig.clock.SteadyNow() - first, 1s);
  ASSERT_TRUE(rig.eventually([&] { return logs.Has("mDNS advertisement followed a network change"); }));
  EXPECT_EQ(attrs(logs, "mDNS advertisement followed a network change", "interfaces"),
            std::vector<std::string>{"eth0"});
  EXPECT_EQ(rig.shutdowns, 1);
  // No more timers pending: nothing else happens.
  rig.clock.Advance(10s);
  EXPECT_EQ(rig.registers, 2);
}

TEST(Embedded, ChangeWithSameInterfacesRegistersNothing) {
  Rig rig;
  ASSERT_TRUE(rig.backend->Advertise("abc", 4444));
  rig.setAddrs({ipnet("192.0.2.10")});  // the same, listed anew
  rig.signal();
  ASSERT_TRUE(rig.advance(coalesceDelay));
  rig.clock.Advance(5s);
  rig.backend->Stop();
  EXPECT_EQ(rig.registers, 1);
}

TEST(Embedded, NetworkNotReadyRetriesEverySecondAndForcesTheNinth) {
  base::log::Capture logs;
  Rig rig;
  rig.canCarry = false;
  ASSERT_TRUE(rig.backend->Advertise("abc", 4444));
  EXPECT_TRUE(logs.Has(base::log::Level::kWarn,
                       "network cannot carry mDNS yet, advertisement will be re-published once it can"));
  EXPECT_EQ(rig.registers, 1);
  ASSERT_TRUE(rig.eventually([&] { return rig.lookups == 1; }));
  // Eight unforced tries a second apart find the network still unready.
  for (int i = 0; i < 9; i++) ASSERT_TRUE(rig.advance(1s)) << i;
  ASSERT_TRUE(rig.eventually([&] { return rig.registers == 2; }));
  rig.clock.Advance(10s);
  EXPECT_EQ(rig.registers, 2);
  rig.backend->Stop();
}

TEST(Embedded, NetworkBecomingReadyRegistersAtOnce) {
  Rig rig;
  rig.canCarry = false;
  ASSERT_TRUE(rig.backend->Advertise("abc", 4444));
  ASSERT_TRUE(rig.advance(1s));
  ASSERT_TRUE(rig.advance(1s));
  ASSERT_TRUE(rig.waiting(1));  // the second try is over and the next armed
  EXPECT_EQ(rig.registers, 1);
  rig.canCarry = true;
  ASSERT_TRUE(rig.advance(1s));
  ASSERT_TRUE(rig.eventually([&] { return rig.registers == 2; }));
  rig.backend->Stop();
}

TEST(Embedded, FailedReregistrationIsRetriedWithGrowingPauses) {
  base::log::Capture logs;
  Rig rig;
  ASSERT_TRUE(rig.backend->Advertise("abc", 4444));
  rig.setAddrs({ipnet("192.0.2.20")});
  rig.failRegisters = 2;
  rig.signal();
  ASSERT_TRUE(rig.advance(1s));
  ASSERT_TRUE(rig.eventually([&] { return rig.registers == 2; }));
  ASSERT_TRUE(rig.eventually([&] {
    return logs.Has(
        "mDNS re-registration after network change failed, server reachable but not discoverable");
  }));
  ASSERT_TRUE(rig.advance(1s));  // first retry, fails again
  ASSERT_TRUE(rig.eventually([&] { return rig.registers == 3; }));
  ASSERT_TRUE(rig.advance(1s));
  EXPECT_EQ(rig.registers, 3);
  ASSERT_TRUE(rig.advance(1s));  // second retry two seconds later succeeds
  ASSERT_TRUE(rig.eventually([&] { return rig.registers == 4; }));
  ASSERT_TRUE(rig.eventually([&] { return logs.Has("mDNS advertisement followed a network change"); }));
  rig.backend->Stop();
  EXPECT_EQ(rig.shutdowns, 2);
}

}  // namespace
}  // namespace kavrin::discovery::embedded
