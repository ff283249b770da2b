/*
 * Tests ScreenReader by playing the server's part: small helpers build configuration, tile and
 * frame-end messages byte by byte, with the opcodes written out again rather than shared with the
 * reader. Each test feeds them in a chosen order, often with something lost or late, and then
 * checks the frames, the missing tiles and the painted pixels. The last test compares the device's
 * own messages with their expected bytes.
 */
#include "tests/simdevice/screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <turbojpeg.h>

namespace kavrin::simdevice {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tile size is fixed at 128, and the tests' tile counts and edge widths follow from it.
base::Bytes config(uint16_t w, uint16_t h, uint8_t levels, uint16_t grid) {
  return base::ByteWriter().U8(0x0F).LE16(w).LE16(h).LE16(128).U8(levels).LE16(grid).take();
}

// The fragments of one tile's data, `fragCap` bytes each.
std::vector<base::Bytes> fragments(uint8_t level, uint16_t seq, uint16_t frameTiles, uint16_t x, uint16_t y,
                                   uint8_t encoding, const base::Bytes& data, size_t fragCap) {
  // Rounds up, so 10 bytes at 4 per fragment make 3 fragments of 4, 4 and 2. Empty data still
  // makes one fragment. The count goes into a single byte, so fragCap must be large enough to keep
  // it within 255.
  const size_t count = std::max<size_t>(1, (data.size() + fragCap - 1) / fragCap);
  std::vector<base::Bytes> out;
  for (size_t i = 0; i < count; ++i) {
    const size_t lo = i * fragCap, hi = std::min(data.size(), lo + fragCap);
    out.push_back(base::ByteWriter()
                      .U8(0x10)
                      .U8(level)
                      .LE16(seq)
                      .LE16(frameTiles)
                      .LE16(x)
                      .LE16(y)
                      .U8(encoding)
                      .U8(uint8_t(i))
                      .U8(uint8_t(count))
                      .LE16(uint16_t(hi - lo))
                      .Raw(base::ByteView(data).subspan(lo, hi - lo))
                      .take());
  }
  return out;
}

// Lists only the tiles given, which lets a test leave some out or split one frame's list over
// several calls.
base::Bytes frameEnd(uint16_t seq, std::initializer_list<TileAddr> tiles) {
  base::ByteWriter w;
  w.U8(0x1C).LE16(seq).LE16(uint16_t(tiles.size()));
  for (const TileAddr& t : tiles) w.U8(t.level).LE16(t.x).LE16(t.y);
  return w.take();
}

// A tw x th tile of BGRA pixels whose colour depends on the position.
base::Bytes bgraTile(int tw, int th) {
  base::Bytes px(size_t(tw) * th * 4);
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      uint8_t* p = px.data() + (size_t(y) * tw + x) * 4;
      // The channels follow different formulas, so a swap of red and blue shows up. Values wrap at
      // 256: row 99 gives green 297 - 256 = 41.
      p[0] = uint8_t(x * 2);  // blue
      p[1] = uint8_t(y * 3);  // green
      p[2] = uint8_t(x + y);  // red
      p[3] = 0xFF;
    }
  }
  return px;
}

// The buffer starts at the worst-case size and is cut to what the compressor wrote, because the
// reader takes the block's length from the data itself.
base::Bytes lz4(const base::Bytes& raw) {
  base::Bytes out(LZ4_compressBound(int(raw.size())));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                     reinterpret_cast<char*>(out.data()), int(raw.size()), int(out.size()));
  out.resize(n);
  return out;
}

// Starting from a null buffer makes tjCompress2 allocate one, which has to go back through tjFree;
// the bytes are copied out before that.
base::Bytes jpeg(const base::Bytes& bgra, int tw, int th) {
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(h, bgra.data(), tw, tw * 4, th, TJPF_BGRA, &buf, &size, TJSAMP_420, 95, 0), 0);
  base::Bytes out(buf, buf + size);
  tjFree(buf);
  tjDestroy(h);
  return out;
}

