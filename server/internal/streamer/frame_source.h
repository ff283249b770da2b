// The frame source: one per capture backend, it paces the captures for every
// device that watches that screen. One capture task decides when a capture is
// due (the fastest subscriber's rate, pulled forward by pen input), captures
// the whole screen into a reused buffer, skips captures in which nothing
// changed, builds the hashed tile pyramid once per frame and hands the same
// Frame to every subscriber that wants and admits it.
//
// Lock order: the source's lock comes before a subscriber's own lock
// (WantsFrame and MaxFPS are asked under it); a subscriber never calls into
// the source while holding its own lock. Admit, WatchDepth and OnFrame run on
// the capture task without the source's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "server/internal/screen/screen.h"
#include "server/internal/streamer/pyramid.h"
#include "server/internal/streamer/tile_grid.h"

namespace kavrin::streamer {

inline constexpr int minFPS = 10;  // bounds of a subscriber's frame rate
inline constexpr int maxFPS = 60;

// One captured screen as every subscriber receives it. Its pixels live in
// the source's reused buffers and stay valid until the source's next capture
// starts; the same Frame may be delivered again while the screen is still.
struct Frame {
  ::kavrin::streamer::Pyramid Pyramid;  // levels at or beyond the frame's depth have no image
  LevelHashes Hashes;                   // every tile of every level
  std::vector<GridDim> Grids;           // the pyramid's grids
  int W = 0;                            // captured screen size in pixels
  int H = 0;
};

// A frame consumer (a device's streamer).
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Asked once per capture, outside the source's lock; false leaves this
  // subscriber out of this frame.
  virtual bool Admit() = 0;
  // The subscriber's frame-rate limit; asked under the source's lock.
  virtual uint8_t MaxFPS() = 0;
  // One frame; an error is logged by the source.
  virtual base::Result<void> OnFrame(const Frame& frame) = 0;
  // Whether it has something to watch and somewhere to send it; asked under
  // the source's lock.
  virtual bool WantsFrame() = 0;
  // How many levels, from level 0, it needs pixels of (0 when watching nothing).
  virtual int WatchDepth() = 0;
};

class FrameSource {
 public:
  // Not started, no subscribers. `clock` must outlive the source.
  explicit FrameSource(std::shared_ptr<screen::Backend> backend, base::Clock& clock = base::Clock::Real());
  // Stops the capture task.
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  // Appends `sub` unless that very subscriber is listed already.
  void Subscribe(std::shared_ptr<Subscriber> sub);
  // Removes `sub`, keeping the others' order; an absent one is ignored.
  void Unsubscribe(const Subscriber* sub);

  // Starts the capture task unless it runs.
  void Start();
  // Stops the capture task and waits for it to end. Never call it from the
  // capture task (OnFrame) itself. A stopped source can start again; its
  // subscribers stay.
  void Stop();
  // Whether the capture task has been started and not stopped since.
  bool Running();

  // Asks for a capture now, or as soon as one is due; nothing while stopped.
  void Kick();
  // Pen or absolute-pointer input reached a subscriber: the next capture
  // comes within half an interval, and unchanged captures keep pulling it
  // while the input is recent.
  void PullDeadline();

 private:
  friend struct frameSourcePeer;
  struct loopChans;

  // Due-time bookkeeping, all on the clock's steady reading.
  base::Duration tickIntervalLocked() const;
  base::Duration untilDue();
  void advanceDeadlineLocked();
  void pullLocked();
  base::Duration pulledWait();
  void repullPendingInput();

  void loop(std::stop_token st, std::shared_ptr<loopChans> chans);
  void captureWith(std::string_view trigger, base::Timer& deadline);
  base::Result<void> captureOnce();
  // An image, or none when the backend reports no change.
  base::Result<std::optional<screen::Image>> captureIfChanged(int w, int h, int depth);
  base::Result<screen::Image> capture(int w, int h);
  const Damage& frameDamage();
  // The capture task (if any) waits for its next event with none queued.
  bool loopIdle();
  void deliver(const std::vector<std::shared_ptr<Subscriber>>& subs, const Frame& frame);

  // Touched only by the capture task.
  const std::shared_ptr<screen::Backend> backend_;
  std::vector<uint8_t> capBuf_;  // the capture buffer, unless the backend keeps frames itself
  LevelBuffers pyrBuf_;
  std::atomic<bool> capturing_{false};
  std::shared_ptr<const Frame> lastFrame_;
  int lastDepth_ = 0;
  LevelHashes lastHashes_;    // no levels: none
  bool damageStale_ = false;  // the backend's damage report must not be used for the next capture
  Damage damage_;             // reused for each capture's damage

  base::Clock& clock_;

  std::mutex mu_;  // guards every field below
  std::vector<std::shared_ptr<Subscriber>> subs_;
  base::SteadyTime nextDue_{};        // zero: due at once
  bool pulled_ = false;               // input pulled the due time since the current capture began
  base::SteadyTime inputUntil_{};     // pen input counts as recent until then; zero: never
  std::jthread task_;                 // the running capture task, joinable while it runs
  std::shared_ptr<loopChans> chans_;  // the running task's queues
};

// A source over that backend; not started, no subscribers.
std::shared_ptr<FrameSource> NewFrameSource(std::shared_ptr<screen::Backend> backend,
                                            base::Clock& clock = base::Clock::Real());

}  // namespace kavrin::streamer
