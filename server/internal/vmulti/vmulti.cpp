/*
 * Turns pen and mouse input into fixed-size control reports and sends them through a controlPort.
 * assemble builds a Device from the collections found: deviceKey groups those of one physical
 * device, the capability lists show which pen and mouse reports it offers, and pickPenReport
 * settles the pen report. From then on a Device write encodes with the chosen report ID and passes
 * the private write, which refuses once Close has dropped the port. innerReport undoes the framing
 * that the encoders add.
 */
#include "server/internal/vmulti/vmulti.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "base/log.h"

namespace kavrin::vmulti {

namespace {

bool covers(const valueCap& c, uint16_t usage) {
  return c.isRange ? c.usageMin <= usage && usage <= c.usageMax : c.usage == usage;
}

void cutAfterPrefix(std::string& s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
}

}  // namespace

ControlReport encodePenReport(uint8_t reportID, uint8_t buttons, uint16_t x, uint16_t y, uint16_t pressure,
                              int8_t xTilt, int8_t yTilt) {
  ControlReport r{};
  r[0] = reportIDControl;
  // The length byte counts itself and the 10-byte inner report, so it is 11. The bytes after the
  // inner report stay zero.
  r[1] = static_cast<uint8_t>(digiReportSize - 1);
  r[2] = reportID;
  r[3] = buttons;
  base::StoreLE16(&r[4], x);
  base::StoreLE16(&r[6], y);
  base::StoreLE16(&r[8], pressure);
  r[10] = static_cast<uint8_t>(xTilt);
  r[11] = static_cast<uint8_t>(yTilt);
  return r;
}

ControlReport encodeMouseReport(uint8_t reportID, uint8_t buttons, int8_t dx, int8_t dy, int8_t wheel) {
  ControlReport r{};
  r[0] = reportIDControl;
  r[1] = static_cast<uint8_t>(mouseReportSize - 1);
  r[2] = reportID;
  r[3] = buttons;
  r[4] = static_cast<uint8_t>(dx);
  r[5] = static_cast<uint8_t>(dy);
  r[6] = static_cast<uint8_t>(wheel);
  return r;
}

base::Result<base::ByteView> innerReport(base::ByteView control) {
  if (control.size() != controlReportSize || control[0] != reportIDControl) {
    return base::Fail("vmulti: not a control report");
  }
  // The length counts itself and the inner report.
  const size_t length = control[1];
  // Below 2 there would be no report ID. At the limit of 64, the inner report is 63 bytes from
  // offset 2 and ends exactly at byte 65.
  if (length < 2 || length > controlReportSize - 1) {
    return base::Fail(base::Errorf("vmulti: control report length {} out of range", length));
  }
  // This is a view into the caller's buffer, so it must not outlive it. A pen report with length
  // 11 gives the 10 bytes at offsets 2 to 11.
  return control.subspan(2, length - 1);
}

std::vector<penReport> penReportsOf(std::span<const valueCap> caps) {
  std::vector<penReport> out;
  for (const valueCap& c : caps) {
    if (c.usagePage != usagePageDigitizer || !covers(c, usageTipPressure)) continue;
    // A negative maximum becomes 0, which pickPenReport later replaces with the default for that
    // report ID.
    const uint16_t max = static_cast<uint16_t>(std::clamp<int32_t>(c.logicalMax, 0, 65535));
    out.push_back({c.reportID, max});
  }
  return out;
}

std::vector<mouseReport> mouseReportsOf(std::span<const valueCap> caps) {
  // The map sorts by ID, so the order of first appearance is kept separately.
  std::vector<uint8_t> order;
  std::map<uint8_t, uint8_t> bits;
  for (const valueCap& c : caps) {
    if (c.usagePage != usagePageGenericDesktop || c.isAbsolute || c.bitSize != 8) continue;
    uint8_t bit = 0;
    if (covers(c, usageX)) {
      bit = 1;
    } else if (covers(c, usageY)) {
      bit = 2;
    } else if (covers(c, usageWheel)) {
      bit = 4;
    }
    // This test has to come before the next line, which creates the entry.
    if (!bits.contains(c.reportID)) order.push_back(c.reportID);
    bits[c.reportID] |= bit;
  }
  std::vector<mouseReport> out;
  for (uint8_t id : order) {
    // 1, 2 and 4 stand for X, Y and wheel; only a report with all three adds up to 7.
    if (bits[id] == 7) out.push_back({id});
  }
  return out;
}

pickedPen pickPenReport(std::span<const penReport> candidates) {
  for (uint8_t id : {reportIDDigiExtended, reportIDDigiNormal}) {
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const penReport& p) { return p.reportID == id; });
    if (it == candidates.end()) continue;
    penReport p = *it;
    if (p.maxPressure == 0)
      p.maxPressure = id == reportIDDigiExtended ? maxPressureExtended : maxPressureNormal;
    return {p, true};
  }
  return {{reportIDDigiNormal, maxPressureNormal}, false};
}

