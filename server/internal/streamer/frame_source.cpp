/*
 * Captures the screen on a task of its own and hands each frame to the subscribers that want it.
 * The task sleeps on three one-slot queues, fed by Kick, by a one-shot deadline timer and by a
 * ticker, and captures when nextDue_ has been reached. Input brings nextDue_ forward through
 * PullDeadline. A capture that finds no change delivers the previous frame again; otherwise a new
 * pyramid is built with the help of the last hashes and the reported damage. mu_ guards the
 * subscribers, the deadline and the task handle, while the frame state is used by captureOnce and
 * its helpers under capturing_.
 */
#include "server/internal/streamer/frame_source.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.h"

namespace kavrin::streamer {

// The queues the capture task waits on, and the ticker that feeds one of
// them. Timer callbacks hold it weakly, so a stopped task leaves nothing
// behind that refers to it.
struct FrameSource::loopChans {
  // One slot each: a queued token already means "look again", so further ones add nothing.
  base::Chan<bool> kick{1};
  base::Chan<bool> deadline{1};
  base::Chan<bool> tick{1};
  std::atomic<bool> parked{false};  // the task waits for its next event

  std::mutex tmu;  // guards the ticker fields below
  base::TimerHandle ticker;
  base::Duration period{};
  bool stopped = false;
};

namespace {

constexpr base::Duration kIdleDeadline = std::chrono::hours(1);  // the deadline timer while nothing is pulled
constexpr int64_t kNanosPerSecond = 1'000'000'000;


}  // namespace

FrameSource::FrameSource(std::shared_ptr<screen::Backend> backend, base::Clock& clock)
    : backend_(std::move(backend)), clock_(clock) {}

// The task holds a plain pointer to this object, so it has to be joined before the members go
// away.
FrameSource::~FrameSource() { Stop(); }

std::shared_ptr<FrameSource> NewFrameSource(std::shared_ptr<screen::Backend> backend, base::Clock& clock) {
  return std::make_shared<FrameSource>(std::move(backend), clock);
}

void FrameSource::Subscribe(std::shared_ptr<Subscriber> sub) {
  std::lock_guard lock(mu_);
  // A duplicate would get every frame twice, so it is dropped, as is null.
  if (!sub || std::ranges::any_of(subs_, [&](const auto& s) { return s == sub; })) return;
  subs_.push_back(std::move(sub));
}

// A capture already under way holds its own references, so the subscriber may still get one
// OnFrame after this returns.
void FrameSource::Unsubscribe(const Subscriber* sub) {
  std::lock_guard lock(mu_);
  auto it = std::ranges::find_if(subs_, [&](const auto& s) { return s.get() == sub; });
  if (it != subs_.end()) subs_.erase(it);
}

void FrameSource::Start() {
  std::lock_guard lock(mu_);
  if (task_.joinable()) return;
  // Each run gets fresh queues, so tokens and timers left from an earlier run cannot wake the new
  // task.
  chans_ = std::make_shared<loopChans>();
  task_ = std::jthread([this, chans = chans_](std::stop_token st) { loop(st, chans); });
}

// The handle is moved out under mu_ but joined after its release, because the task takes mu_
// itself and could otherwise never finish. Subscriber callbacks run on that task, so they must not
// call this: it would wait for itself. A repeated call finds no task and does nothing.
void FrameSource::Stop() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    task = std::move(task_);
    chans_.reset();
  }
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
}

bool FrameSource::Running() {
  std::lock_guard lock(mu_);
  return task_.joinable();
}

void FrameSource::Kick() {
  std::shared_ptr<loopChans> chans;
  {
    std::lock_guard lock(mu_);
    chans = chans_;
  }
  if (chans) chans->kick.TrySend(true);  // a queued token absorbs this one
}