// For messages that must be accepted as part of the screen stream. A failed ASSERT_TRUE leaves
// only this helper, and the calling test runs on.
void feedAll(ScreenReader& r, const std::vector<base::Bytes>& msgs) {
  for (const auto& m : msgs) {
    auto ok = r.Feed(m);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(*ok);
  }
}

// Follows one tile through the whole path and checks that the fragment index, not the order of
// arrival, decides where the data goes.
TEST(ScreenReader, FragmentsInAnyOrderMakeTheTile) {
  ScreenReader r;
  feedAll(r, {config(128, 100, 1, 7)});
  ASSERT_TRUE(r.Config());
  EXPECT_EQ(*r.Config(), (ScreenConfig{128, 100, 128, 1, 7}));
  const base::Bytes raw = bgraTile(128, 100);
  const base::Bytes block = lz4(raw);
  // A third plus one byte gives three fragments: a block of 1000 bytes would split into 334, 334
  // and 332.
  auto frags = fragments(0, 3, 1, 0, 0, kTileEncodingLZ4, block, block.size() / 3 + 1);
  ASSERT_GE(frags.size(), 3u);
  std::reverse(frags.begin(), frags.end());
  feedAll(r, frags);
  EXPECT_FALSE(r.Complete());  // not painted before its FRAME_END
  feedAll(r, {frameEnd(3, {{0, 0, 0}})});

  auto frames = r.TakeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].seq, 3);
  EXPECT_EQ(frames[0].announced, 1);
  EXPECT_THAT(frames[0].tiles, ElementsAre(ReceivedTile{{0, 0, 0}, kTileEncodingLZ4}));
  EXPECT_THAT(frames[0].missing, IsEmpty());
  EXPECT_TRUE(r.Complete());
  const RGBAImage& c = r.Canvas();
  ASSERT_EQ(c.width, 128);
  ASSERT_EQ(c.height, 100);
  for (int y = 0; y < 100; y += 33) {
    for (int x = 0; x < 128; x += 17) {
      const uint8_t* p = c.at(x, y);
      // The canvas is red first, so the red formula of bgraTile is expected at byte 0 and the blue
      // one at byte 2.
      EXPECT_EQ(p[0], uint8_t(x + y));
      EXPECT_EQ(p[1], uint8_t(y * 3));
      EXPECT_EQ(p[2], uint8_t(x * 2));
      EXPECT_EQ(p[3], 0xFF);
    }
  }
}

TEST(ScreenReader, AMissingFragmentLeavesTheTileToAsk) {
  ScreenReader r;
  feedAll(r, {config(128, 128, 1, 1)});
  const base::Bytes block = lz4(bgraTile(128, 128));
  auto frags = fragments(0, 0, 1, 0, 0, kTileEncodingLZ4, block, block.size() / 3 + 1);
  // Exactly three, so that the one taken out next is the middle one and both ends still arrive.
  ASSERT_EQ(frags.size(), 3u);
  const base::Bytes late = frags[1];
  frags.erase(frags.begin() + 1);
  feedAll(r, frags);
  feedAll(r, {frameEnd(0, {{0, 0, 0}})});
  auto frames = r.TakeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_THAT(frames[0].tiles, IsEmpty());
  EXPECT_THAT(frames[0].missing, ElementsAre(TileAddr{0, 0, 0}));
  EXPECT_THAT(r.TakeMissing(), ElementsAre(TileAddr{0, 0, 0}));
  // Taking the list empties it, so the same tile is not asked for twice.
  EXPECT_THAT(r.TakeMissing(), IsEmpty());
  EXPECT_FALSE(r.Complete());
  // The fragment arriving late does not revive the closed tile.
  feedAll(r, {late});
  // The late fragment opens a new entry with one of three slots filled, so nothing is decoded or
  // painted.
  EXPECT_TRUE(r.Encodings().empty());
  EXPECT_FALSE(r.Complete());
}

