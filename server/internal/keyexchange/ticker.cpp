/*
 * Builds a periodic task from a timer that fire re-arms after each tick, so ticks never overlap.
 */
#include "server/internal/keyexchange/ticker.h"

#include <utility>

namespace kavrin::keyexchange {

Ticker::Ticker(base::Clock& clock, base::Duration period, std::function<void()> tick)
    : state_(std::make_shared<State>()) {
  state_->period = period;
  state_->tick = std::move(tick);
  std::weak_ptr<State> weak = state_;
  // Makes an early callback wait until timer is set, since fire calls Reset on it.
  std::lock_guard lock(state_->mu);
  state_->timer = clock.AfterFunc(period, [weak] { fire(weak); });
}

void Ticker::fire(const std::weak_ptr<State>& weak) {
  std::shared_ptr<State> st = weak.lock();
  if (!st) return;
  std::lock_guard lock(st->mu);
  if (st->stopped) return;
  st->tick();
  st->timer->Reset(st->period);
}

void Ticker::Stop() {
  // Must not be called from within tick: fire already holds this non-recursive mutex.
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  if (state_->timer) state_->timer->Stop();
  state_->tick = nullptr;
}

}  // namespace kavrin::keyexchange