void FrameSource::PullDeadline() {
  {
    std::lock_guard lock(mu_);
    // The window lasts one tick interval. While it is open, a capture that finds no change pulls
    // the next one forward again, since the effect of the input may not have reached the screen
    // yet.
    inputUntil_ = clock_.SteadyNow() + tickIntervalLocked();
    pullLocked();
  }
  // Comes after the pull, so that the woken task reads the new deadline and sets its timer by it.
  Kick();
}

// The fastest subscriber sets the pace for all, whether or not it wants a frame now; with no
// subscribers it is minFPS. The caller holds mu_.
base::Duration FrameSource::tickIntervalLocked() const {
  int fastest = minFPS;
  for (const auto& s : subs_) fastest = std::max(fastest, std::clamp<int>(s->MaxFPS(), minFPS, maxFPS));
  return base::Duration(kNanosPerSecond / fastest);
}

base::Duration FrameSource::untilDue() {
  std::lock_guard lock(mu_);
  return nextDue_ - clock_.SteadyNow();
}

void FrameSource::advanceDeadlineLocked() {
  const base::SteadyTime now = clock_.SteadyNow();
  pulled_ = false;
  // Stepping from the old deadline rather than from now keeps the average rate steady. With a 20
  // ms interval and a deadline of 100, a capture at 105 sets 120; one at 130 would set 120 too, so
  // it becomes 130 and missed beats are not made up in a burst.
  nextDue_ += tickIntervalLocked();
  if (nextDue_ < now) nextDue_ = now;
}

void FrameSource::pullLocked() {
  const base::SteadyTime t = clock_.SteadyNow() + tickIntervalLocked() / 2;
  // Moves the deadline earlier but never later. With a 20 ms interval, one that is 18 ms away
  // becomes 10 ms, and one 4 ms away stays.
  if (t < nextDue_) nextDue_ = t;
  pulled_ = true;
}

base::Duration FrameSource::pulledWait() {
  std::lock_guard lock(mu_);
  if (!pulled_) return base::Duration::zero();
  return nextDue_ - clock_.SteadyNow();
}

void FrameSource::repullPendingInput() {
  std::lock_guard lock(mu_);
  if (base::IsSet(inputUntil_) && clock_.SteadyNow() <= inputUntil_) pullLocked();
}

void FrameSource::loop(std::stop_token st, std::shared_ptr<loopChans> chans) {
  const std::weak_ptr<loopChans> weak = chans;
  base::Duration period;
  {
    std::lock_guard lock(mu_);
    period = tickIntervalLocked();
  }
  {
    // Held across the assignment, so a callback that fires at once waits here and finds ticker
    // set.
    std::lock_guard lock(chans->tmu);
    chans->period = period;
    chans->ticker = clock_.AfterFunc(period, [weak] {
      auto c = weak.lock();
      if (!c) return;
      std::lock_guard l(c->tmu);
      if (c->stopped) return;
      c->tick.TrySend(true);  // a beat the task has not taken yet absorbs this one
      // The timer fires once per arming, so the callback arms it again, even when the task has
      // fallen behind.
      c->ticker->Reset(c->period);
    });
  }
  const base::TimerHandle deadline = clock_.AfterFunc(kIdleDeadline, [weak] {
    if (auto c = weak.lock()) c->deadline.TrySend(true);
  });

  for (;;) {
    // Set before the wait and cleared before a token is taken, which is the order loopIdle depends
    // on.
    chans->parked.store(true);
    const int ready = base::WaitAny({&chans->kick, &chans->deadline, &chans->tick}, st);
    chans->parked.store(false);
    if (ready < 0) break;
    if (ready == 0) {
      chans->kick.TryRecv();
      const base::Duration w = untilDue();
      if (w <= base::Duration::zero()) {
        captureWith("kick", *deadline);
      } else {
        // Too early to capture: the deadline timer takes over, so a burst of kicks within one
        // interval ends in a single capture.
        deadline->Reset(w);
      }
    } else if (ready == 1) {
      chans->deadline.TryRecv();
      // The token may be old, from before another trigger captured and moved the deadline, so the
      // time is checked again.
      if (untilDue() <= base::Duration::zero()) captureWith("deadline", *deadline);
    } else {
      chans->tick.TryRecv();
      if (untilDue() <= base::Duration::zero()) captureWith("tick", *deadline);
      base::Duration interval;
      {
        std::lock_guard lock(mu_);
        // Subscribers may have come, gone or changed their rate, so the interval is read afresh on
        // each beat.
        interval = tickIntervalLocked();
      }
      if (interval != period) {
        period = interval;
        std::lock_guard lock(chans->tmu);
        chans->period = period;
        chans->ticker->Reset(period);
      }
    }
  }

  deadline->Stop();
  std::lock_guard lock(chans->tmu);
  // A ticker callback already waiting for tmu sees this flag and does not arm the timer again.
  chans->stopped = true;
  chans->ticker->Stop();
}

