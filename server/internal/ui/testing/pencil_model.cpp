/*
 * Turns pen pointer events into the state the pen display reads: the current pose, a time-limited
 * trail, running statistics and an update-rate graph. Update drains a frame's events into
 * HandlePointerEvent, which refreshes the pose and feeds the trail and graph, and then prunes the
 * trail. Readers take a copied snapshot or computed statistics. The shared state sits behind mu_:
 * the public entry points that touch it lock it, while the lower-case helpers expect it to be held
 * already. The free functions convert tilt into angles, a vector and a word.
 */
#include "server/internal/ui/testing/pencil_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <variant>

#include "ruvo/io/event/event.h"

namespace kavrin::ui {

namespace pointer = ruvo::pointer;

// The lean tiltAngles gives for a combined tilt of 90 degrees, about 57.5; tiltVector divides by
// it so that such a tilt has length 1.
const double pencilMaxLean = std::atan(std::numbers::pi / 2) * 180 / std::numbers::pi;

// Tilts of 30 and 40 combine to 50 degrees, or 0.873 radians, whose arctangent gives a lean of
// about 41.1; the azimuth is about 53.1. Azimuth runs from 0 to 360, counted from the positive X
// axis towards positive Y.
std::pair<double, double> tiltAngles(float tiltX, float tiltY) {
  const double x = tiltX;
  const double y = tiltY;
  // The two tilt angles taken as one length in degrees, read as radians.
  const double h = std::hypot(x, y);
  const double lean = std::atan(h * std::numbers::pi / 180) * 180 / std::numbers::pi;
  double azimuth = std::atan2(y, x) * 180 / std::numbers::pi;
  if (azimuth < 0) azimuth += 360;
  return {lean, azimuth};
}

ruvo::f32::Point tiltVector(float tiltX, float tiltY) {
  const auto [lean, azimuth] = tiltAngles(tiltX, tiltY);
  // Combined tilts beyond 90 degrees are capped, keeping the vector inside the unit circle.
  const double r = std::min(lean / pencilMaxLean, 1.0);
  const double a = azimuth * std::numbers::pi / 180;
  return {static_cast<float>(std::cos(a) * r), static_cast<float>(std::sin(a) * r)};
}

std::string_view leanWord(double lean) {
  if (lean < 10) return "Upright";
  if (lean < 30) return "Angled";
  if (lean < 45) return "Leaning";
  return "Flat";
}

namespace {

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void PencilTestState::Update(const ruvo::layout::Context& gtx) {
  const pointer::Filter f{.Target = &tag,
                          .Kinds = pointer::Cancel | pointer::Press | pointer::Release | pointer::Move |
                                   pointer::Drag | pointer::Enter | pointer::Leave};
  // Events drained in one call share gtx.Now, so the gaps between them count as zero.
  while (auto ev = gtx.Source.Event(f)) {
    if (const auto* e = std::get_if<pointer::Event>(&*ev)) HandlePointerEvent(*e, gtx.Now);
  }
  PruneTrail(gtx.Now);
}

void PencilTestState::HandlePointerEvent(const pointer::Event& e, base::WallTime now) {
  // A cancel passes whatever its source, since it must end the pen's state too.
  if (e.Source != pointer::Source::Pen && e.Kind != pointer::Cancel) return;
  std::lock_guard lock(mu_);
  if (e.Kind == pointer::Cancel || e.Kind == pointer::Leave) {
    inRange_ = false;
    hovering_ = false;
    touching_ = false;
    pressure_ = 0;
    return;
  }
  // Read before touching_ is overwritten; the change from false to true is what marks a new
  // stroke.
  const bool wasTouching = touching_;
  inRange_ = true;
  hovering_ = true;
  hoverPos_ = e.Position;
  touching_ = e.Buttons.Contain(pointer::ButtonPrimary);
  eraser_ = e.Eraser;
  pressure_ = e.Pressure;
  tiltX_ = e.Tilt.X;
  tiltY_ = e.Tilt.Y;
  rotation_ = e.Rotation;

  if (touching_ && !wasTouching) pendingNewStroke_ = true;
  if (touching_) appendTrailSample(now, e.Position, pressure_);

  cumUpdates_++;
  if (lastEventTime_) {
    const base::Duration gap = now - *lastEventTime_;
    // Longer pauses add no active time, so idle spells don't drag down the cumulative rate.
    if (gap <= pencilActiveGap) cumActiveTime_ += seconds(gap);
  }
  lastEventTime_ = now;
  sampleGraph(now);
}

void PencilTestState::appendTrailSample(base::WallTime t, ruvo::f32::Point pos, float pressure) {
  // The first sample of an empty trail is not flagged, having no earlier stroke to be parted from.
  const bool newStroke = pendingNewStroke_ && !trail_.empty();
  if (!newStroke && !trail_.empty()) {
    // A pen resting on one spot at a steady pressure records one sample.
    const pencilTrailSample& last = trail_.back();
    const float dx = pos.X - last.pos.X;
    const float dy = pos.Y - last.pos.Y;
    if (dx * dx + dy * dy < 1 && std::abs(pressure - last.pressure) < 0.02f) return;
  }
  trail_.push_back({pos, t, pressure, newStroke});
  pendingNewStroke_ = false;
}

void PencilTestState::sampleGraph(base::WallTime now) {
  updatesSinceSample_++;
  // Updates between graph points are only counted; 12 updates over 0.05 s then become one point of
  // 240 per second.
  if (graphLast_ && now - *graphLast_ < pencilGraphInterval) return;
  double ups = 0;
  if (lastSampleTime_) {
    const double dt = seconds(now - *lastSampleTime_);
    if (dt > 0) ups = updatesSinceSample_ / dt;
  }
  graph_.push_back({now, ups});
  graphLast_ = now;
  updatesSinceSample_ = 0;
  lastSampleTime_ = now;
}

void PencilTestState::PruneTrail(base::WallTime now) {
  std::lock_guard lock(mu_);
  pruneTrail(now);
}

void PencilTestState::pruneTrail(base::WallTime now) {
  if (trail_.size() >= 2) {
    // Computed before old samples are erased, so the last figures outlive the trail and
    // DisplayStats can still show them.
    lastStats_ = computeStats();
    lastStatsTime_ = now;
  }
  const base::WallTime cutoff = now - pencilTrailWindow;
  std::erase_if(trail_, [&](const pencilTrailSample& s) { return !(s.t > cutoff); });
  if (trail_.size() > maxTrailSamples) {
    trail_.erase(trail_.begin(), trail_.end() - static_cast<std::ptrdiff_t>(maxTrailSamples));
  }
}

// Needs mu_ held. Two strokes of three samples each give four distances to average, but six
// pressures.
PencilStatsResult PencilTestState::computeStats() const {
  PencilStatsResult r;
  const size_t n = trail_.size();
  if (n < 2) return r;
  const double span = seconds(trail_.back().t - trail_.front().t);
  if (span > 0) r.UpdatesPerSec = static_cast<double>(n) / span;
  double sum = 0;
  size_t count = 0;
  double pressure = trail_[0].pressure;
  for (size_t i = 1; i < n; i++) {
    pressure += trail_[i].pressure;
    // A stroke's first sample is not joined to the one before: that gap
    // between strokes is no pen movement.
    if (trail_[i].newStroke) continue;
    const double dx = trail_[i].pos.X - trail_[i - 1].pos.X;
    const double dy = trail_[i].pos.Y - trail_[i - 1].pos.Y;
    const double d = std::hypot(dx, dy);
    sum += d;
    count++;
    r.MaxDist = std::max(r.MaxDist, d);
  }
  if (count > 0) r.AvgDist = sum / static_cast<double>(count);
  r.AvgPressure = pressure / static_cast<double>(n);
  // The unlocked variant, because callers already hold mu_.
  r.CumUPS = cumulativeUPS();
  return r;
}

double PencilTestState::cumulativeUPS() const {
  if (cumActiveTime_ <= 0) return 0;
  return static_cast<double>(cumUpdates_) / cumActiveTime_;
}

double PencilTestState::CumulativeUPS() const {
  std::lock_guard lock(mu_);
  return cumulativeUPS();
}

std::pair<PencilStatsResult, bool> PencilTestState::DisplayStats(base::WallTime now) const {
  std::lock_guard lock(mu_);
  if (trail_.size() >= 2) return {computeStats(), true};
  if (lastStatsTime_ && now < *lastStatsTime_ + pencilStatsDisplay) return {lastStats_, true};
  return {PencilStatsResult{}, false};
}

// Gives the moment the held-over statistics expire, or nothing while the trail still supplies live
// ones or none are left to show.
std::optional<base::WallTime> PencilTestState::LingeringStatsEnd(base::WallTime now) const {
  std::lock_guard lock(mu_);
  if (trail_.size() >= 2 || !lastStatsTime_) return std::nullopt;
  const base::WallTime end = *lastStatsTime_ + pencilStatsDisplay;
  if (!(now < end)) return std::nullopt;
  return end;
}

PencilSnapshot PencilTestState::Snapshot() const {
  std::lock_guard lock(mu_);
  PencilSnapshot s;
  s.InRange = inRange_;
  s.Touching = touching_;
  s.Eraser = eraser_;
  s.Hovering = hovering_;
  s.HoverPos = hoverPos_;
  s.Pressure = pressure_;
  s.TiltX = tiltX_;
  s.TiltY = tiltY_;
  s.Rotation = rotation_;
  s.Trail = trail_;
  s.GraphSamples = graph_;
  return s;
}

void PencilTestState::PruneGraph(base::WallTime now, base::Duration span) {
  std::lock_guard lock(mu_);
  const base::WallTime cutoff = now - span;
  std::erase_if(graph_, [&](const pencilGraphSample& s) { return !(s.timestamp() > cutoff); });
}

void PencilTestState::ClearGraph() {
  std::lock_guard lock(mu_);
  graph_.clear();
  // Lets the next pen update add a point at once; lastSampleTime_ and the update count stay, so
  // its rate still covers the time since the previous point.
  graphLast_.reset();
}

}  // namespace kavrin::ui
