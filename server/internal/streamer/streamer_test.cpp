/*
 * Exercises the streamer from the outside: frames built from synthetic images are handed straight
 * to OnFrame, and the messages that reach a recording writer are parsed and decoded the way a
 * device would do it. There is no frame source, so a test decides when a frame arrives, and a fake
 * clock decides how much time has passed between frames. The usual order is start, watch a
 * rectangle, push a frame, then read the recorded messages, often clearing them first so that the
 * next frame is judged alone. The pacing tests work on the link estimate and the virtual wire
 * clock instead, reaching private fields through a peer struct and holding the streamer's mutex
 * when they overwrite one.
 */
#include "server/internal/streamer/streamer.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "base/log.h"
#include "server/internal/streamer/pyramid.h"

namespace kavrin::streamer {

// Reaches the pacing fields the way the dispatcher and frame source would see them.
struct streamerPeer {
  // The accessors below take no lock of their own. A test that overwrites a field holds this lock
  // in a narrow scope and lets it go before calling the streamer, whose methods lock the same
  // non-recursive mutex.
  static std::unique_lock<std::mutex> lock(Streamer& s) { return std::unique_lock(s.mu_); }
  static base::SteadyTime& wireBusyUntil(Streamer& s) { return s.wireBusyUntil_; }
  static double& rate(Streamer& s) { return s.rateEWMA_; }
  static bool& appLimited(Streamer& s) { return s.appLimited_; }
  static double rtt(Streamer& s) { return s.rttEWMA_; }
  static bool probing(Streamer& s) { return s.probing_; }
  // Locks for itself, because chargeWireLocked expects the mutex to be held. Calling it while
  // still holding the result of lock() would deadlock.
  static void charge(Streamer& s, int64_t n) {
    std::lock_guard l(s.mu_);
    s.chargeWireLocked(n);
  }
  static int screenW(Streamer& s) { return s.screenW_; }
  static uint16_t gridID(Streamer& s) { return s.gridID_; }
};

namespace {

using namespace std::chrono_literals;

// One message as the device would read it.
struct tileMsg {
  uint8_t level;
  uint16_t seq, count, x, y;
  uint8_t encoding, index, total;
  base::Bytes data;
};
// Little-endian: bytes 0x2C, 0x01 read as 300. There is no bounds check, so the caller must know
// that the message reaches at + 1.
uint16_t le16(const base::Bytes& m, size_t at) { return uint16_t(m[at] | (m[at + 1] << 8)); }
// Needs a message of at least 15 bytes, the length of the tile header; the payload starts right
// after it. Bytes 13 and 14 hold the payload length, which is not kept here: data simply runs to
// the end of the message, and the Fragments test compares the two.
tileMsg readTile(const base::Bytes& m) {
  return {m[1],       le16(m, 2), le16(m, 4),
          le16(m, 6), le16(m, 8), m[10],
          m[11],      m[12],      base::Bytes(m.begin() + 15, m.end())};
}
// Entries of five bytes (level, x, y) follow a five-byte head whose bytes 1 and 2 are the frame's
// sequence. A tail shorter than one entry is ignored, so 11 bytes give one tile.
std::vector<protocol::FrameTile> readFrameEnd(const base::Bytes& m) {
  std::vector<protocol::FrameTile> out;
  for (size_t i = 5; i + 5 <= m.size(); i += 5) out.push_back({m[i], le16(m, i + 1), le16(m, i + 3)});
  return out;
}

// Records what the streamer sends and can disturb it at a chosen point: fail one write, run a hook
// in the middle of a frame, or claim a backlog.
class fakeWriter : public Writer {
 public:
  explicit fakeWriter(int maxPayload = 0) : maxPayload_(maxPayload) {}
  base::Result<size_t> Write(base::ByteView m) override {
    // The call is counted before the hook and the failure test, so a failed write uses up its
    // index without being recorded. failAt therefore breaks a single write, and a retry of the
    // frame goes through with higher indices.
    const int n = calls++;
    if (onWrite) onWrite(n, m[0]);
    if (n == failAt) return base::Fail("link down");
    msgs.emplace_back(m.begin(), m.end());
    return m.size();
  }
  int MaxMessagePayload() const override { return maxPayload_; }
  bool Backlogged() const override { return backlogged; }
  // Keeps the order of sending, which the tests rely on to tell an earlier frame's messages from a
  // later one's.
  std::vector<base::Bytes> ofOpcode(uint8_t op) const {
    std::vector<base::Bytes> out;
    for (const auto& m : msgs)
      if (m[0] == op) out.push_back(m);
    return out;
  }

  std::vector<base::Bytes> msgs;
  int calls = 0;
  int failAt = -1;
  std::atomic<bool> backlogged{false};
  std::function<void(int index, uint8_t opcode)> onWrite;  // before each write

 private:
  int maxPayload_;
};

// Chosen for the encoding each one provokes in a full tile: flat and gradient pack into small LZ4
// blocks, while noise does not and falls to JPEG.
enum class fill { flat, noise, gradient };

// The seed works differently per fill: it starts the generator for noise, shifts the blue channel
// for a gradient and is the grey level, cut to 8 bits, for a flat image. Two gradients with seeds
// 1 and 7 differ in every pixel, so every tile counts as changed. The same arguments always give
// the same pixels, since std::mt19937 has a fixed sequence.
screen::Image makeImage(int w, int h, fill f, uint32_t seed = 1) {
  screen::Image img = screen::Image::Owned(w, h);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.Pix.data() + size_t(y) * img.Stride + size_t(x) * 4;
      if (f == fill::noise) {
        // One 32-bit draw supplies the three colour bytes; alpha stays 255 for all fills.
        const uint32_t r = rng();
        p[0] = uint8_t(r), p[1] = uint8_t(r >> 8), p[2] = uint8_t(r >> 16);
      } else if (f == fill::gradient) {
        // Rows repeat in bands of 16, so LZ4 packs a tile well.
        p[0] = uint8_t(x + seed), p[1] = uint8_t(y / 16), p[2] = uint8_t(x / 2 + y / 16);
      } else {
        p[0] = p[1] = p[2] = uint8_t(seed);
      }
      p[3] = 255;
    }
  return img;
}

// Keeps a frame together with the image it was built from, so the image lives as long as the frame
// does.
struct builtFrame {
  screen::Image img;
  Frame frame;
};
// The image is moved to its final place before the pyramid is built from it, and the heap
// allocation keeps that address fixed when the pointer is handed to the test.
std::unique_ptr<builtFrame> makeFrame(screen::Image img) {
  auto b = std::make_unique<builtFrame>();
  b->img = std::move(img);
  PyramidBuild pb = BuildPyramidHashed(b->img, maxPyramidLevels, maxPyramidLevels + 1, nullptr, nullptr, {});
  // The grids are read from the pyramid before the next line moves it away.
  b->frame.Grids = pb.pyramid.Grids();
  b->frame.Pyramid = std::move(pb.pyramid);
  b->frame.Hashes = std::move(pb.hashes);
  b->frame.W = b->img.Width;
  b->frame.H = b->img.Height;
  return b;
}

// The tile's pixels as the device rebuilds them from its fragments.
base::Bytes decodeTile(const std::vector<tileMsg>& frags, int tw, int th) {
  // Payloads are joined in the order given, not sorted by fragment index, so this relies on the
  // fragments having been recorded in sending order. The list must not be empty, as the first
  // fragment names the encoding for all of them.
  base::Bytes payload;
  for (const auto& f : frags) payload.insert(payload.end(), f.data.begin(), f.data.end());
  // Exactly the size of the tile's pixels, so an LZ4 block made for a wider or taller tile fails
  // to decode and a smaller one returns too low a count.
  base::Bytes out(size_t(tw) * th * 4);
  if (frags[0].encoding == protocol::EncodingLZ4) {
    const int n =
        LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data()),
                            reinterpret_cast<char*>(out.data()), int(payload.size()), int(out.size()));
    EXPECT_EQ(n, int(out.size()));
  } else {
    tjhandle d = tjInitDecompress();
    EXPECT_EQ(tjDecompress2(d, payload.data(), payload.size(), out.data(), tw, tw * 4, th, TJPF_BGRA, 0), 0);
    tjDestroy(d);
  }
  return out;
}