// Worked example: \\?\HID#VID_00FF&PID_BACC&Col01#7&abc&0&0000#{guid} loses its prefix, the "#{"
// tail, the last "&0000" and "&col01", leaving hid#vid_00ff&pid_bacc#7&abc&0. A sibling path with
// Col02 and &0001 gives the same key.
std::string deviceKey(std::string_view path) {
  std::string s(path);
  // Lowercasing comes first so that the "&col" search matches and keys compare equal whatever case
  // the path came in.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  cutAfterPrefix(s, "\\\\?\\");
  cutAfterPrefix(s, "\\\\.\\");
  if (auto brace = s.rfind("#{"); brace != std::string::npos) s.erase(brace);
  const size_t hash = s.rfind('#');
  const size_t tail = hash == std::string::npos ? 0 : hash + 1;
  // Only an '&' within the last '#' segment is cut. Without the check, a segment lacking one would
  // cost the key part of its hardware ID.
  if (auto amp = s.rfind('&'); amp != std::string::npos && amp >= tail) s.erase(amp);
  if (auto col = s.find("&col"); col != std::string::npos) {
    size_t end = col + 4;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    s.erase(col, end - col);
  }
  return s;
}

Device::Device(std::unique_ptr<controlPort> port, penReport pen, mouseReport mouse, bool hasMouse,
               std::string key)
    : port_(std::move(port)), pen_(pen), mouse_(mouse), hasMouse_(hasMouse), key_(std::move(key)) {}

// The error is dropped here; a caller that wants it must call Close first.
Device::~Device() { (void)Close(); }

base::Result<void> Device::Close() {
  if (!port_) return base::Ok();
  auto r = port_->Close();
  // The port goes even if closing it failed, so a later Close returns success and does not try
  // again.
  port_.reset();
  return r;
}

base::Result<Rect> Device::DisplayRect() {
  if (!port_) return base::Fail("vmulti: device is closed");
  return port_->DisplayRect();
}

base::Result<void> Device::write(const ControlReport& r) {
  if (!port_) return base::Fail("vmulti: device is closed");
  return port_->Write(r);
}

base::Result<void> Device::WritePenReport(uint8_t buttons, uint16_t x, uint16_t y, uint16_t pressure,
                                          int8_t xTilt, int8_t yTilt) {
  if (auto r = write(encodePenReport(pen_.reportID, buttons, x, y, pressure, xTilt, yTilt)); !r) {
    return base::Fail(base::Wrap("vmulti: write pen report", r.error()));
  }
  return base::Ok();
}

base::Result<void> Device::WriteMouseReport(uint8_t buttons, int8_t dx, int8_t dy, int8_t wheel) {
  if (!hasMouse_) return base::Fail("vmulti: device advertises no relative mouse report");
  if (auto r = write(encodeMouseReport(mouse_.reportID, buttons, dx, dy, wheel)); !r) {
    return base::Fail(base::Wrap("vmulti: write mouse report", r.error()));
  }
  return base::Ok();
}