// Without a FRAME_END no frame is recorded and nothing is painted, however much of a tile has
// come.
TEST(ScreenReader, TilesWhoseFrameEndWasLostAreAskedAgain) {
  ScreenReader r;
  feedAll(r, {config(256, 128, 1, 2)});
  const base::Bytes block = lz4(bgraTile(128, 128));
  feedAll(r, fragments(0, 4, 2, 0, 0, kTileEncodingLZ4, block, 1198));
  // Only the first fragment of the second tile is sent, while the first tile came in full;
  // TakeUnclosed has to report both.
  feedAll(r, {fragments(0, 4, 2, 1, 0, kTileEncodingLZ4, block, 1198)[0]});
  EXPECT_THAT(r.TakeUnclosed(), ElementsAre(TileAddr{0, 0, 0}, TileAddr{0, 1, 0}));
  EXPECT_THAT(r.TakeUnclosed(), IsEmpty());
  EXPECT_THAT(r.TakeFrames(), IsEmpty());
  EXPECT_FALSE(r.Complete());
  EXPECT_THAT(r.Unpainted(), ElementsAre(TileAddr{0, 0, 0}, TileAddr{0, 1, 0}));
}

TEST(ScreenReader, JPEGEdgeTileAndAFrameListedInTwoMessages) {
  ScreenReader r;
  // 200 x 100: two tiles at level 0, the right one 72 pixels wide; level 1 is 100 x 50.
  feedAll(r, {config(200, 100, 2, 9)});
  EXPECT_EQ(r.LevelSize(1), (std::pair<int, int>{100, 50}));
  const base::Bytes left = bgraTile(128, 100), right = bgraTile(72, 100);
  // Both tiles announce a frame of 2, and that number keeps the frame open after the first list
  // message.
  feedAll(r, fragments(0, 5, 2, 0, 0, kTileEncodingLZ4, lz4(left), 1198));
  feedAll(r, fragments(0, 5, 2, 1, 0, kTileEncodingJPEG, jpeg(right, 72, 100), 1198));
  feedAll(r, {frameEnd(5, {{0, 1, 0}})});
  EXPECT_THAT(r.TakeFrames(), IsEmpty());  // half of its list is still to come
  feedAll(r, {frameEnd(5, {{0, 0, 0}})});
  auto frames = r.TakeFrames();
  ASSERT_EQ(frames.size(), 1u);
  // The order is that of the two lists, not that of arrival: the right tile was sent second but
  // listed first.
  EXPECT_THAT(frames[0].tiles, ElementsAre(ReceivedTile{{0, 1, 0}, kTileEncodingJPEG},
                                           ReceivedTile{{0, 0, 0}, kTileEncodingLZ4}));
  EXPECT_TRUE(r.Complete(0));
  EXPECT_FALSE(r.Complete(1));
  EXPECT_THAT(r.Unpainted(0), IsEmpty());
  // Level 1 is 100 x 50 and fits in a single tile, which was never sent.
  EXPECT_THAT(r.Unpainted(1), ElementsAre(TileAddr{1, 0, 0}));
  // The JPEG tile comes close to its pixels.
  const uint8_t* p = r.Canvas().at(128 + 40, 60);
  // The point is column 40, row 60 of the right tile, so red is 100, green 180 and blue 80. JPEG
  // is lossy, hence the margin of 6.
  EXPECT_NEAR(p[0], 40 + 60, 6);
  EXPECT_NEAR(p[1], 60 * 3 % 256, 6);
  EXPECT_NEAR(p[2], 80, 6);
}