// Every tile of one frame, reassembled by (level, x, y).
std::map<std::tuple<int, int, int>, std::vector<tileMsg>> tilesOf(const fakeWriter& w) {
  // Keys sort by level, then x, then y. A tile sent in two frames would have its fragments run
  // together under one key, so messages of an earlier frame must be cleared before calling this.
  std::map<std::tuple<int, int, int>, std::vector<tileMsg>> out;
  for (const auto& m : w.ofOpcode(protocol::OpcodeScreenTile)) {
    tileMsg t = readTile(m);
    out[{t.level, t.x, t.y}].push_back(std::move(t));
  }
  return out;
}

// The largest difference of a colour byte over the tile; 0 means an exact copy. Alpha is left out.
// The image is walked by its stride, while the decoded tile is packed: in a tile 40 pixels wide,
// pixel (1, 2) starts at byte (2 * 40 + 1) * 4 = 324.
int maxDiff(const screen::Image& img, int px, int py, int tw, int th, const base::Bytes& got) {
  int worst = 0;
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x)
      for (int c = 0; c < 3; ++c) {
        const int a = img.Pix[size_t(py + y) * img.Stride + size_t(px + x) * 4 + c];
        const int b = got[(size_t(y) * tw + x) * 4 + c];
        worst = std::max(worst, std::abs(a - b));
      }
  return worst;
}

// A streamer without a source, so frames come from the test's own OnFrame calls. Refinement is
// off, which keeps unexpected tiles out of the recorded messages. The clock is held by reference
// and must outlive the result.
std::shared_ptr<Streamer> started(base::FakeClock& clock, std::shared_ptr<fakeWriter> w,
                                  uint8_t quality = 75) {
  auto s = Streamer::New(nullptr, clock);
  EXPECT_TRUE(s->Start(w, quality, 60, false));
  return s;
}

TEST(StreamerTest, FirstFrameAnnouncesTheGridAndSendsTilesThatRebuildTheScreen) {
  struct Case {
    const char* name;
    fill f;
    uint8_t encoding;
    int w, h;  // noise in a narrow edge tile would still fit as LZ4
  } cases[] = {{"gradient as LZ4", fill::gradient, protocol::EncodingLZ4, 300, 200},
               {"noise as JPEG", fill::noise, protocol::EncodingJPEG, 384, 256}};
  for (const Case& c : cases) {
    base::FakeClock clock;
    auto w = std::make_shared<fakeWriter>();
    auto s = started(clock, w, 100);
    // Three by two tiles cover both images: 300 x 200 needs ceil(300 / 128) = 3 columns and
    // ceil(200 / 128) = 2 rows, and 384 x 256 fills the same six tiles exactly.
    s->Watch(0, 0, 0, 0, 3, 2);
    auto b = makeFrame(makeImage(c.w, c.h, c.f));
    ASSERT_TRUE(s->OnFrame(b->frame)) << c.name;

    ASSERT_FALSE(w->msgs.empty());
    const base::Bytes& cfg = w->msgs[0];
    ASSERT_EQ(cfg[0], protocol::OpcodeScreenConfig) << c.name;
    EXPECT_EQ(le16(cfg, 1), c.w);
    EXPECT_EQ(le16(cfg, 3), c.h);
    EXPECT_EQ(le16(cfg, 5), 128);
    EXPECT_EQ(cfg[7], b->frame.Pyramid.NumLevels());
    // The stored announcement must match the one sent byte for byte, grid identifier included.
    EXPECT_EQ(s->CurrentScreenConfig(), cfg);
    EXPECT_EQ(w->msgs.back()[0], protocol::OpcodeFrameEnd);

    auto tiles = tilesOf(*w);
    ASSERT_EQ(tiles.size(), 6u) << c.name;
    const auto ends = w->ofOpcode(protocol::OpcodeFrameEnd);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(le16(ends[0], 1), 0);  // the first frame's sequence
    const auto listed = readFrameEnd(ends[0]);
    ASSERT_EQ(listed.size(), 6u);
    for (const auto& [key, frags] : tiles) {
      const auto [level, x, y] = key;
      EXPECT_NE(std::find(listed.begin(), listed.end(),
                          protocol::FrameTile{uint8_t(level), uint16_t(x), uint16_t(y)}),
                listed.end());
      EXPECT_EQ(frags[0].encoding, c.encoding) << c.name;
      // count is the number of tiles in the frame, repeated in each fragment; it is unrelated to
      // total, the number of fragments of this one tile.
      EXPECT_EQ(frags[0].count, 6);
      // Tiles at the right and bottom edges are cut to the screen. At 300 x 200 the tile (2, 1) is
      // min(128, 300 - 256) = 44 wide and min(128, 200 - 128) = 72 high.
      const int tw = std::min(128, c.w - x * 128), th = std::min(128, c.h - y * 128);
      const base::Bytes px = decodeTile(frags, tw, th);
      if (c.encoding == protocol::EncodingLZ4) {
        EXPECT_EQ(maxDiff(b->img, x * 128, y * 128, tw, th, px), 0);
      } else {
        // JPEG of noise at quality 100 with chroma halved: close, not exact.
        EXPECT_LT(maxDiff(b->img, x * 128, y * 128, tw, th, px), 256);
      }
    }

    // Nothing changed: nothing more is sent.
    const size_t before = w->msgs.size();
    ASSERT_TRUE(s->OnFrame(b->frame));
    EXPECT_EQ(w->msgs.size(), before) << c.name;
  }
}

