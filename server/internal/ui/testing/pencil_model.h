// The Pencil tab's model: the pen's latest state, a ten-second trail of what
// it drew, its statistics and the updates-per-second chart samples. Fed only
// by the testing window's own pen events, with the frame time as the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "ruvo/f32/f32.h"
#include "ruvo/io/pointer/pointer.h"
#include "ruvo/layout/layout.h"
#include "ruvo/widget/clickable.h"

namespace kavrin::ui {

// The full-scale lean of the pen gauges and shadow: what tiltAngles gives
// for 90° on one axis and 0° on the other, atan(π/2) in degrees.
extern const double pencilMaxLean;

// The pen's lean from upright and its azimuth (0 to below 360, from +x
// towards +y), both in degrees, from its two per-axis tilt angles.
std::pair<double, double> tiltAngles(float tiltX, float tiltY);
// The tilt as a point within the unit circle: the azimuth's direction, the
// lean relative to pencilMaxLean (at most 1) as its length.
ruvo::f32::Point tiltVector(float tiltX, float tiltY);
// "Upright", "Angled", "Leaning" or "Flat" for a lean in degrees.
std::string_view leanWord(double lean);

inline constexpr base::Duration pencilTrailWindow = std::chrono::seconds(10);
inline constexpr size_t maxTrailSamples = 1000;
inline constexpr base::Duration pencilStatsDisplay = std::chrono::seconds(3);
inline constexpr base::Duration pencilGraphInterval = std::chrono::milliseconds(500);
// Gaps between pen events longer than this are not pen activity.
inline constexpr base::Duration pencilActiveGap = std::chrono::milliseconds(500);

struct pencilTrailSample {
  ruvo::f32::Point pos;
  base::WallTime t{};
  float pressure = 0;
  // The first sample of a stroke that follows earlier samples: no segment
  // joins it to the one before.
  bool newStroke = false;

  bool operator==(const pencilTrailSample&) const = default;
};

struct pencilGraphSample {
  base::WallTime t{};
  double ups = 0;

  base::WallTime timestamp() const { return t; }
  bool operator==(const pencilGraphSample&) const = default;
};

struct PencilStatsResult {
  double UpdatesPerSec = 0;
  double AvgDist = 0;
  double MaxDist = 0;
  double AvgPressure = 0;
  double CumUPS = 0;

  bool operator==(const PencilStatsResult&) const = default;
};

struct PencilSnapshot {
  bool InRange = false;
  bool Touching = false;
  bool Eraser = false;
  bool Hovering = false;
  ruvo::f32::Point HoverPos;
  float Pressure = 0;
  float TiltX = 0;
  float TiltY = 0;
  float Rotation = 0;
  std::vector<pencilTrailSample> Trail;
  std::vector<pencilGraphSample> GraphSamples;
};

// The tab's drawing caches (pencil.h), made by the tab on first use.
struct pencilRenderCache;

class PencilTestState {
 public:
  // Drains the frame's pointer events for the canvas (every kind but
  // scroll), then prunes the trail; once per frame while the tab is shown.
  void Update(const ruvo::layout::Context& gtx);
  // One pointer event at the frame time `now`. Only pen events count, but a
  // cancel from any source takes the pen out of range.
  void HandlePointerEvent(const ruvo::pointer::Event& e, base::WallTime now);
  // Ages the trail out and remembers the statistics it had first.
  void PruneTrail(base::WallTime now);

  double CumulativeUPS() const;
  // The statistics to show in this frame: of the trail while it holds two or more
  // samples, else the last ones for a while after it emptied.
  std::pair<PencilStatsResult, bool> DisplayStats(base::WallTime now) const;
  // While DisplayStats shows the last statistics after the trail emptied:
  // when they stop showing. None otherwise.
  std::optional<base::WallTime> LingeringStatsEnd(base::WallTime now) const;
  PencilSnapshot Snapshot() const;

  // The chart's side of the samples: keep those strictly newer than
  // now − span; the clear action empties them so the next one is due at once.
  void PruneGraph(base::WallTime now, base::Duration span);
  void ClearGraph();

  // The chart band's clear action, used by the tab's layout alone.
  ruvo::widget::Clickable ClearClick;
  // Its address is the event tag of the canvas's input area.
  bool tag = false;
  // Read and written by the tab's drawing alone; kept with the model so that
  // the recordings outlive a window.
  std::shared_ptr<pencilRenderCache> render;

 private:
  void appendTrailSample(base::WallTime t, ruvo::f32::Point pos, float pressure);
  void sampleGraph(base::WallTime now);
  void pruneTrail(base::WallTime now);
  PencilStatsResult computeStats() const;
  double cumulativeUPS() const;

  mutable std::mutex mu_;
  // All guarded by mu_.
  bool inRange_ = false;
  bool touching_ = false;
  bool eraser_ = false;
  float pressure_ = 0;
  float tiltX_ = 0;
  float tiltY_ = 0;
  float rotation_ = 0;
  bool hovering_ = false;
  ruvo::f32::Point hoverPos_;
  std::vector<pencilTrailSample> trail_;  // oldest first
  bool pendingNewStroke_ = false;
  PencilStatsResult lastStats_;
  std::optional<base::WallTime> lastStatsTime_;
  int64_t cumUpdates_ = 0;
  double cumActiveTime_ = 0;  // seconds
  std::optional<base::WallTime> lastEventTime_;
  int updatesSinceSample_ = 0;
  std::optional<base::WallTime> lastSampleTime_;
  std::vector<pencilGraphSample> graph_;
  std::optional<base::WallTime> graphLast_;  // time of the last added chart sample
};

}  // namespace kavrin::ui