// Each case gets a new reader, feeds what must be accepted first and then the one message that
// must fail.
TEST(ScreenReader, MalformedMessages) {
  struct Case {
    const char* name;
    std::vector<base::Bytes> before;
    base::Bytes msg;
  };
  // A tile of one repeated byte packs into far less than 1198 bytes, so this single fragment is a
  // whole tile and reaches the decoder.
  auto tile = fragments(0, 0, 1, 0, 0, kTileEncodingLZ4, lz4(base::Bytes(128 * 128 * 4, 0x40)), 1198)[0];
  auto shortData = tile;
  shortData.pop_back();
  auto badIndex = tile;
  // Byte 11 is the fragment index: opcode, level, four 16-bit fields and the encoding come before
  // it.
  badIndex[11] = 1;  // fragment 1 of 1
  // In the case of the changing count, 10 bytes are cut first by 4 into 3 fragments and then by 5
  // into 2. The frame-end case claims 2 tiles, 10 bytes, and carries 1.
  const std::vector<Case> cases = {
      {"config size", {}, base::Bytes{0x0F, 1, 2}},
      {"tile before config", {}, tile},
      {"tile header", {config(128, 128, 1, 1)}, base::Bytes{0x10, 0, 0, 0}},
      {"data length", {config(128, 128, 1, 1)}, shortData},
      {"fragment index", {config(128, 128, 1, 1)}, badIndex},
      {"tile outside the level",
       {config(100, 100, 1, 1)},
       fragments(0, 0, 1, 1, 0, kTileEncodingLZ4, lz4(bgraTile(4, 4)), 1198)[0]},
      {"LZ4 of the wrong size", {config(100, 100, 1, 1)}, tile},
      {"JPEG of the wrong size",
       {config(128, 128, 1, 1)},
       fragments(0, 0, 1, 0, 0, kTileEncodingJPEG, jpeg(bgraTile(64, 64), 64, 64), 60000)[0]},
      {"fragment count changes",
       {config(128, 128, 1, 1), fragments(0, 0, 1, 0, 0, 2, base::Bytes(10), 4)[0]},
       fragments(0, 0, 1, 0, 0, 2, base::Bytes(10), 5)[1]},
      {"unknown encoding", {config(128, 128, 1, 1)}, fragments(0, 0, 1, 0, 0, 3, base::Bytes{1}, 1198)[0]},
      {"frame end list", {config(128, 128, 1, 1)}, base::Bytes{0x1C, 0, 0, 2, 0, 0}},
  };
  for (const Case& c : cases) {
    ScreenReader r;
    feedAll(r, c.before);
    // This tests for an error in the result, not for a false value inside it; the foreign message
    // below shows the other outcome.
    EXPECT_FALSE(r.Feed(c.msg)) << c.name;
  }
  ScreenReader r;
  auto other = r.Feed(base::Bytes{0x0A, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

// Values with unequal bytes show the byte order: 0x0102 is sent as 02 01, and 200000, which is
// 0x30D40, as 40 0D 03 00.
TEST(ScreenReader, DeviceMessages) {
  EXPECT_THAT(WatchMessage(0, 1, 2, 3, 15, 9, 0x0102),
              ElementsAre(0x1D, 0, 1, 2, 0, 3, 0, 15, 0, 9, 0, 0x02, 0x01));
  const TileAddr tiles[] = {{1, 0x0203, 4}};
  EXPECT_THAT(TileNackMessage(tiles), ElementsAre(0x11, 1, 0, 1, 0x03, 0x02, 4, 0));
  EXPECT_THAT(TileNackMessage({}), ElementsAre(0x11, 0, 0));
  EXPECT_THAT(StreamSettingsMessage(90, 30, true), ElementsAre(0x1F, 90, 30, 1));
  EXPECT_THAT(LatencyReportMessage(200000, 0), ElementsAre(0x0B, 0x40, 0x0D, 0x03, 0, 0, 0, 0, 0));
  EXPECT_THAT(ModeSwitchMessage(3), ElementsAre(0x13, 3));
  EXPECT_THAT(UnwatchMessage(255), ElementsAre(0x1E, 255));
}

}  // namespace
}  // namespace kavrin::simdevice
