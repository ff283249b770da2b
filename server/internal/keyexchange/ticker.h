// A periodic task on a base::Clock, for the sweepers of the stores.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace kavrin::keyexchange {

// Runs `tick` every `period` until Stop. Stop may be called more than once
// and from any thread; once it returns, `tick` is not running and never runs
// again, so the owner may be destroyed right after.
class Ticker {
 public:
  Ticker(base::Clock& clock, base::Duration period, std::function<void()> tick);
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Stop();

 private:
  struct State {
    std::mutex mu;  // held while `tick` runs, so that Stop waits for it
    bool stopped = false;
    base::Duration period{};
    std::function<void()> tick;
    base::TimerHandle timer;
  };
  static void fire(const std::weak_ptr<State>& weak);

  std::shared_ptr<State> state_;
};

}  // namespace kavrin::keyexchange
