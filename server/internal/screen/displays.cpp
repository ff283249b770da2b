/*
 * Builds the display list from the attached outputs and answers questions about it: which output
 * an identifier names, what rectangle bounds all displays, and which display comes next. Display i
 * is built from output i, and identifier lookup relies on the two lists staying parallel. Outputs
 * therefore have to be sorted before the displays are built, not after. Wherever a choice has no
 * better answer, it falls back to the primary display, else the first.
 */
#include "server/internal/screen/displays.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace kavrin::screen {
namespace {

constexpr std::string_view gdiDisplayPrefix = "\\\\.\\DISPLAY";

// The number in a GDI device name ("\\.\DISPLAY2" is 2); 0 when there is none.
int gdiDisplayNumber(std::string_view name) {
  if (name.size() <= gdiDisplayPrefix.size() || !name.starts_with(gdiDisplayPrefix)) return 0;
  const std::string_view digits = name.substr(gdiDisplayPrefix.size());
  int n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole rest of the name must be a positive number: "2x" stops before the end and a number
  // too large for int sets ec, so both give 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return 0;
  return n;
}

// Also returns 0 for an empty list, so callers check for that before indexing.
size_t primaryOrFirst(const std::vector<Display>& displays) {
  for (size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].Primary) return i;
  }
  return 0;
}

}  // namespace

void sortOutputs(std::vector<outputInfo>& outputs) {
  std::stable_sort(outputs.begin(), outputs.end(), [](const outputInfo& a, const outputInfo& b) {
    return a.left != b.left ? a.left < b.left : a.top < b.top;
  });
}

std::vector<Display> displaysFrom(const std::vector<outputInfo>& outputs) {
  // A single mark anywhere turns the origin rule off for all outputs, which avoids a second
  // primary at (0, 0).
  const bool anyMarked = std::ranges::any_of(outputs, &outputInfo::markedPrimary);
  std::vector<Display> displays;
  displays.reserve(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    const outputInfo& o = outputs[i];
    Display d;
    d.ID = o.monitorPath.empty() ? o.deviceName : o.monitorPath;
    d.X = o.left;
    d.Y = o.top;
    d.W = o.right - o.left;
    d.H = o.bottom - o.top;
    // Without a platform mark the primary display is the one at the origin.
    d.Primary = anyMarked ? o.markedPrimary : (o.left == 0 && o.top == 0);
    int number = gdiDisplayNumber(o.deviceName);
    // Names without a GDI number are counted by position, so the output at index 1 becomes
    // "Display 2".
    if (number == 0) number = static_cast<int>(i) + 1;
    d.Name = fmt::format("Display {} ({}\u00d7{})", number, d.W, d.H);
    if (d.Primary) d.Name += " \u2014 Primary";
    displays.push_back(std::move(d));
  }
  return displays;
}

resolvedOutput resolveOutputIndex(const std::vector<Display>& displays,
                                  const std::vector<outputInfo>& outputs, std::string_view id) {
  // With no displays the index 0 refers to nothing, even though the result counts as resolved.
  if (displays.empty()) return {0, true};
  if (id.empty()) return {primaryOrFirst(displays), true};
  for (size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].ID == id) return {i, true};
  }
  // An ID is the monitor path when one is known, so an identifier holding a device name may match
  // only here.
  for (size_t i = 0; i < outputs.size() && i < displays.size(); ++i) {
    if (outputs[i].deviceName == id) return {i, true};
  }
  return {primaryOrFirst(displays), false};
}

std::optional<Rect> unionBounds(const std::vector<Display>& displays) {
  if (displays.empty()) return std::nullopt;
  // Starting from the first display, not from zero, keeps the origin out of the bounds when no
  // display touches it.
  int64_t x0 = displays[0].X, y0 = displays[0].Y;
  int64_t x1 = int64_t{displays[0].X} + displays[0].W, y1 = int64_t{displays[0].Y} + displays[0].H;
  for (const Display& d : displays) {
    x0 = std::min<int64_t>(x0, d.X);
    y0 = std::min<int64_t>(y0, d.Y);
    x1 = std::max(x1, int64_t{d.X} + d.W);
    y1 = std::max(y1, int64_t{d.Y} + d.H);
  }
  if (x1 - x0 <= 0 || y1 - y0 <= 0) return std::nullopt;
  return Rect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
              static_cast<int>(y1 - y0)};
}

size_t nextDisplayIndex(const std::vector<Display>& displays, std::string_view capturedID) {
  if (displays.empty()) return 0;
  size_t i = primaryOrFirst(displays);
  if (!capturedID.empty()) {
    for (size_t k = 0; k < displays.size(); ++k) {
      if (displays[k].ID == capturedID) {
        i = k;
        break;
      }
    }
  }
  // With three displays, index 2 wraps to 0; a single display is its own successor.
  return (i + 1) % displays.size();
}

}  // namespace kavrin::screen
