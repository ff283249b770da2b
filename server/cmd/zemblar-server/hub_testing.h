// Fakes of the hub's outside services that write what happens to one
// ordered journal, together with the log records that matter, so a test can
// check the order of a whole start-up and shutdown.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "server/cmd/zemblar-server/seams.h"
#include "server/internal/input/fake_backend.h"

namespace kavrin::testing {

// The journal is the common record behind the fakes: each of them adds a short text when it is
// called, and since one list takes them all under a lock, calls made to different services and
// from different threads have a single order. fillHub() connects the slots of a hub environment to
// it, and a test then reads it with has(), waitFor(), events() or InOrder(). Fakes and slots hold
// the journal by reference or plain pointer, so it must outlive them. The fakes answer with
// success unless a test sets them otherwise.
class Journal {
 public:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> events() const {
    // Returns a copy made under the lock, so a test can walk through it while other threads go on
    // adding.
    std::lock_guard lock(mu_);
    return events_;
  }
  bool has(const std::string& e) const {
    std::lock_guard lock(mu_);
    return std::find(events_.begin(), events_.end(), e) != events_.end();
  }
  // Waits (on real time, generously) until `e` was added.
  bool waitFor(const std::string& e) {
    std::unique_lock lock(mu_);
    // The condition is tested before the first wait, so an entry added earlier is found at once.
    // After 60 seconds without it the result is false, and the caller has to check it.
    return cv_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;  // guarded by mu_
};

// Whether `want` appears in `events` in this order (others may come between).
inline bool InOrder(const std::vector<std::string>& events, std::initializer_list<std::string> want) {
  auto it = events.begin();
  for (const auto& w : want) {
    it = std::find(it, events.end(), w);
    if (it == events.end()) {
      ADD_FAILURE() << "missing or out of order: " << w;
      return false;
    }
    // Steps past the match, so an entry named twice in `want` needs two entries in the journal.
    // With events a, b, a the list a, a is found, while b, b is not.
    ++it;
  }
  return true;
}

// Every log record, as "log:<message>", and kept for their attributes.
class LogJournal {
 public:
  // Adds the handler when built, and the destructor takes it away again. The journal must live
  // longer than this object, because records from any thread reach it until then.
  explicit LogJournal(Journal& j) : id_(base::log::AddHandler(std::make_shared<sink>(j))) {}
  ~LogJournal() { base::log::RemoveHandler(id_); }
  base::log::Capture capture;

 private:
  struct sink final : base::log::Handler {
    explicit sink(Journal& j) : j(j) {}
    bool Handle(const base::log::Record& r) override {
      j.add("log:" + r.msg);
      return true;
    }
    Journal& j;
  };
  int id_;
};

// Splits the end of a run into two entries, so a test can see what happened between the
// announcement of quitting and the release of the claim.
class FakeClaim final : public InstanceClaim {
 public:
  explicit FakeClaim(Journal& j) : j_(j) {}
  void Quitting() override { j_.add("claim:quitting"); }
  void Release() override { j_.add("claim:release"); }

 private:
  Journal& j_;
};

class JournalBackend final : public input::FakeFullBackend {
 public:
  explicit JournalBackend(Journal& j) : j_(j) {}
  // The entry is written before the base class closes, so it marks the beginning of the close in
  // the order of a shutdown.
  base::Result<void> Close() override {
    j_.add("input:close");
    return FakeFullBackend::Close();
  }

 private:
  Journal& j_;
};

class FakeDisc final : public Advertisement {
 public:
  explicit FakeDisc(Journal& j) : j_(j) {}
  base::Result<void> Advertise(const std::string&, int) override {
    j_.add("disc:advertise");
    return base::Ok();
  }
  base::Result<void> Stop() override {
    j_.add("disc:stop");
    return base::Ok();
  }

 private:
  Journal& j_;
};

// A desktop whose scheme the test decides. The journal pointer may be null, in which case closing
// is not recorded; creation is recorded by whoever makes the detector, not here.
class FakeDetector final : public SchemeDetector {
 public:
  explicit FakeDetector(Journal* j, kavrin::Scheme s = SchemeUnknown) : j_(j), scheme_(s) {}
  base::Result<void> Close() override {
    if (j_) j_->add("detector:close");
    std::lock_guard lock(mu_);
    // Drops the callback, so a change() after the close still updates the scheme but calls nobody.
    watch_ = nullptr;
    return base::Ok();
  }
  kavrin::Scheme Scheme() override {
    std::lock_guard lock(mu_);
    return scheme_;
  }
  // Replaces an earlier callback and does not report the present scheme. Whoever watches has to
  // read Scheme() for the starting value.
  void Watch(std::function<void(kavrin::Scheme)> f) override {
    std::lock_guard lock(mu_);
    watch_ = std::move(f);
  }
  // The desktop's scheme changes; the callback runs on the caller.
  void change(kavrin::Scheme s) {
    std::function<void(kavrin::Scheme)> f;
    {
      std::lock_guard lock(mu_);
      // An unchanged scheme is not reported, so a test must pass a different one to reach the
      // callback.
      if (s == scheme_) return;
      scheme_ = s;
      // Copied under the lock and called after it is let go. The callback may ask for Scheme(),
      // which takes the same mutex, and holding it here would block for good.
      f = watch_;
    }
    if (f) f(s);
  }

