/*
 * Reads the server's screen stream one message at a time and keeps a picture per level. Feed picks
 * a handler by the first byte: a configuration lays out blank pictures and the tile grid, tile
 * fragments gather in partial_ until the last one lets the tile be decoded into whole_, and a
 * frame end paints the listed tiles and records the frame. Tiles and frame ends are refused until
 * a configuration has come, because sizes and bounds derive from it. The Take functions hand over
 * what has gathered and forget it. The functions at the end build the device's own messages and
 * share no state with the reader.
 */
#include "tests/simdevice/screen.h"

#include <lz4.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <set>

namespace kavrin::simdevice {

namespace {

// Opcodes and sizes of the screen stream, from its byte layouts.
constexpr uint8_t opScreenConfig = 0x0F;
constexpr uint8_t opScreenTile = 0x10;
constexpr uint8_t opTileNack = 0x11;
constexpr uint8_t opLatencyReport = 0x0B;
constexpr uint8_t opModeSwitch = 0x13;
constexpr uint8_t opFrameEnd = 0x1C;
constexpr uint8_t opWatch = 0x1D;
constexpr uint8_t opUnwatch = 0x1E;
constexpr uint8_t opStreamSettings = 0x1F;
constexpr size_t screenConfigLen = 10;
constexpr size_t screenTileHeaderLen = 15;
constexpr size_t frameEndHeaderLen = 5;
constexpr size_t frameTileLen = 5;

// Owns the decoder handle, so that each return path in decode releases it; tjInitDecompress may
// give null, which the destructor skips.
struct jpegHandle {
  tjhandle h = tjInitDecompress();
  ~jpegHandle() {
    if (h != nullptr) tjDestroy(h);
  }
};

}  // namespace

// The result has three outcomes: an error for a bad screen message, false for an empty message or
// a foreign opcode, true for one that was handled. Test for the error first, then read the value.
base::Result<bool> ScreenReader::Feed(base::ByteView msg) {
  if (msg.empty()) return false;
  base::Result<void> r;
  switch (msg[0]) {
    case opScreenConfig:
      r = onConfig(msg);
      break;
    case opScreenTile:
      r = onTile(msg);
      break;
    case opFrameEnd:
      r = onFrameEnd(msg);
      break;
    default:
      return false;
  }
  if (!r) return base::Fail(r.error());
  return true;
}

// The length must match exactly: one opcode byte, three 16-bit fields, one byte of levels and the
// 16-bit grid ID make 10. Nothing is changed until the message has passed its checks.
base::Result<void> ScreenReader::onConfig(base::ByteView msg) {
  if (msg.size() != screenConfigLen) {
    return base::Fail(base::Errorf("SCREEN_CONFIG of {} bytes, want {}", msg.size(), screenConfigLen));
  }
  base::ByteReader r(msg.subspan(1));
  ScreenConfig c;
  r.LE16(c.width);
  r.LE16(c.height);
  r.LE16(c.tileSize);
  r.U8(c.levels);
  r.LE16(c.gridID);
  // The tile size divides the picture into columns and rows below, so zero has to be turned away
  // here.
  if (c.tileSize == 0) return base::Fail("SCREEN_CONFIG with tile size 0");
  if (config_ == c) return base::Ok();  // a re-announcement: the picture stays
  config_ = c;
  canvases_.assign(c.levels, RGBAImage{});
  painted_.assign(c.levels, {});
  // LevelSize reads config_, so the new configuration must be stored before this loop runs.
  for (int l = 0; l < c.levels; ++l) {
    auto [w, h] = LevelSize(l);
    canvases_[l] = RGBAImage{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    // Rounds up so that a partly filled edge tile counts: 200 pixels with 128-pixel tiles give
    // (200 + 127) / 128 = 2 columns.
    const int cols = (w + c.tileSize - 1) / c.tileSize, rows = (h + c.tileSize - 1) / c.tileSize;
    painted_[l].assign(static_cast<size_t>(cols) * rows, 0);
  }
  // These are keyed by addresses or sequence numbers of the old grid. A tile left in whole_ could
  // otherwise be painted outside the new canvases. Closed frames and missing addresses stay until
  // they are taken.
  encodings_.clear();
  partial_.clear();
  whole_.clear();
  announced_.clear();
  return base::Ok();
}

// Halves step by step and rounds up each time, so 5 pixels become 3 at level 1 and 2 at level 2.
// Gives zeros while there is no configuration.
std::pair<int, int> ScreenReader::LevelSize(int level) const {
  if (!config_) return {0, 0};
  int w = config_->width, h = config_->height;
  for (int l = 0; l < level; ++l) {
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
  return {w, h};
}

// Checks the fragment against its own header first, then against the configuration, and only then
// touches the maps. Completing the last slot is what triggers decoding, so a decode error is
// reported by the Feed call that brought that fragment.
base::Result<void> ScreenReader::onTile(base::ByteView msg) {
  if (msg.size() < screenTileHeaderLen) {
    return base::Fail(base::Errorf("SCREEN_TILE of {} bytes, shorter than its header", msg.size()));
  }
  base::ByteReader r(msg.subspan(1));
  tileKey key;
  uint16_t frameTiles = 0, n = 0;
  uint8_t encoding = 0, index = 0, count = 0;
  r.U8(key.addr.level);
  r.LE16(key.seq);
  r.LE16(frameTiles);
  r.LE16(key.addr.x);
  r.LE16(key.addr.y);
  r.U8(encoding);
  r.U8(index);
  r.U8(count);
  r.LE16(n);
  if (r.remaining() != n) {
    return base::Fail(base::Errorf("SCREEN_TILE says {} data bytes and carries {}", n, r.remaining()));
  }
  // Keeps frags[index] in range below, together with the later check that every fragment of a tile
  // gives the same count.
  if (count == 0 || index >= count) {
    return base::Fail(base::Errorf("SCREEN_TILE fragment {} of {}", index, count));
  }
  if (!config_) return base::Fail("SCREEN_TILE before SCREEN_CONFIG");
  if (key.addr.level >= config_->levels) {
    return base::Fail(base::Errorf("SCREEN_TILE at level {} of {}", key.addr.level, config_->levels));
  }
  // A new sequence number starts at zero through operator[], so the largest count seen in the
  // frame's fragments is kept.
  announced_[key.seq] = std::max(announced_[key.seq], frameTiles);

  // The key holds the sequence number as well as the address, so the same tile sent in two frames
  // is put together separately.
  auto [it, fresh] = partial_.try_emplace(key);
  partialTile& p = it->second;
  if (fresh) {
    p.encoding = encoding;
    p.frameTiles = frameTiles;
    p.frags.resize(count);
  } else if (p.encoding != encoding || p.frags.size() != count || p.frameTiles != frameTiles) {
    return base::Fail(
        base::Errorf("SCREEN_TILE fragment {} of tile ({}, {}, {}) disagrees with the earlier ones", index,
                     key.addr.level, key.addr.x, key.addr.y));
  }
  if (p.frags[index]) return base::Ok();  // a duplicate changes nothing
  p.frags[index] = base::Bytes(r.rest().begin(), r.rest().end());
  // have counts filled slots, not messages; duplicates returned above, so equality means that no
  // slot is empty and each can be dereferenced.
  if (++p.have < p.frags.size()) return base::Ok();

  base::Bytes data;
  // Joins by index, whatever order the fragments came in.
  for (const auto& f : p.frags) data.insert(data.end(), f->begin(), f->end());
  // Dropped before decoding, so a tile that fails to decode sits in neither map and a FRAME_END
  // that lists it reports it missing. The reference p is dead from here on.
  partial_.erase(it);
  auto d = decode(key.addr, encoding, data);
  if (!d) return base::Fail(d.error());
  whole_[key] = std::move(*d);
  return base::Ok();
}

// Needs config_ to be set and a.level to be checked by the caller. The returned picture has
// exactly the size the grid gives that tile, which paint relies on.
base::Result<ScreenReader::decodedTile> ScreenReader::decode(const TileAddr& a, uint8_t encoding,
                                                             base::ByteView data) const {
  auto [lw, lh] = LevelSize(a.level);
  const int ts = config_->tileSize;
  // Edge tiles are cut to the level: at width 200 and tile size 128, column 1 is 200 - 128 = 72
  // wide, and column 2 gives -56 and is refused below.
  const int tw = std::min(ts, lw - int(a.x) * ts), th = std::min(ts, lh - int(a.y) * ts);
  if (tw <= 0 || th <= 0) {
    return base::Fail(base::Errorf("tile ({}, {}, {}) lies outside its level", a.level, a.x, a.y));
  }
  decodedTile out{encoding, RGBAImage{tw, th, std::vector<uint8_t>(static_cast<size_t>(tw) * th * 4)}};
  if (encoding == kTileEncodingLZ4) {
    const int want = tw * th * 4;
    const int got =
        LZ4_decompress_safe(reinterpret_cast<const char*>(data.data()),
                            reinterpret_cast<char*>(out.img.pix.data()), static_cast<int>(data.size()), want);
    // LZ4 returns a negative number for a malformed block or one that overflows the output, and a
    // smaller count for a short one; both fail here.
    if (got != want) {
      return base::Fail(
          base::Errorf("tile ({}, {}, {}): LZ4 block gave {} bytes, want {}", a.level, a.x, a.y, got, want));
    }
    // The block holds blue first, while RGBAImage holds red first, so bytes 0 and 2 of each pixel
    // change places.
    for (size_t i = 0; i < out.img.pix.size(); i += 4) std::swap(out.img.pix[i], out.img.pix[i + 2]);
    return out;
  }
  if (encoding == kTileEncodingJPEG) {
    jpegHandle j;
    if (j.h == nullptr) return base::Fail("jpeg decoder unavailable");
    int w = 0, h = 0, sub = 0, space = 0;
    auto* src = const_cast<unsigned char*>(data.data());
    const auto size = static_cast<unsigned long>(data.size());
    if (tjDecompressHeader3(j.h, src, size, &w, &h, &sub, &space) != 0) {
      return base::Fail(
          base::Errorf("tile ({}, {}, {}): jpeg header: {}", a.level, a.x, a.y, tjGetErrorStr2(j.h)));
    }
    // Compared before decompressing, because tjDecompress2 may scale a larger picture down to fit
    // the size it is given.
    if (w != tw || h != th) {
      return base::Fail(
          base::Errorf("tile ({}, {}, {}): jpeg of {}x{}, want {}x{}", a.level, a.x, a.y, w, h, tw, th));
    }
    if (tjDecompress2(j.h, src, size, out.img.pix.data(), tw, tw * 4, th, TJPF_RGBA, 0) != 0) {
      return base::Fail(base::Errorf("tile ({}, {}, {}): jpeg: {}", a.level, a.x, a.y, tjGetErrorStr2(j.h)));
    }
    return out;
  }
  return base::Fail(base::Errorf("tile ({}, {}, {}): unknown encoding {}", a.level, a.x, a.y, encoding));
}

// Moves each listed tile from whole_ to the canvas, or notes it as missing, and adds it to the
// frame's record.
base::Result<void> ScreenReader::onFrameEnd(base::ByteView msg) {
  if (msg.size() < frameEndHeaderLen) return base::Fail(base::Errorf("FRAME_END of {} bytes", msg.size()));
  base::ByteReader r(msg.subspan(1));
  uint16_t seq = 0, n = 0;
  r.LE16(seq);
  r.LE16(n);
  if (r.remaining() != size_t(n) * frameTileLen) {
    return base::Fail(base::Errorf("FRAME_END lists {} tiles in {} bytes", n, r.remaining()));
  }
  if (!config_) return base::Fail("FRAME_END before SCREEN_CONFIG");

  // A long frame's list comes in several messages under one sequence number.
  const uint16_t announced = announced_.contains(seq) ? announced_[seq] : 0;
  // Opens a new record unless the last one has this sequence number and still lacks part of its
  // list. With 2 tiles announced and 1 listed, the next message of that number joins the same
  // record.
  if (frames_.empty() || frames_.back().seq != seq || frames_.back().listed() >= frames_.back().announced) {
    frames_.push_back(ReceivedFrame{seq, announced, {}, {}});
  }
  ReceivedFrame& f = frames_.back();
  // More fragments may have come between two messages of the list and raised the count.
  f.announced = std::max(f.announced, announced);
  for (uint16_t i = 0; i < n; ++i) {
    TileAddr a;
    r.U8(a.level);
    r.LE16(a.x);
    r.LE16(a.y);
    auto it = whole_.find(tileKey{seq, a});
    if (it == whole_.end()) {
      // Incomplete fragments are given up once the tile is listed; a fragment that comes later
      // starts again from an empty entry.
      partial_.erase(tileKey{seq, a});
      f.missing.push_back(a);
      missing_.push_back(a);
      continue;
    }
    paint(a, it->second.img);
    encodings_[a] = it->second.encoding;
    f.tiles.push_back(ReceivedTile{a, it->second.encoding});
    // A tile is painted once per arrival, so a second listing of it finds nothing and counts as
    // missing.
    whole_.erase(it);
  }
  // Left in place, the count would carry over to a later frame that reuses the same 16-bit number.
  if (f.listed() >= f.announced) announced_.erase(seq);
  return base::Ok();
}

// Does no bounds check: decode refused tiles outside the level, and onConfig empties whole_ when
// the grid changes.
void ScreenReader::paint(const TileAddr& a, const RGBAImage& tile) {
  RGBAImage& c = canvases_[a.level];
  const int ts = config_->tileSize;
  const size_t row = static_cast<size_t>(tile.width) * 4;
  for (int y = 0; y < tile.height; ++y) {
    // Copies one tile row to its place in the canvas. For tile (1, 0) with size 128 on a canvas
    // 200 wide, row 0 starts at pixel 128, byte 512, and is 72 * 4 = 288 bytes long.
    std::copy_n(tile.pix.data() + row * y, row,
                c.pix.data() + ((static_cast<size_t>(a.y) * ts + y) * c.width + size_t(a.x) * ts) * 4);
  }
  const int cols = (c.width + ts - 1) / ts;
  painted_[a.level][static_cast<size_t>(a.y) * cols + a.x] = 1;
}

std::vector<ReceivedFrame> ScreenReader::TakeFrames() {
  // The last frame stays while more of its list may come.
  std::vector<ReceivedFrame> out;
  size_t keep = 0;
  // Only the last record can still grow, since onFrameEnd adds to no other; it is held back until
  // its listed tiles reach the announced count.
  if (!frames_.empty() && frames_.back().listed() < frames_.back().announced) keep = 1;
  out.assign(std::make_move_iterator(frames_.begin()), std::make_move_iterator(frames_.end() - keep));
  frames_.erase(frames_.begin(), frames_.end() - keep);
  return out;
}

std::vector<TileAddr> ScreenReader::TakeMissing() { return std::exchange(missing_, {}); }

// The set sorts the addresses and merges a tile that waits in several frames. Tiles of a frame
// whose FRAME_END is merely still on its way are dropped too, so call this when none is expected.
std::vector<TileAddr> ScreenReader::TakeUnclosed() {
  std::set<TileAddr> out;
  for (const auto& [k, p] : partial_) out.insert(k.addr);
  for (const auto& [k, t] : whole_) out.insert(k.addr);
  partial_.clear();
  whole_.clear();
  return {out.begin(), out.end()};
}

// The reference points into canvases_ and does not outlive a change of configuration. A level out
// of range gives a shared empty picture.
const RGBAImage& ScreenReader::Canvas(int level) const {
  static const RGBAImage empty;
  if (level < 0 || level >= static_cast<int>(canvases_.size())) return empty;
  return canvases_[level];
}

// False for an unknown level and before any configuration. One unpainted tile is enough to make it
// false.
bool ScreenReader::Complete(int level) const {
  if (level < 0 || level >= static_cast<int>(painted_.size())) return false;
  return std::all_of(painted_[level].begin(), painted_[level].end(), [](uint8_t p) { return p != 0; });
}

// Turns the row-major index back into an address: with 2 columns, index 3 is column 1, row 1. A
// level in range implies that config_ is set.
std::vector<TileAddr> ScreenReader::Unpainted(int level) const {
  std::vector<TileAddr> out;
  if (level < 0 || level >= static_cast<int>(painted_.size())) return out;
  const int ts = config_->tileSize;
  const int cols = (canvases_[level].width + ts - 1) / ts;
  for (size_t i = 0; i < painted_[level].size(); ++i) {
    if (painted_[level][i] == 0)
      out.push_back(TileAddr{uint8_t(level), uint16_t(i % cols), uint16_t(i / cols)});
  }
  return out;
}

std::map<TileAddr, uint8_t> ScreenReader::Encodings(int level) const {
  std::map<TileAddr, uint8_t> out;
  for (const auto& [a, e] : encodings_) {
    if (a.level == level) out[a] = e;
  }
  return out;
}

// Thirteen bytes: three single ones, then five 16-bit values with the low byte first.
base::Bytes WatchMessage(uint8_t streamID, uint8_t level, uint16_t originX, uint16_t originY, uint16_t tilesW,
                         uint16_t tilesH, uint16_t seq) {
  return base::ByteWriter()
      .U8(opWatch)
      .U8(streamID)
      .U8(level)
      .LE16(originX)
      .LE16(originY)
      .LE16(tilesW)
      .LE16(tilesH)
      .LE16(seq)
      .take();
}

base::Bytes UnwatchMessage(uint8_t streamID) { return {opUnwatch, streamID}; }

base::Bytes StreamSettingsMessage(uint8_t quality, uint8_t maxFPS, bool refineIdle) {
  return {opStreamSettings, quality, maxFPS, uint8_t(refineIdle ? 1 : 0)};
}

// Three bytes of header and five per tile. The count is written in 16 bits, so the caller must
// keep the list to 65535 tiles at most.
base::Bytes TileNackMessage(std::span<const TileAddr> tiles) {
  base::ByteWriter w;
  w.U8(opTileNack).LE16(static_cast<uint16_t>(tiles.size()));
  for (const TileAddr& t : tiles) w.U8(t.level).LE16(t.x).LE16(t.y);
  return w.take();
}

base::Bytes LatencyReportMessage(uint32_t rttUS, uint32_t throughputBps) {
  return base::ByteWriter().U8(opLatencyReport).LE32(rttUS).LE32(throughputBps).take();
}

base::Bytes ModeSwitchMessage(uint8_t mode) { return {opModeSwitch, mode}; }

}  // namespace kavrin::simdevice