// Calls the encoder directly and bounds the JPEG error at quality 95 to 16 steps out of 255. A
// swapped colour channel or a wrong row pitch would go far past that on this gradient.
TEST(StreamerTest, JPEGOfASmoothImageStaysClose) {
  auto sc = newScratchForTest();
  screen::Image img = makeImage(128, 128, fill::gradient);
  auto enc = encodeTileImage(*sc, img, 0, 0, 128, 128, 95, 1);  // an LZ4 cap of 1 forces JPEG
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->encoding, protocol::EncodingJPEG);
  // Wraps the payload as a single fragment so that decodeTile can be used without a streamer.
  tileMsg t{0, 0, 0, 0, 0, protocol::EncodingJPEG, 0, 1, enc->payload};
  EXPECT_LE(maxDiff(img, 0, 0, 128, 128, decodeTile({t}, 128, 128)), 16);
}

// The rule under test is "LZ4 if the block is smaller than the cap". A cap of 1 rejects any block,
// since a block has at least one byte, and a cap of 0 falls back to the default instead of
// rejecting everything. A noise tile holds 128 * 128 * 3 = 49152 random bytes, far more than could
// be packed below 16384.
TEST(StreamerTest, EncodingChoice) {
  auto sc = newScratchForTest();
  const screen::Image flat = makeImage(128, 128, fill::flat);
  const screen::Image noise = makeImage(128, 128, fill::noise);
  struct Case {
    const char* name;
    const screen::Image* img;
    int lz4Cap;
    uint8_t want;
  } cases[] = {
      {"small block is LZ4", &flat, lz4Threshold, protocol::EncodingLZ4},
      {"cap out of range counts as 16384", &flat, 0, protocol::EncodingLZ4},
      {"incompressible is JPEG", &noise, lz4Threshold, protocol::EncodingJPEG},
      {"block at the cap is JPEG", &flat, 1, protocol::EncodingJPEG},
  };
  for (const Case& c : cases) {
    auto enc = encodeTileImage(*sc, *c.img, 0, 0, 128, 128, 75, c.lz4Cap);
    ASSERT_TRUE(enc) << c.name;
    EXPECT_EQ(enc->encoding, c.want) << c.name;
  }
  // A right-edge tile 40 pixels wide is encoded 40 pixels wide.
  const screen::Image edge = makeImage(168, 128, fill::gradient);
  auto enc = encodeTileImage(*sc, edge, 128, 0, 40, 128, 75, lz4Threshold);
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->encoding, protocol::EncodingLZ4);
  // The tile decodes to 40 * 4 * 128 = 20480 bytes. The 16 spare bytes let a block that is
  // slightly too long show up as a larger count rather than as a decoding error.
  base::Bytes out(40 * 4 * 128 + 16);
  EXPECT_EQ(
      LZ4_decompress_safe(reinterpret_cast<const char*>(enc->payload.data()),
                          reinterpret_cast<char*>(out.data()), int(enc->payload.size()), int(out.size())),
      40 * 4 * 128);
}

// The LZ4 tiles of a frame are, byte for byte, the blocks liblz4 makes of
// each tile's rows packed one after the other, edge tiles too; the tiles sent
// as JPEG are those whose block would not fit. The frame mixes smooth tiles
// with tiles more and more sprinkled with noise, up to past the cap.
TEST(StreamerTest, LZ4TilesAreLiblz4sBlocksOfTheirRows) {
  // At 700 x 420 level 0 has 6 x 4 tiles, and both edges are cut: the last column is 700 - 640 =
  // 60 pixels wide, the last row 420 - 384 = 36 pixels high.
  screen::Image img = makeImage(700, 420, fill::gradient);
  std::mt19937 rng(7);
  for (int y = 0; y < img.Height; ++y)
    for (int x = 0; x < img.Width; ++x) {
      // One noisy pixel in 2^(6 - column) or so: none in the first column.
      const int col = x / 128;
      // Column 1 has 1 << 5, so about one pixel in 32 is changed; column 5 has 1 << 1, so about
      // one in two. Just the green byte is replaced. The spread puts some tiles well under the LZ4
      // cap and others above it.
      if (col == 0 || rng() % (1u << (6 - col)) != 0) continue;
      img.Pix[size_t(y) * img.Stride + size_t(x) * 4 + 1] = uint8_t(rng());
    }
  auto b = makeFrame(std::move(img));
  base::FakeClock clock;
  auto w = std::make_shared<fakeWriter>();
  auto s = started(clock, w, 80);
  s->Watch(0, 0, 0, 0, 6, 4);
  ASSERT_TRUE(s->OnFrame(b->frame));
  // LZ4 works in a caller-supplied state of LZ4_sizeofState() bytes. The output buffer is as large
  // as the cap, so a block that outgrows it makes the compressor return 0.
  std::vector<char> state(static_cast<size_t>(LZ4_sizeofState())), packed, want(lz4Threshold);
  int lz4 = 0, jpeg = 0, edges = 0;
  for (const auto& [key, frags] : tilesOf(*w)) {
    const auto [level, x, y] = key;
    SCOPED_TRACE(::testing::Message() << "level " << level << " tile " << x << "," << y);
    const screen::Image* li = b->frame.Pyramid.Level(level);
    ASSERT_NE(li, nullptr);
    const int tw = std::min(128, li->Width - x * 128), th = std::min(128, li->Height - y * 128);
    packed.resize(size_t(tw) * th * 4);
    // The image's rows lie Stride bytes apart, and LZ4 output depends on the exact input bytes, so
    // the rows are first packed without gaps. x * 512 is the tile's left edge in bytes: 128 pixels
    // of 4 bytes.
    for (int r = 0; r < th; ++r)
      std::memcpy(packed.data() + size_t(r) * tw * 4,
                  li->Pix.data() + size_t(y * 128 + r) * li->Stride + size_t(x) * 512, size_t(tw) * 4);
    // Acceleration 1 is LZ4's default. Another value may find other matches and give a valid but
    // different block, which would break the byte comparison below.
    const int n = LZ4_compress_fast_extState(state.data(), packed.data(), want.data(), int(packed.size()),
                                             lz4Threshold, 1);
    base::Bytes payload;
    for (const auto& f : frags) payload.insert(payload.end(), f.data.begin(), f.data.end());
    if (frags[0].encoding == protocol::EncodingJPEG) {
      ++jpeg;
      // Two ways to miss the cap: 0 when the block did not fit into 16384 bytes, and exactly 16384
      // when it filled the buffer, as a block must be smaller than the cap.
      EXPECT_TRUE(n == 0 || n >= lz4Threshold) << n;
      continue;
    }
    ++lz4;
    if (tw < 128 || th < 128) ++edges;  // rows of 240 bytes, or fewer rows
    ASSERT_EQ(int(payload.size()), n);
    EXPECT_EQ(std::memcmp(payload.data(), want.data(), size_t(n)), 0);
  }
  // These counts prove that the loop met both encodings and tiles cut at an edge; otherwise its
  // checks could pass without having tested them.
  EXPECT_GT(jpeg, 0);
  EXPECT_GT(lz4, 10);
  EXPECT_GT(edges, 0);
}

