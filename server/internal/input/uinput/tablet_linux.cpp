/*
 * Turns pen samples into evdev frames on a uinput tablet. Create opens the file and declares the
 * device, and only then builds a Tablet. Send compares each sample with sent_, the state last
 * written, collects the differences as events and writes them in one call. sent_ moves forward
 * only when that write succeeds.
 */
#include <linux/input.h>

#include <algorithm>
#include <vector>

#include "server/internal/input/uinput/events.h"
#include "server/internal/input/uinput/tablet.h"

namespace kavrin::input::uinput {

namespace {

DeviceSpec tabletSpec() {
  DeviceSpec s;
  s.name = "kavrin pen";
  s.bustype = BUS_VIRTUAL;
  s.vendor = 0;
  s.product = 0;
  s.version = 1;
  s.keys = {BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS};
  s.axes = {
      {ABS_X, 0, tabletCoordMax, 0, 0, tabletCoordResolution},
      {ABS_Y, 0, tabletCoordMax, 0, 0, tabletCoordResolution},
      {ABS_PRESSURE, 0, tabletPressureMax, 0, 0, 0},
      {ABS_TILT_X, -tabletTiltMax, tabletTiltMax, 0, 0, tabletTiltResolution},
      {ABS_TILT_Y, -tabletTiltMax, tabletTiltMax, 0, 0, tabletTiltResolution},
  };
  // A pen on the screen itself: positions are screen positions.
  s.props = {INPUT_PROP_DIRECT};
  return s;
}

// Hundredths of a degree to whole degrees, toward zero, within the range.
int32_t tiltDegrees(int16_t hundredths) {
  // -1250 gives -12; 12000 gives 120, which is clamped to 90.
  return std::clamp<int32_t>(hundredths / 100, -tabletTiltMax, tabletTiltMax);
}

void absIfChanged(std::vector<Event>& out, std::optional<int32_t>& sent, uint16_t code, int32_t value) {
  // An unset value equals no number, so an axis is reported the first time even when its value is
  // 0.
  if (sent == value) return;
  sent = value;
  out.push_back({EV_ABS, code, value});
}

}  // namespace

base::Result<std::unique_ptr<Tablet>> Tablet::Create(const DeviceOpener& open, const std::string& path) {
  auto file = open(path);
  if (!file) return base::Fail(base::Wrap("uinput: pen", file.error()));
  // On failure the file closes as `file` goes out of scope; no Tablet exists, so UI_DEV_DESTROY is
  // not sent.
  if (auto r = CreateDevice(**file, tabletSpec()); !r)
    return base::Fail(base::Wrap("uinput: pen", r.error()));
  return std::unique_ptr<Tablet>(new Tablet(std::move(*file)));
}

Tablet::Tablet(std::unique_ptr<DeviceFile> file) : file_(std::move(file)) {}

// The body runs before file_ is destroyed, so the file is still open for the ioctl; a destructor
// cannot return its error.
Tablet::~Tablet() { (void)DestroyDevice(*file_); }

base::Result<void> Tablet::Send(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tiltX,
                                int16_t tiltY) {
  const bool touching = (flags & penBitTouching) != 0;
  const bool present = touching || (flags & penBitInRange) != 0;
  const uint16_t tool = !present ? 0 : (flags & penBitEraser) != 0 ? BTN_TOOL_RUBBER : BTN_TOOL_PEN;
  // Changes go to a copy, so after a failed write the next sample is still compared with what was
  // last delivered.
  state next = sent_;
  std::vector<Event> events;
  // Needs a tool in next. It clears next.tool and next.touch, so the code that follows a turn-over
  // brings the new tool in and sets its tip afresh.
  const auto leave = [&] {
    if (next.touch) events.push_back({EV_KEY, BTN_TOUCH, 0});
    next.touch = false;
    absIfChanged(events, next.pressure, ABS_PRESSURE, 0);
    events.push_back({EV_KEY, next.tool, 0});
    next.tool = 0;
  };

  if (!present) {
    // Nothing in proximity: nothing to take out.
    if (sent_.tool == 0) return base::Ok();
    absIfChanged(events, next.x, ABS_X, x);
    absIfChanged(events, next.y, ABS_Y, y);
    leave();
    events.push_back({EV_SYN, SYN_REPORT, 0});
  } else {
    // Turning the pen over: the old tool leaves in a frame of its own.
    if (sent_.tool != 0 && sent_.tool != tool) {
      // A pen pressed at 500 that becomes an eraser at 500, position and tilt unchanged, sends
      // touch 0, pressure 0, pen 0 and a report, then pressure 500, rubber 1, touch 1 and a
      // report.
      leave();
      events.push_back({EV_SYN, SYN_REPORT, 0});
    }
    absIfChanged(events, next.x, ABS_X, x);
    absIfChanged(events, next.y, ABS_Y, y);
    absIfChanged(events, next.tiltX, ABS_TILT_X, tiltDegrees(tiltX));
    absIfChanged(events, next.tiltY, ABS_TILT_Y, tiltDegrees(tiltY));
    absIfChanged(events, next.pressure, ABS_PRESSURE, touching ? pressure : 0);
    if (next.tool != tool) {
      events.push_back({EV_KEY, tool, 1});
      next.tool = tool;
    }
    const bool down = touching && pressure > 0;
    if (next.touch != down) {
      events.push_back({EV_KEY, BTN_TOUCH, down ? 1 : 0});
      next.touch = down;
    }
    // Added even when nothing changed, so a repeated sample writes a lone SYN_REPORT.
    events.push_back({EV_SYN, SYN_REPORT, 0});
  }
  if (auto r = file_->Write(EncodeEvents(events)); !r)
    return base::Fail(base::Wrap("uinput: pen", r.error()));
  sent_ = next;
  return base::Ok();
}

}  // namespace kavrin::input::uinput
