// The simulated device's screen side: it reads the server's screen-stream
// messages (SCREEN_CONFIG, SCREEN_TILE fragments, FRAME_END) the way the
// phone application does, puts each tile's fragments together, decodes the
// tile (an LZ4 block of BGRA pixels or a baseline JPEG) and paints it onto its
// picture of the screen once a FRAME_END lists it. It is written from the
// wire format alone and shares no code with the server's streamer, so that
// the end-to-end tests check the format itself.
//
// Not safe for concurrent use.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kavrin::simdevice {

inline constexpr uint8_t kTileEncodingJPEG = 1;
inline constexpr uint8_t kTileEncodingLZ4 = 2;

// SCREEN_CONFIG as received.
struct ScreenConfig {
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t tileSize = 0;
  uint8_t levels = 0;
  uint16_t gridID = 0;
  friend bool operator==(const ScreenConfig&, const ScreenConfig&) = default;
};

// A tile's address: level, column, row.
struct TileAddr {
  uint8_t level = 0;
  uint16_t x = 0;
  uint16_t y = 0;
  friend auto operator<=>(const TileAddr&, const TileAddr&) = default;
};

// A tile as one frame carried it.
struct ReceivedTile {
  TileAddr addr;
  uint8_t encoding = 0;
  friend bool operator==(const ReceivedTile&, const ReceivedTile&) = default;
};

// One frame as its FRAME_END messages closed it.
struct ReceivedFrame {
  uint16_t seq = 0;
  uint16_t announced = 0;           // the tile count its fragments carried
  std::vector<ReceivedTile> tiles;  // listed and received whole, in listing order
  std::vector<TileAddr> missing;    // listed but not received whole
  size_t listed() const { return tiles.size() + missing.size(); }
};

// Pixels as red, green, blue, alpha bytes, row after row.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;
  const uint8_t* at(int x, int y) const { return pix.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

class ScreenReader {
 public:
  // Takes one message from the server. Messages outside the screen stream
  // are passed over (false); a screen-stream message gives true, or an error
  // when it is malformed or its tile cannot be decoded.
  base::Result<bool> Feed(base::ByteView msg);

  const std::optional<ScreenConfig>& Config() const { return config_; }
  // Frames closed since the last TakeFrames, in arrival order.
  std::vector<ReceivedFrame> TakeFrames();
  // The tiles that FRAME_END listed but that never arrived whole, since the
  // last call; the device asks for them again with TILE_NACK.
  std::vector<TileAddr> TakeMissing();
  // Tiles of which fragments came but no FRAME_END (it was lost), dropped
  // now; the device asks for them again too.
  std::vector<TileAddr> TakeUnclosed();

  // The screen as painted at `level` so far (empty before SCREEN_CONFIG).
  const RGBAImage& Canvas(int level = 0) const;
  // Whether every tile of `level` has been painted under the current grid.
  bool Complete(int level = 0) const;
  // The tiles of `level` not painted yet, by row and column.
  std::vector<TileAddr> Unpainted(int level = 0) const;
  // The encoding each painted tile of `level` last came in.
  std::map<TileAddr, uint8_t> Encodings(int level = 0) const;

  // The size of `level` for the current grid: each level halves the one
  // below, rounding up.
  std::pair<int, int> LevelSize(int level) const;

 private:
  struct partialTile {
    uint8_t encoding = 0;
    uint16_t frameTiles = 0;
    std::vector<std::optional<base::Bytes>> frags;
    size_t have = 0;
  };
  struct tileKey {
    uint16_t seq = 0;
    TileAddr addr;
    friend auto operator<=>(const tileKey&, const tileKey&) = default;
  };
  struct decodedTile {
    uint8_t encoding = 0;
    RGBAImage img;
  };

  base::Result<void> onConfig(base::ByteView msg);
  base::Result<void> onTile(base::ByteView msg);
  base::Result<void> onFrameEnd(base::ByteView msg);
  base::Result<decodedTile> decode(const TileAddr& a, uint8_t encoding, base::ByteView data) const;
  void paint(const TileAddr& a, const RGBAImage& tile);

  std::optional<ScreenConfig> config_;
  std::vector<RGBAImage> canvases_;            // one per level
  std::vector<std::vector<uint8_t>> painted_;  // per level, per tile: painted since the grid began
  std::map<TileAddr, uint8_t> encodings_;
  std::map<tileKey, partialTile> partial_;
  std::map<tileKey, decodedTile> whole_;
  std::map<uint16_t, uint16_t> announced_;  // frame sequence -> tile count seen in its fragments
  std::vector<ReceivedFrame> frames_;
  std::vector<TileAddr> missing_;
};

// Device messages of the screen stream, built from their byte layouts.
base::Bytes WatchMessage(uint8_t streamID, uint8_t level, uint16_t originX, uint16_t originY, uint16_t tilesW,
                         uint16_t tilesH, uint16_t seq);
base::Bytes UnwatchMessage(uint8_t streamID);
base::Bytes StreamSettingsMessage(uint8_t quality, uint8_t maxFPS, bool refineIdle);
base::Bytes TileNackMessage(std::span<const TileAddr> tiles);
base::Bytes LatencyReportMessage(uint32_t rttUS, uint32_t throughputBps);
base::Bytes ModeSwitchMessage(uint8_t mode);

}  // namespace kavrin::simdevice
