// Fakes for the capture lifecycle's tests: counting capture backends, an
// opener that can be held, and a device server that records what it is
// handed and which modes its devices are in.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "server/cmd/zemblar-server/capture.h"

namespace kavrin::testing {

// An ordered record of what the server was handed and what was closed:
// "replace:b1", "replace:none", "close:b1".
class Journal {
 public:
  void add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    }
    if (onAdd) onAdd(e);
  }
  // Waits until at least `n` events were recorded.
  void waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Runs on the thread that recorded each event, after it is recorded: a
  // test's way to act in the middle of a close or a hand-over. Set it before
  // the events it watches for can happen.
  std::function<void(const std::string&)> onAdd;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Holds opens until released; counts the opens waiting in it.
class OpenGate {
 public:
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
  }
  int arrivedCount() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  void waitArrived(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int arrived_ = 0;
};

struct Counters {
  std::atomic<int> opened{0};
  std::atomic<int> live{0};  // opened and not yet closed
};

class FakeBackend : public screen::Backend {
 public:
  FakeBackend(std::string name, Counters& c, Journal& j) : name(std::move(name)), counters_(c), journal_(j) {
    counters_.live++;
  }
  base::Result<screen::Image> CaptureRegion(int, int, int, int) override {
    return base::Fail("fake backend: no pixels");
  }
  base::Result<void> Close() override {
    if (!closed.exchange(true)) {
      counters_.live--;
      journal_.add("close:" + name);
    }
    return base::Ok();
  }
  base::Result<screen::Size> ScreenSize() override { return screen::Size{1920, 1080}; }

  const std::string name;
  std::atomic<bool> closed{false};

 private:
  Counters& counters_;
  Journal& journal_;
};

// A backend that says which display it captures and can move to the next.
class IdentBackend : public FakeBackend, public screen::DisplayIdentifier, public screen::Resharer {
 public:
  IdentBackend(std::string name, std::string display, Counters& c, Journal& j)
      : FakeBackend(std::move(name), c, j), display(std::move(display)), c_(c), j_(j) {}
  std::string DisplayID() override { return display; }
  bool CanReshare() override { return canReshare; }
  base::Result<std::shared_ptr<screen::Backend>> Reshare() override {
    if (gate) gate->pass();
    if (closed) resharedClosed = true;
    if (reshareFails) return base::Fail("reshare: the next display is gone");
    c_.opened++;
    return std::make_shared<IdentBackend>(name + "+", nextDisplay, c_, j_);
  }

  std::string display;
  std::string nextDisplay = "HDMI-1";
  bool canReshare = true;
  bool reshareFails = false;
  OpenGate* gate = nullptr;  // Reshare passes it, as an open does
  std::atomic<bool> resharedClosed{false};

 private:
  Counters& c_;
  Journal& j_;
};

// A backend whose capture stream can end by itself.
class WatchedBackend : public FakeBackend, public screen::StreamWatcher {
 public:
  using FakeBackend::FakeBackend;
  std::shared_ptr<base::Chan<bool>> StreamDied() override {
    if (watchGate) watchGate->pass();
    return died;
  }
  std::shared_ptr<base::Chan<bool>> died = std::make_shared<base::Chan<bool>>(1);
  OpenGate* watchGate = nullptr;  // the watcher passes it before it waits
};

// The device server as the capture sees it, plus the backend factory.
class FakeWorld {
 public:
  enum class Kind { kPlain, kIdent, kWatched };

  CaptureEnv env() {
    CaptureEnv e;
    e.clock = &clock;
    e.newScreenBackend = [this](const screen::Options& o) -> base::Result<std::shared_ptr<screen::Backend>> {
      {
        std::lock_guard lock(mu_);
        openedFor.push_back(o.DisplayID);
      }
      gate.pass();
      if (failOpens.load() > 0) {
        failOpens--;
        counters.opened++;
        return base::Fail("duplication: access lost");
      }
      int n = ++counters.opened;
      std::string name = "b" + std::to_string(n);
      switch (kind) {
        case Kind::kIdent: {
          auto b = std::make_shared<IdentBackend>(name, o.DisplayID.empty() ? "eDP-1" : o.DisplayID, counters,
                                                  journal);
          b->gate = &reshareGate;
          return b;
        }
        case Kind::kWatched: {
          auto b = std::make_shared<WatchedBackend>(name, counters, journal);
          b->watchGate = &watchGate;
          return b;
        }
        case Kind::kPlain:
          break;
      }
      return std::make_shared<FakeBackend>(name, counters, journal);
    };
    e.replaceScreen = [this](std::shared_ptr<screen::Backend> b) {
      auto* fb = dynamic_cast<FakeBackend*>(b.get());
      if (fb && fb->closed) publishedClosed++;
      journal.add("replace:" + (fb ? fb->name : std::string("none")));
      std::lock_guard lock(mu_);
      screen = std::move(b);
    };
    e.devices = [this] {
      std::lock_guard lock(mu_);
      std::vector<server::DeviceSnapshot> out;
      for (const auto& [id, mode] : modes) {
        server::DeviceSnapshot d;
        d.DeviceID = id;
        d.InputMode = mode;
        out.push_back(d);
      }
      return out;
    };
    e.captureDisplay = [this] {
      std::lock_guard lock(mu_);
      return stored;
    };
    e.setCaptureDisplay = [this](std::string_view id) -> base::Result<void> {
      if (saveFails) return base::Fail("save config: disk full");
      std::lock_guard lock(mu_);
      stored = std::string(id);
      return base::Ok();
    };
    e.notice = [this](const std::string& title, const std::string&) {
      std::lock_guard lock(mu_);
      notices.push_back(title);
    };
    e.warmScreen = [this]() -> base::Result<bool> {
      warmRuns++;
      return true;
    };
    return e;
  }

  void setMode(const std::string& id, uint8_t mode) {
    std::lock_guard lock(mu_);
    modes[id] = mode;
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mu_);
    modes.erase(id);
  }
  std::shared_ptr<screen::Backend> serverScreen() {
    std::lock_guard lock(mu_);
    return screen;
  }
  std::string storedDisplay() {
    std::lock_guard lock(mu_);
    return stored;
  }
  std::vector<std::string> noticesShown() {
    std::lock_guard lock(mu_);
    return notices;
  }
  std::vector<std::string> opensFor() {
    std::lock_guard lock(mu_);
    return openedFor;
  }

  base::FakeClock clock;
  Counters counters;
  Journal journal;
  OpenGate gate;
  OpenGate reshareGate;  // held: Reshare waits
  OpenGate watchGate;    // held: a stream watcher waits before it watches
  Kind kind = Kind::kPlain;
  std::atomic<int> failOpens{0};
  std::atomic<int> publishedClosed{0};
  std::atomic<int> warmRuns{0};
  std::atomic<bool> saveFails{false};

 private:
  std::mutex mu_;
  std::map<std::string, uint8_t> modes;     // guarded by mu_
  std::shared_ptr<screen::Backend> screen;  // guarded by mu_: what the server holds
  std::string stored;                       // guarded by mu_: capture_display
  std::vector<std::string> notices;         // guarded by mu_
  std::vector<std::string> openedFor;       // guarded by mu_
};

}  // namespace kavrin::testing