base::Result<void> Device::WriteMouseMove(uint8_t buttons, int16_t dx, int16_t dy) {
  int32_t restX = dx, restY = dy;
  // A motion of (300, -50) goes out as (127, -50), (127, 0) and (46, 0). Zero motion sends
  // nothing, so the buttons are not reported either. If a step fails, those before it have already
  // been sent.
  while (restX != 0 || restY != 0) {
    const int32_t stepX = std::clamp(restX, -mouseDeltaMax, mouseDeltaMax);
    const int32_t stepY = std::clamp(restY, -mouseDeltaMax, mouseDeltaMax);
    if (auto r = WriteMouseReport(buttons, static_cast<int8_t>(stepX), static_cast<int8_t>(stepY), 0); !r) {
      return r;
    }
    restX -= stepX;
    restY -= stepY;
  }
  return base::Ok();
}

base::Result<void> Device::WriteMouseWheel(uint8_t buttons, int32_t detents) {
  const int8_t notch = detents > 0 ? 1 : -1;
  // The count is widened to 64 bits because the absolute value of the smallest int32_t does not
  // fit in 32.
  for (int64_t i = 0; i < std::abs(static_cast<int64_t>(detents)); ++i) {
    if (auto r = WriteMouseReport(buttons, 0, 0, notch); !r) return r;
  }
  return base::Ok();
}

base::Result<std::unique_ptr<Device>> assemble(std::span<const hidCollection> collections,
                                               const controlOpener& openControl) {
  std::map<std::string, std::vector<penReport>> pens;
  std::map<std::string, std::vector<mouseReport>> mice;
  std::unique_ptr<controlPort> control;
  std::string controlKey;
  // Reports are gathered from every collection, even after the control collection is open, because
  // its pen or mouse sibling may come later in the list.
  for (const hidCollection& c : collections) {
    const std::string key = deviceKey(c.path);
    if (c.usagePage == usagePageDigitizer) {
      auto found = penReportsOf(c.inputValueCaps);
      pens[key].insert(pens[key].end(), found.begin(), found.end());
    } else if (c.usagePage == usagePageGenericDesktop && c.usage == usageMouse) {
      auto found = mouseReportsOf(c.inputValueCaps);
      mice[key].insert(mice[key].end(), found.begin(), found.end());
    }
    if (control || c.inputReportLength != controlReportSize || c.outputReportLength != controlReportSize) {
      continue;
    }
    auto port = openControl(c.path, key);
    if (!port) {
      base::log::Warn("vmulti: control device found but would not open for writing",
                      {{"error", port.error()}});
      // A refused open is not final: a later collection with the same report lengths still gets
      // its turn.
      continue;
    }
    control = std::move(*port);
    controlKey = key;
  }
  if (!control) return base::Fail("vmulti: driver not found");

  // Indexing creates an empty list if the key has no pen reports, and pickPenReport answers that
  // with the basic report.
  const pickedPen pen = pickPenReport(pens[controlKey]);
  if (!pen.found) {
    base::log::Warn("vmulti: device advertises no digitizer pressure report, using the basic one",
                    {{"report_id", pen.pen.reportID}, {"max_pressure", pen.pen.maxPressure}});
  }
  mouseReport mouse;
  bool hasMouse = !mice[controlKey].empty();
  if (hasMouse) {
    mouse = mice[controlKey].front();
  } else {
    base::log::Warn(
        "vmulti: device advertises no relative mouse report; mouse input will use SendInput and can be "
        "blocked "
        "by elevated windows");
  }
  return std::make_unique<Device>(std::move(control), pen.pen, mouse, hasMouse, controlKey);
}

// Presence is judged by a real open, so a device that exists but cannot be opened counts as not
// installed.
bool IsInstalled() {
  auto d = Open();
  if (!d) return false;
  (void)(*d)->Close();
  return true;
}

const drvinstall::Package& pkg() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const drvinstall::Package p{
      .Name = "vmulti",
      .ClassGUID = "{745A17A0-74D3-11D0-B6FE-00A0C90F57DA}",
      .ClassName = "HIDClass",
      .HardwareID = "pentablet\\hid",
      .INFName = "vmulti.inf",
      .INFDigests = drvinstall::shippedDigests("vmulti.inf"),
      .Shared = false,
      .Opens = IsInstalled,
  };
  return p;
}

}  // namespace kavrin::vmulti