 private:
  Journal* j_;
  std::mutex mu_;
  kavrin::Scheme scheme_;                      // guarded by mu_
  std::function<void(kavrin::Scheme)> watch_;  // guarded by mu_
};

class FakeAutoStart final : public AutoStart {
 public:
  explicit FakeAutoStart(Journal& j) : j_(j) {}
  base::Result<void> Enable() override {
    j_.add("autostart:Enable");
    // The attempt is already in the journal when it fails, and the flags keep their old values, as
    // with an entry that could not be written.
    if (fail) return base::Fail("autostart: write entry: read-only file system");
    enabled = current = true;
    return base::Ok();
  }
  base::Result<void> Disable() override {
    j_.add("autostart:Disable");
    if (fail) return base::Fail("autostart: remove entry: read-only file system");
    enabled = current = false;
    return base::Ok();
  }
  bool IsEnabled() override {
    j_.add("autostart:IsEnabled");
    return enabled;
  }
  bool IsCurrent() override {
    j_.add("autostart:IsCurrent");
    return current;
  }
  // Set directly by the tests and not guarded by a lock, so they are meant to be changed while no
  // other thread uses the fake.
  bool enabled = false, current = false, fail = false;

 private:
  Journal& j_;
};

// Every slot of the hub's environment, each writing to `j`.
inline void fillHub(HubEnv& h, Journal& j) {
  h.sendNotice = [&j](const std::string& s, const std::string& b) { j.add("notice:" + s + ":" + b); };
  h.showDialog = [&j](const DialogRequest& d) {
    // A dialog gives two entries, its look first and then its text, so a test can check the
    // wording without knowing the theme.
    j.add(fmt::format("dialog-look:{}:{}", ThemeModeName(d.look),
                      d.text == DialogText::Danger ? "danger" : "primary"));
    j.add("dialog:" + d.title + ":" + d.message);
  };
  h.newDisc = [&j]() -> std::unique_ptr<Advertisement> {
    j.add("disc:new");
    return std::make_unique<FakeDisc>(j);
  };
  h.newDetector = [&j]() -> std::unique_ptr<SchemeDetector> {
    j.add("detector:new");
    return std::make_unique<FakeDetector>(&j);
  };
  h.autostart = std::make_shared<FakeAutoStart>(j);
  h.ensureFirewallRules = [&j](int) -> base::Result<int> {
    j.add("firewall:ensure");
    return NeedNothing;
  };
  h.grantFirewall = [&j](int) -> base::Result<void> {
    j.add("firewall:grant");
    return base::Ok();
  };
  // A tray whose icon shows at once.
  h.startTray = [&j](TrayCallbacks cb) {
    j.add("tray:start");
    // The icon is reported before startTray returns, so the App must be ready for the callback
    // while it is still inside the call.
    if (cb.OnIcon) cb.OnIcon(true);
  };
  h.openConfigWindow = [&j](std::function<void()> firstFrame) {
    j.add("window:open");
    // Reports the first frame at once on the calling thread. A test that needs the time before it
    // puts its own function in this slot.
    firstFrame();
  };
  h.runFirewallNotice = [&j](int need, int port) {
    // The plain entry answers whether anything was asked at all, the second one what was asked:
    // need 1 on port 4444 gives "firewall:notice:1:4444".
    j.add("firewall:notice");
    j.add("firewall:notice:" + std::to_string(need) + ":" + std::to_string(port));
  };
  h.openAppNotice = [&j](const appcheck::Finding& f) { j.add("appnotice:" + f.AppID); };
  h.refreshConfigWindow = [&j] { j.add("refresh:config"); };
  h.invalidateAll = [&j] { j.add("refresh:all"); };
  h.invalidateSettings = [&j] { j.add("refresh:settings"); };
  h.invalidateTesting = [&j] { j.add("refresh:testing"); };
  // fmt writes the bool as a word, so code 30 pressed becomes "key:30:true".
  h.keyEvent = [&j](uint16_t code, bool down) { j.add(fmt::format("key:{}:{}", code, down)); };
  h.registerController = [&j](const std::string& id, const std::string& name) {
    j.add("controller:" + id + ":" + name);
  };
  h.axisEvent = [&j](const std::string& id, uint8_t axis, int16_t v) {
    // fmt prints a uint8_t as a number and not as a character, so axis 2 at -300 on dev-a reads
    // "axis:dev-a:2:-300".
    j.add(fmt::format("axis:{}:{}:{}", id, axis, v));
  };
  h.buttonEvent = [&j](const std::string& id, uint8_t b, bool down) {
    j.add(fmt::format("button:{}:{}:{}", id, b, down));
  };
  // Only notes that it was called. Neither channel is touched and the function is not run, so no
  // later start is ever answered here.
  h.answerLaterStarts = [&j](std::shared_ptr<base::Chan<std::string>>, base::Chan<bool>&,
                             std::function<void()>) { j.add("later:answer"); };
}

}  // namespace kavrin::testing