void FrameSource::captureWith(std::string_view trigger, base::Timer& deadline) {
  if (base::Result<void> r = captureOnce(); !r) {
    const auto level =
        base::Is(r.error(), screen::ErrStreamNotReady) ? base::log::Level::kDebug : base::log::Level::kWarn;
    base::log::Log(level, "frame source: capture error", {{"trigger", trigger}, {"error", r.error()}});
  }
  // A pull during the capture, from new input or from an unchanged screen, needs the timer. If the
  // deadline has already passed, the wait is not positive and the next kick or tick picks it up.
  if (const base::Duration w = pulledWait(); w > base::Duration::zero()) deadline.Reset(w);
}

base::Result<void> FrameSource::captureOnce() {
  // The guard below is created only after this check, so a refused call does not clear the flag of
  // the capture that is running.
  if (capturing_.exchange(true))
    return base::Fail("concurrent capture would overwrite a frame still being delivered");
  struct clearOnExit {
    std::atomic<bool>& flag;
    ~clearOnExit() { flag.store(false); }
  } clear{capturing_};

  std::vector<std::shared_ptr<Subscriber>> interested;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : subs_) {
      if (s->WantsFrame()) interested.push_back(s);
    }
    // Leaves the deadline unspent, so a subscriber that wants a frame later is served at the next
    // trigger instead of waiting out an interval. WantsFrame is asked with mu_ held, Admit and
    // OnFrame without it.
    if (interested.empty()) return base::Ok();
    advanceDeadlineLocked();
  }
  std::vector<std::shared_ptr<Subscriber>> admitted;
  for (const auto& s : interested) {
    if (s->Admit()) admitted.push_back(s);
  }
  if (admitted.empty()) return base::Ok();

  base::Result<screen::Size> size = backend_->ScreenSize();
  if (!size) return base::Fail(size.error());
  if (size->W <= 0 || size->H <= 0) return base::Ok();
  int depth = 1;
  for (const auto& s : admitted) depth = std::max(depth, s->WatchDepth());

  base::Result<std::optional<screen::Image>> captured = captureIfChanged(size->W, size->H, depth);
  if (!captured) return base::Fail(captured.error());
  if (!captured->has_value()) {
    // Nothing changed, so the last frame goes out again without a rebuild.
    const std::shared_ptr<const Frame> same = lastFrame_;
    deliver(admitted, *same);
    repullPendingInput();
    return base::Ok();
  }
  const screen::Image& img = **captured;
  if (img.Width <= 0 || img.Height <= 0) {
    // No hashes are made from this capture, so the next damage report would not describe the
    // change since lastHashes_. The flag makes the next build do without it.
    damageStale_ = true;
    return base::Ok();
  }

  const LevelHashes* prev = lastHashes_.NumLevels() > 0 ? &lastHashes_ : nullptr;
  PyramidBuild built = BuildPyramidHashed(img, maxPyramidLevels, depth, &pyrBuf_, prev, frameDamage());
  auto frame = std::make_shared<Frame>();
  // Read before the pyramid is moved away on the next line.
  frame->Grids = built.pyramid.Grids();
  frame->Pyramid = std::move(built.pyramid);
  frame->Hashes = std::move(built.hashes);
  frame->W = img.Width;
  frame->H = img.Height;
  deliver(admitted, *frame);
  lastHashes_ = frame->Hashes;
  lastFrame_ = std::move(frame);
  lastDepth_ = depth;
  damageStale_ = false;
  return base::Ok();
}