// Each fragment adds a 15-byte header to the total. 20000 bytes in pieces of 1198 need 17
// fragments: 16 full ones carry 19168, the last 832, and the total is 20000 + 17 * 15 = 20255. An
// empty payload still gives one fragment, so the device hears of the tile.
TEST(StreamerTest, Fragments) {
  struct Case {
    const char* name;
    size_t payload;
    int fragCap;
    size_t wantFrags;
    size_t wantLast;
  } cases[] = {
      {"empty payload", 0, 1198, 1, 0},
      {"exactly one fragment", 1198, 1198, 1, 1198},
      {"one byte more", 1199, 1198, 2, 1},
      {"20000 bytes over DTLS", 20000, 1198, 17, 832},
      {"20000 bytes over USB", 20000, 32753, 1, 20000},
  };
  for (const Case& c : cases) {
    base::Bytes payload(c.payload);
    // The pattern repeats after 256 bytes, and 1198 is not a multiple of 256, so neighbouring full
    // fragments start with different bytes and a swap would be noticed in the joined payload.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    auto [frags, total] = fragmentTile(9, 1, 2, 3, protocol::EncodingJPEG, payload, c.fragCap);
    ASSERT_EQ(frags.size(), c.wantFrags) << c.name;
    EXPECT_EQ(total, int64_t(c.payload + 15 * c.wantFrags)) << c.name;
    base::Bytes joined;
    for (size_t i = 0; i < frags.size(); ++i) {
      const tileMsg t = readTile(frags[i]);
      EXPECT_EQ(t.index, i);
      EXPECT_EQ(t.total, frags.size());
      EXPECT_EQ(le16(frags[i], 13), t.data.size());
      joined.insert(joined.end(), t.data.begin(), t.data.end());
    }
    EXPECT_EQ(joined, payload) << c.name;
    EXPECT_EQ(readTile(frags.back()).data.size(), c.wantLast) << c.name;
  }

  // The cap is the message size less the 15 header bytes, held within limits: 32768 gives 32753,
  // 100 is raised to 1198, and 1 << 20 is cut to 65535. A writer that reports 0 gets 1198.
  struct CapCase {
    int maxPayload;
    int want;
  } caps[] = {{0, 1198}, {32768, 32753}, {100, 1198}, {1 << 20, 65535}};
  for (const CapCase& c : caps) {
    fakeWriter w(c.maxPayload);
    EXPECT_EQ(tileFragmentCap(&w), c.want) << c.maxPayload;
  }
}

TEST(StreamerTest, FragmentSizesFollowTheWriter) {
  for (int maxPayload : {0, 32768}) {
    base::FakeClock clock;
    auto w = std::make_shared<fakeWriter>(maxPayload);
    auto s = started(clock, w);
    s->Watch(0, 0, 0, 0, 1, 1);
    auto b = makeFrame(makeImage(128, 128, fill::noise));
    ASSERT_TRUE(s->OnFrame(b->frame));
    const auto tiles = w->ofOpcode(protocol::OpcodeScreenTile);
    // A full fragment without a reported message size is 1198 + 15 = 1213 bytes. Over the larger
    // link the whole JPEG of the tile fits one message.
    const size_t limit = maxPayload == 0 ? 1213 : 32768;
    for (const auto& m : tiles) EXPECT_LE(m.size(), limit);
    if (maxPayload == 0)
      EXPECT_GT(tiles.size(), 1u);
    else
      EXPECT_EQ(tiles.size(), 1u);
  }
}

TEST(StreamerTest, PlanOrderAndInkPrefix) {
  auto tile = [](int l, int x, int y) { return PlannedTile{uint8_t(l), uint16_t(x), uint16_t(y), 1}; };
  std::vector<PlannedTile> plan = {tile(0, 0, 0), tile(0, 5, 5), tile(0, 4, 4), tile(1, 2, 2), tile(0, 9, 9)};
  std::vector<PlannedTile> same = plan;
  sortPlan(same, -1, 0);
  EXPECT_EQ(same, plan);
  EXPECT_EQ(inkFramePrefix(plan, -1, 0), 0);

  // Distance adds both axes, measured in tiles of the tile's own level. With the pen in tile (4,
  // 4), tile (2, 2) of level 1 contains it and has distance 0, as has (4, 4) itself; (5, 5) is 1 +
  // 1 = 2 away, (0, 0) 8 and (9, 9) 10. A diagonal neighbour is thus outside the radius of 1, and
  // the prefix is two tiles.
  sortPlan(plan, 4, 4);
  const std::vector<PlannedTile> want = {tile(0, 4, 4), tile(1, 2, 2), tile(0, 5, 5), tile(0, 0, 0),
                                         tile(0, 9, 9)};
  EXPECT_EQ(plan, want);
  EXPECT_EQ(inkFramePrefix(plan, 4, 4), 2);

  // All near the pen: one frame suffices.
  EXPECT_EQ(inkFramePrefix(std::span(plan).first(2), 4, 4), 0);
  // Ten tiles at distance <= 1 and one behind: exactly eight.
  std::vector<PlannedTile> many;
  // Shifting 4 right by the level gives 4, 2 and 1 for levels 0, 1 and 2: the pen's own tile on
  // each level, at distance 0.
  for (int i = 0; i < 10; ++i) many.push_back(tile(i % 3, 4 >> (i % 3), 4 >> (i % 3)));
  many.push_back(tile(0, 20, 20));
  EXPECT_EQ(inkFramePrefix(many, 4, 4), 8);

  // With budget 0 the rest goes out unlimited. A deferred ink tile stops the rest although 990
  // bytes remain, because the link is already full. Spending exactly 1000 of 1000 must stop too:
  // the remaining 0 would otherwise read as unlimited. 1000 less 400 leaves 600 for the rest.
  struct BudgetCase {
    int64_t budget, ink;
    int deferred;
    int64_t left;
    bool more;
  } budgets[] = {
      {0, 5000, 0, 0, true}, {1000, 10, 1, 0, false}, {1000, 1000, 0, 0, false}, {1000, 400, 0, 600, true}};
  for (const auto& c : budgets) {
    EXPECT_EQ(backgroundBudget(c.budget, c.ink, c.deferred), std::make_pair(c.left, c.more));
  }
}

