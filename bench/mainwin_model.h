// The main window's model that the benchmarks draw: 50 devices whose
// latencies move on every change, one device at a time coming and going.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/clock.h"
#include "server/internal/ui/config/configwin.h"

namespace kavrin::bench {

inline constexpr int kMainWindowDevices = 50;

// The model at change `gen`.
inline ui::ConfigData MainWindowData(base::WallTime now, int gen) {
  ui::ConfigData d;
  d.ServerName = "Studio workstation";
  d.ServerRunning = true;
  for (int i = 0; i < kMainWindowDevices; ++i) {
    ui::ConfigDevice c;
    c.DeviceID = "device-" + std::to_string(i);
    c.Name = "Phone number " + std::to_string(i);
    c.Connected = i % 7 == 0 || i == gen / 16 % kMainWindowDevices;
    c.LatencyUS = 1000u * static_cast<uint32_t>(i) + 100u * static_cast<uint32_t>(gen % 97);
    c.InputMode = static_cast<uint8_t>(i % 4);
    c.ViaUSB = i % 14 == 0;
    c.LastSeen = i % 3 == 0 ? base::WallTime{} : now - std::chrono::minutes(i * 37);
    c.NeedsRepair = i % 11 == 5;
    d.Devices.push_back(std::move(c));
  }
  return d;
}

}  // namespace kavrin::bench