base::Result<std::optional<screen::Image>> FrameSource::captureIfChanged(int w, int h, int depth) {
  // The last frame can stand in only if it has the same size and was hashed at least as deep as
  // now asked: a lastDepth_ of 1 does not serve a depth of 2.
  const bool reusable = lastFrame_ && lastFrame_->W == w && lastFrame_->H == h && lastDepth_ >= depth;
  if (auto* frames = dynamic_cast<screen::FrameCapturer*>(backend_.get())) {
    // The backend's frame buffer holds the last frame's level 0 and changes
    // only when a change is captured into it.
    if (!reusable) lastFrame_.reset();
    base::Result<std::optional<screen::Image>> img = frames->CaptureFrame(0, 0, w, h, reusable);
    if (!img) return base::Fail(img.error());
    if (img->has_value()) lastFrame_.reset();
    return img;
  }
  auto* changes = dynamic_cast<screen::ChangeReportingCapturer*>(backend_.get());
  if (changes != nullptr && reusable) {
    base::Result<std::optional<screen::Image>> img = changes->CaptureRegionIntoIfChanged(capBuf_, 0, 0, w, h);
    if (!img) return base::Fail(img.error());
    if (!img->has_value()) return std::optional<screen::Image>();
    // The new pixels are now in capBuf_, so the last frame no longer shows what it was built from.
    // On an error or no change it is kept.
    lastFrame_.reset();
    return img;
  }
  // The capture overwrites the buffer the last frame's level 0 lives in.
  lastFrame_.reset();
  base::Result<screen::Image> img = capture(w, h);
  if (!img) return base::Fail(img.error());
  return std::optional<screen::Image>(std::move(*img));
}

base::Result<screen::Image> FrameSource::capture(int w, int h) {
  if (auto* into = dynamic_cast<screen::RegionCapturerInto*>(backend_.get())) {
    return into->CaptureRegionInto(capBuf_, 0, 0, w, h);
  }
  return backend_->CaptureRegion(0, 0, w, h);
}

const Damage& FrameSource::frameDamage() {
  damage_.Rects.clear();
  // Known stays false when the backend reports no damage or the report is stale, so the empty list
  // is not taken for an unchanged screen.
  damage_.Known = false;
  auto* reporter = dynamic_cast<screen::DamageReporter*>(backend_.get());
  if (reporter != nullptr && !damageStale_) {
    const screen::DamageReport r = reporter->Damage();
    damage_.Rects.assign(r.Rects.begin(), r.Rects.end());
    damage_.Known = r.Known;
  }
  return damage_;
}

bool FrameSource::loopIdle() {
  std::shared_ptr<loopChans> chans;
  {
    std::lock_guard lock(mu_);
    chans = chans_;
  }
  if (!chans) return true;
  // Queues first: once a token is taken, `parked` stays false until it is handled.
  return chans->kick.Len() == 0 && chans->deadline.Len() == 0 && chans->tick.Len() == 0 &&
         chans->parked.load();
}

void FrameSource::deliver(const std::vector<std::shared_ptr<Subscriber>>& subs, const Frame& frame) {
  for (const auto& s : subs) {
    // One subscriber's error is logged and the others still get the frame. This runs on the
    // capture task, so a slow OnFrame delays the next capture.
    if (base::Result<void> r = s->OnFrame(frame); !r) {
      base::log::Warn("frame source: subscriber error", {{"error", r.error()}});
    }
  }
}

}  // namespace kavrin::streamer