TEST(StreamerTest, TilesNearAFreshPenGoFirstAsTheirOwnFrame) {
  base::FakeClock clock;
  auto w = std::make_shared<fakeWriter>();
  auto s = started(clock, w);
  s->Watch(0, 0, 0, 0, 8, 8);
  auto b = makeFrame(makeImage(1024, 1024, fill::gradient));
  s->PenAt(0, 0);  // before the first frame: nothing known
  EXPECT_EQ(s->PenPoints(), 0);
  ASSERT_TRUE(s->OnFrame(b->frame));
  w->msgs.clear();

  auto changed = makeFrame(makeImage(1024, 1024, fill::gradient, 7));
  s->PenAt(65535 / 2, 65535 / 2);  // pixel 511: tile 3, 3
  EXPECT_EQ(s->PenPoints(), 1);
  // The window is inclusive: a position exactly inkFrameWindow old still splits the frame.
  clock.Advance(100ms);  // still fresh
  ASSERT_TRUE(s->OnFrame(changed->frame));

  const auto ends = w->ofOpcode(protocol::OpcodeFrameEnd);
  ASSERT_EQ(ends.size(), 2u);
  const auto ink = readFrameEnd(ends[0]);
  ASSERT_EQ(ink.size(), 5u);  // the pen's tile and its four neighbours
  EXPECT_EQ(ink[0], (protocol::FrameTile{0, 3, 3}));
  // The ink frame and the rest are separate frames, each with its own sequence: 0 went to the
  // first full frame, so these are 1 and 2.
  EXPECT_EQ(le16(ends[0], 1), 1);
  EXPECT_EQ(le16(ends[1], 1), 2);
  EXPECT_EQ(readFrameEnd(ends[1]).size(), 64u - 5);
  // The ink frame's fragments come before anything else and count its own tiles.
  const tileMsg first = readTile(w->msgs[0]);
  EXPECT_EQ(first.count, 5);
  EXPECT_EQ(first.x, 3);

  // A stale pen position orders the frame but does not split it.
  w->msgs.clear();
  // The pen position is now 201 ms old, past the 100 ms window.
  clock.Advance(101ms);
  auto again = makeFrame(makeImage(1024, 1024, fill::gradient, 9));
  ASSERT_TRUE(s->OnFrame(again->frame));
  EXPECT_EQ(w->ofOpcode(protocol::OpcodeFrameEnd).size(), 1u);
  EXPECT_EQ(readTile(w->msgs[0]).x, 3);
}

// 16 x 15 gives 240 tiles, one more than fits the first FRAME_END: 5 + 239 * 5 = 1200 bytes. The
// remainder follows in a second message with the same sequence, and the tiles carry the count of
// the whole frame, 240, so the device can tell that both lists belong together.
TEST(StreamerTest, ManyTilesSplitFrameEnd) {
  base::FakeClock clock;
  auto w = std::make_shared<fakeWriter>();
  auto s = started(clock, w);
  s->Watch(0, 0, 0, 0, 16, 15);
  auto b = makeFrame(makeImage(16 * 128, 15 * 128, fill::flat));
  ASSERT_TRUE(s->OnFrame(b->frame));
  const auto ends = w->ofOpcode(protocol::OpcodeFrameEnd);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(readFrameEnd(ends[0]).size(), 239u);
  EXPECT_EQ(readFrameEnd(ends[1]).size(), 1u);
  EXPECT_EQ(le16(ends[0], 1), le16(ends[1], 1));
  for (const auto& m : w->ofOpcode(protocol::OpcodeScreenTile)) EXPECT_EQ(readTile(m).count, 240);
}

