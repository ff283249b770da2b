// The screen side of the device server: a device's streamer as the watch
// handlers drive it, the writer the tile streamer sends through, and the
// constants of watch control and of the foreground-window watcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "server/internal/protocol/protocol.h"
#include "server/internal/server/conn.h"
#include "server/internal/server/session.h"

namespace kavrin::streamer {
class FrameSource;
class Streamer;
class Writer;
}  // namespace kavrin::streamer

namespace kavrin::server {

inline const base::Sentinel errNoScreen{"no screen backend"};
inline const base::Sentinel errScreenReplaced{"screen replaced while starting streamer"};

// Retries after the first attempt at creating a streamer while the screen is replaced.
inline constexpr int screenSwapRetries = 3;
inline constexpr uint8_t defaultStreamQuality = 75;
inline constexpr uint8_t defaultStreamMaxFPS = 60;

inline constexpr base::Duration windowWatchRetryMin = std::chrono::milliseconds(500);
inline constexpr base::Duration windowWatchRetryMax = std::chrono::seconds(30);
// A watch that ran this long starts the restart delays afresh.
inline constexpr base::Duration windowWatchStable = std::chrono::seconds(60);

// A device's streamer with what command handling asks of it beyond the
// registry's needs.
class watchStreamer : public Streamer {
 public:
  virtual void Watch(uint8_t streamID, uint8_t level, uint16_t originX, uint16_t originY, uint16_t tilesW,
                     uint16_t tilesH) = 0;
  virtual void Unwatch(uint8_t streamID) = 0;
  virtual int WatchCount() = 0;
  virtual void UpdateSettings(uint8_t quality, uint8_t maxFPS, bool refineIdle) = 0;
  virtual std::optional<base::Bytes> CurrentScreenConfig() = 0;
  virtual void PenAt(uint16_t x, uint16_t y) = 0;
  virtual void ObserveRTT(uint32_t rttUS) = 0;
  virtual void ObserveThroughput(uint32_t bytesPerSec) = 0;
  virtual void InvalidateTiles(std::span<const protocol::FrameTile> tiles) = 0;
  virtual bool InvalidateAllThrottled() = 0;
};

// Makes and starts a device's streamer over `source`, sending through `w`.
using streamerFactory = std::function<base::Result<std::shared_ptr<watchStreamer>>(
    std::shared_ptr<streamer::FrameSource> source, std::shared_ptr<DeviceWriter> w, const streamSettings& s)>;

// The tile streamer over `source`; the factory the server uses outside tests.
base::Result<std::shared_ptr<watchStreamer>> startTileStreamer(std::shared_ptr<streamer::FrameSource> source,
                                                               std::shared_ptr<DeviceWriter> w,
                                                               const streamSettings& s);

// The device writer as the tile streamer sees it: over USB the framed
// writer's message limit, otherwise none.
std::shared_ptr<streamer::Writer> streamWriter(std::shared_ptr<DeviceWriter> w);

}  // namespace kavrin::server
