// The hand-over between a window thread and its program's task.
//
// The window thread offers one event at a time and waits until the program
// took it and came back for the next one (it then takes a flush marker). While
// it waits it still serves redraw requests, the frame of a FrameEvent the
// program took, and functions queued by Run: the program's task may depend on
// any of them before it comes back.
#include <utility>

#include "ruvo/app/driver.h"
#include "ruvo/app/window_impl.h"

namespace ruvo::app {

eventLoop::eventLoop(callbacks* win, std::function<void()> wakeup)
    : win_(win), wakeup_(std::move(wakeup)), thread_(std::this_thread::get_id()) {}

bool eventLoop::ProcessEvent(const nativeEvent& e) {
  const bool handled = win_->ProcessEvent(e);
  FlushEvents();
  return handled;
}

void eventLoop::FlushEvents() {
  if (delivering_) return;
  delivering_ = true;
  while (auto e = win_->w_->nextEvent()) deliverEvent(std::move(*e));
  delivering_ = false;
}

void eventLoop::Wakeup() {
  {
    std::unique_lock lk(mu_);
    while (serveOne(lk)) {
    }
  }
  FlushEvents();
}

bool eventLoop::Done() const {
  std::lock_guard lk(mu_);
  return destroyTaken_;
}

void eventLoop::deliverEvent(app::Event e) {
  std::unique_lock lk(mu_);
  if (auto* f = std::get_if<FrameEvent>(&e)) {
    const uint64_t seq = ++frameSeq_;
    std::weak_ptr<eventLoop> self = weak_from_this();
    f->Frame = [self, seq](op::Ops& ops) {
      if (auto l = self.lock()) l->frame(seq, ops);
    };
  }
  offer_ = std::move(e);
  offerTaken_ = false;
  inDeliver_ = true;
  cv_.notify_all();
  for (;;) {
    if (offerTaken_) {
      offerTaken_ = false;
      const bool last = std::holds_alternative<flushEvent>(*offer_) ||
                        std::holds_alternative<DestroyEvent>(std::get<app::Event>(*offer_));
      if (last) {
        offer_.reset();
        // A request that came in while the program was taking the marker is
        // served now: no wake-up was posted for it.
        while (serveOne(lk)) {
        }
        break;
      }
      offer_ = flushEvent{};
      cv_.notify_all();
      continue;
    }
    if (serveOne(lk)) continue;
    cv_.wait(lk);
  }
  inDeliver_ = false;
}

bool eventLoop::serveOne(std::unique_lock<std::mutex>& lk) {
  if (immediateInvalidate_ || invalidatePending_) {
    immediateInvalidate_ = false;
    invalidatePending_ = false;
    lk.unlock();
    win_->Invalidate();
    lk.lock();
    return true;
  }
  if (frameOps_ != nullptr) {
    op::Ops* ops = std::exchange(frameOps_, nullptr);
    lk.unlock();
    win_->w_->processFrame(*ops, [this] { ack(); });
    lk.lock();
    return true;
  }
  if (func_ != nullptr) {
    std::shared_ptr<job> j = std::move(func_);
    func_.reset();
    lk.unlock();
    j->f();
    lk.lock();
    j->done = true;
    cv_.notify_all();
    return true;
  }
  return false;
}

app::Event eventLoop::Event() {
  std::unique_lock lk(mu_);
  for (;;) {
    // A program that asks again after the end gets the end again instead of
    // waiting for ever.
    if (destroyTaken_) return *destroyed_;
    cv_.wait(lk, [&] { return offer_.has_value() && !offerTaken_; });
    offerTaken_ = true;
    acceptSeq_ = 0;
    cv_.notify_all();
    if (std::holds_alternative<flushEvent>(*offer_)) continue;
    app::Event e = std::get<app::Event>(*offer_);
    if (std::holds_alternative<FrameEvent>(e)) acceptSeq_ = frameSeq_;
    if (auto* d = std::get_if<DestroyEvent>(&e)) {
      destroyTaken_ = true;
      destroyed_ = *d;
    }
    return e;
  }
}

void eventLoop::frame(uint64_t seq, op::Ops& ops) {
  std::unique_lock lk(mu_);
  // Only the frame of the FrameEvent the program holds now, and only once.
  if (seq != acceptSeq_) return;
  acceptSeq_ = 0;
  frameOps_ = &ops;
  acked_ = false;
  cv_.notify_all();
  cv_.wait(lk, [&] { return acked_; });
}

void eventLoop::ack() {
  std::lock_guard lk(mu_);
  acked_ = true;
  cv_.notify_all();
}

void eventLoop::Invalidate() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  if (inDeliver_) {
    immediateInvalidate_ = true;
    cv_.notify_all();
    return;
  }
  if (invalidatePending_) return;
  invalidatePending_ = true;
  wakeup_();
}

base::Result<void> eventLoop::Run(std::function<void()> f) {
  if (OnWindowThread()) return base::Fail(ErrWindowThread);
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return func_ == nullptr || closed_; });
  if (closed_) {
    lk.unlock();
    f();
    return base::Ok();
  }
  auto j = std::make_shared<job>();
  j->f = std::move(f);
  func_ = j;
  wakeup_();
  cv_.notify_all();
  cv_.wait(lk, [&] { return j->done; });
  return base::Ok();
}

void eventLoop::close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  immediateInvalidate_ = false;
  invalidatePending_ = false;
  // A function queued before the end still runs, here, so its caller returns.
  while (func_ != nullptr) serveOne(lk);
  cv_.notify_all();
}

}  // namespace ruvo::app
