// Shortcut playback: a SHORTCUT script cut into chords separated by waits.
// The chords without a wait in front play at once on the connection task;
// the rest, and any shortcut that arrives meanwhile, go to one playback task
// per device, which the device's teardown stops.
#include <utility>

#include "base/log.h"
#include "server/internal/server/server.h"
#include "server/internal/server/session.h"

namespace kavrin::server {

std::vector<shortcutSegment> shortcutSegments(std::span<const protocol::ShortcutStep> steps) {
  std::vector<shortcutSegment> out;
  shortcutSegment cur;
  auto emit = [&] {
    if (cur.chord.empty()) return;
    out.push_back(std::move(cur));
    cur = shortcutSegment{};
  };
  for (const protocol::ShortcutStep& step : steps) {
    switch (step.Kind) {
      case protocol::ShortcutRelease:
        emit();
        break;
      case protocol::ShortcutWait:
        emit();
        cur.wait += std::chrono::milliseconds(step.Code);
        break;
      default:  // hold key or click: the codec admits nothing else
        cur.chord.push_back(step);
    }
  }
  emit();
  return out;
}

void Server::runShortcut(const std::string& deviceID, const protocol::ShortcutCmd& cmd) {
  std::vector<shortcutSegment> segments = shortcutSegments(cmd.Steps);
  if (segments.empty()) return;
  std::shared_ptr<shortcutQueue> q = shortcutQueueFor(deviceID);
  {
    std::lock_guard lock(q->mu);
    if (q->stopped) return;
    if (q->busy) {
      if (q->pending.size() >= maxQueuedShortcuts) {
        base::log::Warn("SHORTCUT dropped: too many waiting behind a wait",
                        {{"device", deviceID}, {"limit", maxQueuedShortcuts}});
        return;
      }
      q->pending.push_back(std::move(segments));
      return;
    }
    q->busy = true;
  }
  // The head without waits plays now, so the device's next message sees it done.
  size_t next = 0;
  while (next < segments.size() && segments[next].wait == base::Duration::zero()) {
    if (!playChord(deviceID, segments[next].chord)) {
      segments.clear();
      next = 0;
      break;
    }
    next++;
  }
  segments.erase(segments.begin(), segments.begin() + std::ptrdiff_t(next));

  std::lock_guard lock(q->mu);
  if (segments.empty() && q->pending.empty()) {
    q->busy = false;
    return;
  }
  q->done.Add();
  const bool started = startInputTask([this, deviceID, q, rest = std::move(segments)]() mutable {
    drainShortcuts(deviceID, q, std::move(rest));
  });
  if (!started) {
    // As a drain that has ended: the next shortcut plays again.
    q->busy = false;
    q->pending.clear();
    q->done.Done();
  }
}

std::shared_ptr<shortcutQueue> Server::shortcutQueueFor(const std::string& deviceID) {
  auto s = session(deviceID);
  std::lock_guard lock(s->mu);
  if (!s->shortcuts) s->shortcuts = std::make_shared<shortcutQueue>();
  return s->shortcuts;
}

void Server::stopShortcuts(const std::string& deviceID) { stopShortcuts(deviceID, lookupSession(deviceID)); }

void Server::stopShortcuts(const std::string&, const std::shared_ptr<deviceSession>& s) {
  if (!s) return;
  std::shared_ptr<shortcutQueue> q;
  {
    std::lock_guard lock(s->mu);
    q = s->shortcuts;
  }
  if (!q) return;
  std::lock_guard lock(q->mu);
  if (q->stopped) return;
  q->stopped = true;
  q->pending.clear();
  q->stop.request_stop();
}

void Server::drainShortcuts(const std::string& deviceID, const std::shared_ptr<shortcutQueue>& q,
                            std::vector<shortcutSegment> segments) {
  for (;;) {
    playSegments(deviceID, *q, segments);
    std::lock_guard lock(q->mu);
    if (q->stopped || q->pending.empty()) {
      // Left in the same hold of the lock, so nothing queued meanwhile is lost.
      q->busy = false;
      q->pending.clear();
      break;
    }
    segments = std::move(q->pending.front());
    q->pending.pop_front();
  }
  q->done.Done();
}

void Server::playSegments(const std::string& deviceID, shortcutQueue& q,
                          const std::vector<shortcutSegment>& segments) {
  for (const shortcutSegment& seg : segments) {
    if (seg.wait > base::Duration::zero() && !shortcutWait(q, seg.wait)) return;
    if (q.stop.stop_requested() || inputTasks_.stop.stop_requested()) return;
    if (!playChord(deviceID, seg.chord)) return;
  }
}

// Waits `wait`, or less when the device goes away or the server shuts down;
// false when cut short.
bool Server::shortcutWait(shortcutQueue& q, base::Duration wait) {
  std::stop_source either;
  std::stop_callback deviceGone(q.stop.get_token(), [&] { either.request_stop(); });
  std::stop_callback serverGone(inputTasks_.stop.get_token(), [&] { either.request_stop(); });
  return inputSleep_(wait, either.get_token());
}

bool Server::playChord(const std::string& deviceID, const std::vector<protocol::ShortcutStep>& chord) {
  std::vector<input::ShortcutStep> steps;
  steps.reserve(chord.size());
  for (const auto& s : chord) steps.push_back(input::ShortcutStep{.Kind = s.Kind, .Code = s.Code});
  auto r = input::PlayShortcut(inputBackend(), steps, *inputClock_);
  if (!r) {
    reportInputError(deviceID, "Shortcut", r);
    return false;
  }
  announceShortcutKeys(chord);
  return true;
}

void Server::announceShortcutKeys(const std::vector<protocol::ShortcutStep>& chord) {
  if (!events_.OnKeyEvent) return;
  std::vector<uint16_t> keys;
  for (const auto& s : chord) {
    if (s.Kind == protocol::ShortcutHoldKey) keys.push_back(s.Code);
  }
  for (uint16_t k : keys) events_.OnKeyEvent(k, true);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) events_.OnKeyEvent(*it, false);
}

}  // namespace kavrin::server