// A frame counts as sent only when all its writes succeed. After the failure neither the tiles nor
// the sequence are committed, so the retry sends both tiles again as frame 0, including whatever
// had already gone out. SCREEN_CONFIG had been written at index 0 before the failure and is not
// repeated.
TEST(StreamerTest, FailedWriteResendsTheFrameUnderTheSameSequence) {
  base::FakeClock clock;
  auto w = std::make_shared<fakeWriter>();
  auto s = started(clock, w);
  s->Watch(0, 0, 0, 0, 2, 1);
  auto b = makeFrame(makeImage(256, 128, fill::gradient));
  w->failAt = 2;  // config, first tile, then the second tile fails
  EXPECT_FALSE(s->OnFrame(b->frame));
  w->msgs.clear();
  ASSERT_TRUE(s->OnFrame(b->frame));
  const auto ends = w->ofOpcode(protocol::OpcodeFrameEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(le16(ends[0], 1), 0);
  EXPECT_EQ(readFrameEnd(ends[0]).size(), 2u);
  EXPECT_TRUE(w->ofOpcode(protocol::OpcodeScreenConfig).empty());
}

// The announcement stays pending until its write succeeds. No tile may go out before it, as the
// device would have no grid to place the tile in.
TEST(StreamerTest, FailedConfigIsAnnouncedAgain) {
  base::FakeClock clock;
  auto w = std::make_shared<fakeWriter>();
  auto s = started(clock, w);
  s->Watch(0, 0, 0, 0, 1, 1);
  auto b = makeFrame(makeImage(128, 128, fill::flat));
  w->failAt = 0;
  EXPECT_FALSE(s->OnFrame(b->frame));
  EXPECT_TRUE(w->msgs.empty());
  ASSERT_TRUE(s->OnFrame(b->frame));
  ASSERT_FALSE(w->msgs.empty());
  EXPECT_EQ(w->msgs[0][0], protocol::OpcodeScreenConfig);
  EXPECT_EQ(w->ofOpcode(protocol::OpcodeFrameEnd).size(), 1u);
}

// Whether the grid changes depends on the tile count, not the pixels: widths 1920 and 1900 both
// need 15 columns of 128, while 1940 needs 16. Bytes 8 and 9 of SCREEN_CONFIG carry the grid
// identifier.
TEST(StreamerTest, ScreenSizeChanges) {
  base::FakeClock clock;
  auto w = std::make_shared<fakeWriter>();
  auto s = started(clock, w);
  s->Watch(0, 0, 0, 0, 16, 9);
  auto big = makeFrame(makeImage(1920, 1080, fill::flat));
  ASSERT_TRUE(s->OnFrame(big->frame));
  const uint16_t first = streamerPeer::gridID(*s);

  // Same grid, new size: announced under the same grid ID.
  w->msgs.clear();
  auto narrower = makeFrame(makeImage(1900, 1080, fill::flat));
  ASSERT_TRUE(s->OnFrame(narrower->frame));
  auto cfg = w->ofOpcode(protocol::OpcodeScreenConfig);
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(le16(cfg[0], 1), 1900);
  EXPECT_EQ(le16(cfg[0], 8), first);
  EXPECT_EQ(streamerPeer::gridID(*s), first);

  // One more column: a new grid.
  w->msgs.clear();
  auto wider = makeFrame(makeImage(1940, 1080, fill::flat));
  ASSERT_TRUE(s->OnFrame(wider->frame));
  cfg = w->ofOpcode(protocol::OpcodeScreenConfig);
  ASSERT_EQ(cfg.size(), 1u);
  // Identifiers start at a random point and have 16 bits, so 65535 is followed by 0; the cast
  // gives the expectation the same wrap.
  EXPECT_EQ(le16(cfg[0], 8), uint16_t(first + 1));
  // A new grid starts its frame sequence at 0 again.
  EXPECT_EQ(le16(w->ofOpcode(protocol::OpcodeFrameEnd)[0], 1), 0);
}

// A device builds its picture afresh for a newly announced screen size, so a
// size that keeps the grid (1366 x 768 to 1360 x 768: 11 x 6 tiles at level 0
// either way) brings every watched tile again after the announcement, not
// only the ones whose content changed.
TEST(StreamerTest, ASizeThatKeepsTheGridSendsTheWholePictureAgain) {
  base::FakeClock clock;
  auto w = std::make_shared<fakeWriter>();
  auto s = started(clock, w);
  s->Watch(0, 0, 0, 0, 11, 6);
  auto before = makeFrame(makeImage(1366, 768, fill::gradient));
  ASSERT_TRUE(s->OnFrame(before->frame));
  ASSERT_EQ(readFrameEnd(w->ofOpcode(protocol::OpcodeFrameEnd).at(0)).size(), 66u);
  const uint16_t grid = streamerPeer::gridID(*s);

  w->msgs.clear();
  auto after = makeFrame(makeImage(1360, 768, fill::gradient));
  // The premise of the test: were the grids different on some level, the new grid alone would
  // explain the full resend.
  ASSERT_EQ(after->frame.Grids, before->frame.Grids);
  ASSERT_TRUE(s->OnFrame(after->frame));
  ASSERT_FALSE(w->msgs.empty());
  ASSERT_EQ(w->msgs[0][0], protocol::OpcodeScreenConfig);
  EXPECT_EQ(le16(w->msgs[0], 1), 1360);
  EXPECT_EQ(le16(w->msgs[0], 8), grid);
  size_t listed = 0;
  // Summed over all FRAME_END messages, so the check holds however the 11 * 6 = 66 tiles are
  // split.
  for (const auto& end : w->ofOpcode(protocol::OpcodeFrameEnd)) listed += readFrameEnd(end).size();
  EXPECT_EQ(listed, 66u) << "every tile of the watched level comes again";

  // The same size again: nothing is announced or sent.
  w->msgs.clear();
  ASSERT_TRUE(s->OnFrame(after->frame));
  EXPECT_TRUE(w->ofOpcode(protocol::OpcodeScreenConfig).empty());
  EXPECT_TRUE(w->ofOpcode(protocol::OpcodeFrameEnd).empty());
}

// The device comes back on a new connection while a frame is being written
// to the old one: whatever of the frame the old connection carried, the
// device may not have, so the frame is dropped and its tiles go again, under
// the same sequence, on the new connection.
TEST(StreamerTest, RebindDuringAWriteDiscardsTheFrame) {
  struct Case {
    const char* name;
    std::function<bool(int index, uint8_t opcode)> at;
    bool announceAgain;  // the grid's SCREEN_CONFIG went to the old connection only
  } cases[] = {
      {"while the grid is announced", [](int, uint8_t op) { return op == protocol::OpcodeScreenConfig; },
       true},
      {"during a tile", [](int n, uint8_t) { return n == 1; }, false},
      {"while the frame ends", [](int, uint8_t op) { return op == protocol::OpcodeFrameEnd; }, false},
  };
  for (const Case& c : cases) {
    base::FakeClock clock;
    auto w = std::make_shared<fakeWriter>();
    auto s = started(clock, w);
    s->Watch(0, 0, 0, 0, 2, 1);
    auto b = makeFrame(makeImage(256, 128, fill::gradient));
    auto next = std::make_shared<fakeWriter>();
    bool rebound = false;
    // Runs inside the old writer's Write, before the message is recorded. This works because the
    // streamer does not hold its lock while writing; otherwise Rebind would deadlock here. The
    // flag keeps the swap to one time, though the condition may match again.
    w->onWrite = [&](int n, uint8_t op) {
      if (!rebound && c.at(n, op)) {
        rebound = true;
        s->Rebind(next);
      }
    };
    // Being rebound is no error for the caller: the frame is dropped quietly, and the new
    // connection gets nothing until the next OnFrame.
    ASSERT_TRUE(s->OnFrame(b->frame)) << c.name;
    EXPECT_TRUE(next->msgs.empty()) << c.name;

    ASSERT_TRUE(s->OnFrame(b->frame)) << c.name;
    ASSERT_FALSE(next->msgs.empty()) << c.name;
    // Once the announcement was complete, a rebind alone does not repeat it, since the device may
    // still hold its grid. Interrupted, it remains pending and goes first on the new connection.
    EXPECT_EQ(next->msgs[0][0] == protocol::OpcodeScreenConfig, c.announceAgain) << c.name;
    if (c.announceAgain) {
      EXPECT_EQ(next->msgs[0], w->msgs[0]) << c.name;  // the same grid, announced anew
    }
    const auto ends = next->ofOpcode(protocol::OpcodeFrameEnd);
    ASSERT_EQ(ends.size(), 1u) << c.name;
    EXPECT_EQ(readFrameEnd(ends[0]).size(), 2u) << c.name;
    EXPECT_EQ(le16(ends[0], 1), 0) << c.name;
  }
}

TEST(StreamerTest, InvalidationResends) {
  base::FakeClock clock;
  auto w = std::make_shared<fakeWriter>();
  auto s = started(clock, w);
  s->Watch(0, 0, 0, 0, 2, 1);
  auto b = makeFrame(makeImage(256, 128, fill::gradient));
  ASSERT_TRUE(s->OnFrame(b->frame));
  w->msgs.clear();
  const protocol::FrameTile lost[] = {{0, 1, 0}};
  // Invalidating sends nothing by itself. It forgets that the device has the tile, and the next
  // OnFrame plans it again even though the picture is unchanged.
  s->InvalidateTiles(lost);
  ASSERT_TRUE(s->OnFrame(b->frame));
  auto ends = w->ofOpcode(protocol::OpcodeFrameEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(readFrameEnd(ends[0]), std::vector<protocol::FrameTile>{lost[0]});

  w->msgs.clear();
  EXPECT_TRUE(s->InvalidateAllThrottled());
  // Refused because the fake clock has not moved since the call before.
  EXPECT_FALSE(s->InvalidateAllThrottled());
  ASSERT_TRUE(s->OnFrame(b->frame));
  EXPECT_EQ(readFrameEnd(w->ofOpcode(protocol::OpcodeFrameEnd)[0]).size(), 2u);
}

TEST(StreamerTest, ADeviceBackWithoutItsTilesGetsTheGridAgain) {
  base::FakeClock clock;
  auto w = std::make_shared<fakeWriter>();
  auto s = started(clock, w);
  s->Watch(0, 0, 0, 0, 2, 1);
  auto b = makeFrame(makeImage(256, 128, fill::gradient));
  ASSERT_TRUE(s->OnFrame(b->frame));
  const auto cfg = w->ofOpcode(protocol::OpcodeScreenConfig);
  ASSERT_EQ(cfg.size(), 1u);

  // A new connection whose device kept nothing: the grid, then every tile.
  auto next = std::make_shared<fakeWriter>();
  s->Rebind(next);
  // Rebind by itself would keep the tiles and the grid; together with InvalidateAll it means the
  // device starts from nothing, so the announcement is repeated ahead of the tiles.
  s->InvalidateAll();
  ASSERT_TRUE(s->OnFrame(b->frame));
  ASSERT_FALSE(next->msgs.empty());
  EXPECT_EQ(next->msgs[0], cfg[0]);
  ASSERT_EQ(next->ofOpcode(protocol::OpcodeFrameEnd).size(), 1u);
  EXPECT_EQ(readFrameEnd(next->ofOpcode(protocol::OpcodeFrameEnd)[0]).size(), 2u);

  // Announced once; a full refresh asked for on the same connection keeps the grid.
  next->msgs.clear();
  ASSERT_TRUE(s->OnFrame(b->frame));
  EXPECT_TRUE(next->msgs.empty());
  // Accepted although the clock has stood still since InvalidateAll above: the unthrottled call
  // does not start the throttle.
  EXPECT_TRUE(s->InvalidateAllThrottled());
  ASSERT_TRUE(s->OnFrame(b->frame));
  EXPECT_TRUE(next->ofOpcode(protocol::OpcodeScreenConfig).empty());
  EXPECT_EQ(next->ofOpcode(protocol::OpcodeFrameEnd).size(), 1u);
}

TEST(StreamerTest, PoorLinkDefersTilesPastTheBudget) {
  base::FakeClock clock;
  auto w = std::make_shared<fakeWriter>();
  auto s = started(clock, w, 100);
  // The first report is taken as the average directly. 400000 us is above rttPoorUS, so the frame
  // gets a budget of 65536 bytes and a quality cap of 40 in place of the 100 asked for.
  s->ObserveRTT(400000);
  s->Watch(0, 0, 0, 0, 8, 2);
  auto b = makeFrame(makeImage(1024, 256, fill::noise));
  base::log::Capture logs;
  ASSERT_TRUE(s->OnFrame(b->frame));
  const auto tiles = tilesOf(*w);
  EXPECT_GE(tiles.size(), 1u);
  EXPECT_LT(tiles.size(), 16u);
  int64_t bytes = 0;
  for (const auto& m : w->ofOpcode(protocol::OpcodeScreenTile)) bytes += int64_t(m.size());
  // A single tile may exceed the budget by itself, so that a frame always makes progress; beyond
  // that the bytes stay within it.
  EXPECT_TRUE(tiles.size() == 1 || bytes <= frameBudgetPoor);
  // Tiles were held back, so it is the link and not a lack of content that limits the rate, and
  // throughput reports may be taken at face value.
  EXPECT_FALSE(streamerPeer::appLimited(*s));
  // Quality capped at 40 on a poor link, so a noise tile is a small JPEG.
  EXPECT_EQ(tiles.begin()->second[0].encoding, protocol::EncodingJPEG);
}

TEST(StreamerTest, IdleRefinementResendsALossyTileLosslessly) {
  base::FakeClock clock;
  auto w = std::make_shared<fakeWriter>();
  auto s = Streamer::New(nullptr, clock);
  // Started by hand because started() turns refinement off.
  ASSERT_TRUE(s->Start(w, 75, 60, true));
  s->Watch(0, 0, 0, 0, 1, 1);
  // Noise rows each shown twice: too big for an LZ4 tile, small enough for a lossless one.
  screen::Image img = makeImage(128, 128, fill::noise);
  // Copying each even row onto the next leaves 64 distinct rows of 512 bytes, about 32 KB once
  // packed: above the LZ4 cap of 16384, yet below the largest tile payload of 65535.
  for (int y = 1; y < 128; y += 2)
    std::memcpy(img.Pix.data() + size_t(y) * img.Stride, img.Pix.data() + size_t(y - 1) * img.Stride, 512);
  auto b = makeFrame(img);
  ASSERT_TRUE(s->OnFrame(b->frame));
  ASSERT_EQ(tilesOf(*w).begin()->second[0].encoding, protocol::EncodingJPEG);

  w->msgs.clear();
  clock.Advance(299ms);
  ASSERT_TRUE(s->OnFrame(b->frame));  // too soon after the frame
  EXPECT_TRUE(w->msgs.empty());
  // Completes 300 ms since the last frame that sent something. The empty OnFrame at 299 ms did not
  // restart the wait.
  clock.Advance(1ms);
  ASSERT_TRUE(s->OnFrame(b->frame));
  const auto tiles = tilesOf(*w);
  ASSERT_EQ(tiles.size(), 1u);
  const auto& frags = tiles.begin()->second;
  EXPECT_EQ(frags[0].encoding, protocol::EncodingLZ4);
  // The refinement is a frame with a sequence of its own, following the lossy frame 0.
  EXPECT_EQ(frags[0].seq, 1);
  EXPECT_EQ(maxDiff(img, 0, 0, 128, 128, decodeTile(frags, 128, 128)), 0);

  // Held losslessly now: nothing more to refine.
  w->msgs.clear();
  clock.Advance(10s);
  ASSERT_TRUE(s->OnFrame(b->frame));
  EXPECT_TRUE(w->msgs.empty());
}

// The frame rate is held within 10 to 60, so 0 becomes 10 and 200 becomes 60. The watch depth is
// the deepest watched level plus one: level 2 gives 3, and no rectangle at all gives 0, when no
// frame is wanted either. A second Stop must do nothing.
TEST(StreamerTest, ControlAndStop) {
  base::FakeClock clock;
  auto s = Streamer::New(nullptr, clock);
  EXPECT_FALSE(s->WantsFrame());
  EXPECT_FALSE(s->CurrentScreenConfig());
  ASSERT_TRUE(s->Start(std::make_shared<fakeWriter>(), 75, 0, false));
  EXPECT_EQ(s->MaxFPS(), 10);
  s->UpdateSettings(75, 200, false);
  EXPECT_EQ(s->MaxFPS(), 60);
  s->Watch(1, 2, 0, 0, 1, 1);
  s->Watch(2, 0, 0, 0, 1, 1);
  EXPECT_TRUE(s->WantsFrame());
  EXPECT_EQ(s->WatchDepth(), 3);
  s->Unwatch(1);
  EXPECT_EQ(s->WatchCount(), 1);
  s->Unwatch(protocol::UnwatchAllStreams);
  EXPECT_EQ(s->WatchCount(), 0);
  EXPECT_FALSE(s->WantsFrame());
  EXPECT_EQ(s->WatchDepth(), 0);
  s->Stop();
  s->Stop();
}

// ---- pacing ----

TEST(StreamerPacingTest, LinkGrades) {
  struct Case {
    double rtt;
    int64_t budget;
    int qualityCap, lz4Cap;
  } cases[] = {{0, 0, 0, 16384},
               {120000, 0, 0, 16384},
               {120001, 196608, 60, 11264},
               {300000, 196608, 60, 11264},
               {300001, 65536, 40, 11264}};
  for (const Case& c : cases) {
    const adaptiveLimits l = limitsForRTT(c.rtt);
    EXPECT_EQ(l.budget, c.budget) << c.rtt;
    EXPECT_EQ(l.qualityCap, c.qualityCap) << c.rtt;
    EXPECT_EQ(l.lz4Cap, c.lz4Cap) << c.rtt;
  }
  base::FakeClock clock;
  auto s = Streamer::New(nullptr, clock);
  s->ObserveRTT(100000);
  s->ObserveRTT(200000);
  // The average keeps 0.7 of the old value: 0.7 * 100000 + 0.3 * 200000 = 130000.
  EXPECT_DOUBLE_EQ(streamerPeer::rtt(*s), 130000);
}

// While the streamer is app-limited a report shows how little was sent, not what the link can
// carry. Such a report cannot create an estimate or lower it, but it can raise it: 0.75 * 1000000
// + 0.25 * 2000000 = 1250000. A report of 0 changes nothing.
TEST(StreamerPacingTest, ThroughputEstimate) {
  base::FakeClock clock;
  auto s = Streamer::New(nullptr, clock);
  s->ObserveThroughput(100000);  // not app-limited before any frame
  // The report of 100000 lies below minRateFloor and is raised to it.
  EXPECT_DOUBLE_EQ(streamerPeer::rate(*s), 524288);

  s->Rebind(std::make_shared<fakeWriter>());  // app-limited after a rebind
  s->ObserveThroughput(2000000);
  EXPECT_DOUBLE_EQ(streamerPeer::rate(*s), 0);

  {
    auto l = streamerPeer::lock(*s);
    streamerPeer::rate(*s) = 1000000;
  }
  s->ObserveThroughput(400000);
  EXPECT_DOUBLE_EQ(streamerPeer::rate(*s), 1000000);
  s->ObserveThroughput(2000000);
  EXPECT_DOUBLE_EQ(streamerPeer::rate(*s), 1250000);
  s->ObserveThroughput(0);
  EXPECT_DOUBLE_EQ(streamerPeer::rate(*s), 1250000);
}

TEST(StreamerPacingTest, WireClockAndProbing) {
  base::FakeClock clock;
  auto s = Streamer::New(nullptr, clock);
  s->ObserveThroughput(1000000);  // estimate 1000000, probe due in 15 s
  const base::SteadyTime t0 = clock.SteadyNow();
  streamerPeer::charge(*s, 50000);
  // 50000 bytes at 1000000 bytes per second occupy the wire for 50 ms.
  EXPECT_EQ(streamerPeer::wireBusyUntil(*s) - t0, 50ms);

  clock.Advance(15s);
  const base::SteadyTime t1 = clock.SteadyNow();
  streamerPeer::charge(*s, 50000);
  EXPECT_TRUE(streamerPeer::probing(*s));
  // While probing, the rate is taken 5 percent higher: 50000 / 1050000 s is 47619047 ns, cut to
  // whole nanoseconds. The wire had long been idle, so the time counts from now and not from the
  // old end.
  EXPECT_EQ(streamerPeer::wireBusyUntil(*s) - t1, base::Duration(47619047));

  clock.Advance(3s);
  // The probe ends when a charge finds probeDuration over, not by a timer, so a byte has to be
  // charged to see it.
  streamerPeer::charge(*s, 1);
  EXPECT_FALSE(streamerPeer::probing(*s));
}

TEST(StreamerPacingTest, SkipsWhileTheWireRunsAhead) {
  base::FakeClock clock;
  auto s = Streamer::New(nullptr, clock);
  EXPECT_TRUE(s->Admit());  // no estimate
  s->ObserveThroughput(1000000);
  {
    auto l = streamerPeer::lock(*s);
    // Exactly maxWireQueueAhead is still admitted; one nanosecond more, set below, is not.
    streamerPeer::wireBusyUntil(*s) = clock.SteadyNow() + 100ms;
  }
  EXPECT_TRUE(s->Admit());
  {
    auto l = streamerPeer::lock(*s);
    streamerPeer::wireBusyUntil(*s) = clock.SteadyNow() + 100ms + 1ns;
  }
  base::log::Capture logs;
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(s->Admit()) << i;
  EXPECT_FALSE(streamerPeer::appLimited(*s));
  EXPECT_FALSE(logs.Has("streamer: forcing frame after consecutive skips"));
  // After maxConsecutiveSkips refusals the 31st call lets a frame through and the count starts
  // over, so the next call refuses again.
  EXPECT_TRUE(s->Admit());
  EXPECT_FALSE(s->Admit());

  // A device that stops reporting: the estimate goes, frames flow.
  clock.Advance(3s + 1ns);
  {
    auto l = streamerPeer::lock(*s);
    // The wire clock is a whole second ahead, which would mean a skip, but the last report is
    // older than rateReportStaleAfter. Without a current estimate that clock means nothing, so the
    // frame passes.
    streamerPeer::wireBusyUntil(*s) = clock.SteadyNow() + 1s;
  }
  EXPECT_TRUE(s->Admit());
  EXPECT_DOUBLE_EQ(streamerPeer::rate(*s), 0);
  EXPECT_TRUE(s->Admit());
}

// No throughput was reported here, so the refusals come from the writer's backlog alone and end as
// soon as it clears.
TEST(StreamerPacingTest, SkipsEveryFrameWhileTheWriterIsBackedUp) {
  base::FakeClock clock;
  auto s = Streamer::New(nullptr, clock);
  auto w = std::make_shared<fakeWriter>();
  ASSERT_TRUE(s->Start(w, 75, 60, false));
  EXPECT_TRUE(s->Admit());
  w->backlogged = true;
  // Unlike the wire clock's skips, none is forced through: a backed-up
  // writer would refuse it part-way.
  for (int i = 0; i < 2 * maxConsecutiveSkips; ++i) EXPECT_FALSE(s->Admit()) << i;
  EXPECT_FALSE(streamerPeer::appLimited(*s));
  w->backlogged = false;
  EXPECT_TRUE(s->Admit());
}

TEST(StreamerPacingTest, FramesChargeTheWire) {
  base::FakeClock clock;
  auto w = std::make_shared<fakeWriter>();
  auto s = started(clock, w);
  // Above minRateFloor, so the estimate is exactly this value and the expected wire time can be
  // computed from it.
  s->ObserveThroughput(600000);
  s->Watch(0, 0, 0, 0, 2, 1);
  auto b = makeFrame(makeImage(256, 128, fill::noise));
  const base::SteadyTime t0 = clock.SteadyNow();
  ASSERT_TRUE(s->OnFrame(b->frame));
  int64_t bytes = 0;
  // Headers and FRAME_END count as wire bytes, SCREEN_CONFIG does not. At 600000 bytes per second,
  // 60000 bytes would take 100 ms.
  for (const auto& m : w->msgs)
    if (m[0] != protocol::OpcodeScreenConfig) bytes += int64_t(m.size());
  EXPECT_EQ(streamerPeer::wireBusyUntil(*s) - t0,
            base::Duration(static_cast<int64_t>(double(bytes) / 600000 * 1e9)));
}

}  // namespace
}  // namespace kavrin::streamer
