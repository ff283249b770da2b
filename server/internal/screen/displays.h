// The display list and the display choice, shared by both backends: the
// attached outputs in desktop order, the displays built from them, the
// resolution of a stored display identifier, and the rectangle that bounds
// them all. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/internal/screen/screen.h"

namespace kavrin::screen {

// One attached output as the platform lists it.
struct outputInfo {
  int adapterIndex = 0;     // its adapter in the enumeration (always 0 on X11)
  int raw = 0;              // its index within the adapter (the RandR monitor index on X11)
  std::string deviceName;   // the GDI device name (\\.\DISPLAY1); the RandR monitor name on X11
  std::string monitorPath;  // the monitor's device interface path; empty when unknown
  int left = 0, top = 0, right = 0, bottom = 0;  // desktop coordinates
  // The platform itself names this output primary (XRandR does; DXGI does
  // not, the primary display being the one at the desktop's origin there).
  bool markedPrimary = false;
};

// Sorts outputs into desktop order, stably: by left edge, then by top edge.
void sortOutputs(std::vector<outputInfo>& outputs);

// Display i describes output i.
std::vector<Display> displaysFrom(const std::vector<outputInfo>& outputs);

struct resolvedOutput {
  size_t index = 0;
  bool resolved = false;  // false: the identifier matched nothing and index is the fallback
};

// Which output an identifier names: a display's ID, else an output's device
// name; an empty identifier names the primary display. Unresolved identifiers
// fall back to the primary display, else the first.
resolvedOutput resolveOutputIndex(const std::vector<Display>& displays,
                                  const std::vector<outputInfo>& outputs, std::string_view id);

// The smallest rectangle holding every display; none when the list is empty
// or the result has no area.
std::optional<Rect> unionBounds(const std::vector<Display>& displays);

// The display after the captured one in the list, wrapping round; after the
// primary one (else the first) when the captured one is no longer listed.
size_t nextDisplayIndex(const std::vector<Display>& displays, std::string_view capturedID);

}  // namespace kavrin::screen
