// The whole screen path on a real X display: a simulated device pairs,
// switches to pencil mode and watches the screen that the server captures
// through the X11 backend; it puts the tiles together and decodes them into
// a picture that must match the X server's root window. Then a rectangle is
// drawn and only the tiles it touches may come again; then the capture is
// replaced and the whole screen comes again under a new grid. The cases vary
// the link the device reports, the order of watch and capture, idle
// refinement, the level watched, a reconnection in between and a second
// device watching the same capture.
//
// The display is an Xvfb of the test's own, so that drawing never meets
// other tests. Loopback drops datagrams when a whole-screen frame overruns
// the socket buffer; the device asks again for what it lacks, as the phone
// does, so the test depends on no timing but its generous deadlines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/internal/screen/screen.h"
#include "server/internal/server/dispatch_testing.h"
#include "tests/simdevice/screen.h"
#include "tests/xvfb/xvfb.h"

// clang-format off
// After every other header: Xlib's macros would clash with their names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef KeyPress
#undef KeyRelease
// clang-format on

namespace kavrin::server {
namespace {

using namespace std::chrono_literals;
using simdevice::RGBAImage;
using simdevice::TileAddr;

// The test's own Xvfb has the CI display's size (and depth 24).
constexpr int kScreenW = 1920;
constexpr int kScreenH = 1080;
constexpr int kTile = 128;

constexpr uint8_t kPencilMode = 3;
constexpr uint8_t kQuality = 90;
constexpr uint8_t kWatchAck = 0x15;
constexpr uint8_t kServerCaps = 0x23;

// Tiles painted with noise on a smooth gradient: beyond the LZ4 limit of a
// frame, so they travel as JPEG, but within that of a lossless refinement.
constexpr int kNoiseCol = 8, kNoiseRow = 1, kNoiseCols = 3, kNoiseRows = 2;
// A flat tile whose top rows are noise: its LZ4 block lies between the
// congested limit and the normal one.
constexpr int kBandCol = 12, kBandRow = 1, kBandNoiseRows = 24;
constexpr int kLZ4Limit = 16384;           // below: LZ4 on a good link
constexpr int kLZ4LimitCongested = 11264;  // the same on a congested one

// How close a JPEG tile must come to the screen: mean and largest
// difference of a colour channel. The JPEG keeps colour at half resolution,
// so a pixel beside a sharp colour edge may be far off; the mean catches a
// tile out of place.
constexpr double kJPEGMeanTolerance = 8;
constexpr int kJPEGMaxTolerance = 100;

// Silence after which the device asks for what it lacks.
constexpr base::Duration kQuiet = 300ms;
// Silence after which a device that wants refinement asks again for the
// tiles it still holds lossy: well beyond the server's pauses between
// refinements, so that only a refinement lost whole (every datagram and its
// FRAME_END dropped, which the server cannot know) is asked for.
constexpr base::Duration kRefineLost = 1s;
constexpr size_t kAskAtOnce = 12;

constexpr unsigned long kChangeColour = 0xFF00FF;  // nowhere on the first picture

constexpr int kLosslessLimit = 65535;  // the largest tile payload: a refined tile's LZ4 block

// How the device watches: its link as it reports it, whether it asks to
// watch before there is a screen to capture, and whether it wants idle
// tiles refined.
struct watchCase {
  const char* name;
  uint32_t rttUS;
  uint8_t bandEncoding;  // how the band tile must travel
  bool watchFirst = false;
  bool refine = false;
  uint8_t level = 0;       // the level watched, the whole of it
  size_t touched = 7;      // tiles of that level the drawing touches
  bool reconnect = false;  // the device connects again once it has the picture
  bool second = false;     // a second device watches too
};

void PrintTo(const watchCase& c, std::ostream* os) { *os << c.name; }

unsigned long rgb(int r, int g, int b) {
  return (static_cast<unsigned long>(r & 0xFF) << 16) | (static_cast<unsigned long>(g & 0xFF) << 8) |
         static_cast<unsigned long>(b & 0xFF);
}

int noisy(int v, std::mt19937& rng) { return std::clamp(v + static_cast<int>(rng() % 21) - 10, 0, 255); }

// A flat tile with `rows` rows of noise at the top, as 0xRRGGBB.
std::vector<unsigned long> noiseTopTile(int rows) {
  std::mt19937 rng(7);
  std::vector<unsigned long> px(kTile * kTile, rgb(0x80, 0x70, 0x60));
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < kTile; ++x)
      px[y * kTile + x] = rgb(noisy(0x80, rng), noisy(0x70, rng), noisy(0x60, rng));
  }
  return px;
}

// The noisy tiles' block of pixels as 0xRRGGBB, row after row.
std::vector<unsigned long> noiseBlock() {
  std::mt19937 rng(1);
  const int nw = kNoiseCols * kTile, nh = kNoiseRows * kTile;
  std::vector<unsigned long> px(static_cast<size_t>(nw) * nh);
  for (int y = 0; y < nh; ++y) {
    for (int x = 0; x < nw; ++x) {
      px[static_cast<size_t>(y) * nw + x] =
          rgb(noisy(x * 255 / nw, rng), noisy(y * 255 / nh, rng), noisy(128 + (x - y) / 4, rng));
    }
  }
  return px;
}

// One tile of the noisy block.
std::vector<unsigned long> noiseTile(int col, int row) {
  const std::vector<unsigned long> block = noiseBlock();
  const int nw = kNoiseCols * kTile;
  std::vector<unsigned long> px;
  for (int y = 0; y < kTile; ++y) {
    const auto from = block.begin() + static_cast<ptrdiff_t>(row * kTile + y) * nw + col * kTile;
    px.insert(px.end(), from, from + kTile);
  }
  return px;
}

// The size of the LZ4 block of a tile's B, G, R, pad bytes.
int lz4Size(const std::vector<unsigned long>& px) {
  std::vector<char> raw(px.size() * 4), out(LZ4_compressBound(static_cast<int>(raw.size())));
  for (size_t i = 0; i < px.size(); ++i) {
    raw[i * 4] = static_cast<char>(px[i] & 0xFF);
    raw[i * 4 + 1] = static_cast<char>((px[i] >> 8) & 0xFF);
    raw[i * 4 + 2] = static_cast<char>((px[i] >> 16) & 0xFF);
  }
  return LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()),
                              static_cast<int>(out.size()));
}

// The size of a level: each halves the one below (the screen's sides are
// even down to the levels watched here).
int levelW(int level) { return kScreenW >> level; }
int levelH(int level) { return kScreenH >> level; }
int levelCols(int level) { return (levelW(level) + kTile - 1) / kTile; }
int levelRows(int level) { return (levelH(level) + kTile - 1) / kTile; }

// The tiles of `level` whose pixels a change of the screen's rectangle
// reaches: a pixel of a level averages two by two pixels of the one below.
std::set<TileAddr> tilesOf(int level, int x, int y, int w, int h) {
  std::set<TileAddr> out;
  const int x1 = (std::min(x + w, kScreenW) - 1) >> level, y1 = (std::min(y + h, kScreenH) - 1) >> level;
  for (int r = (y >> level) / kTile; r <= y1 / kTile; ++r) {
    for (int c = (x >> level) / kTile; c <= x1 / kTile; ++c) {
      out.insert(TileAddr{uint8_t(level), uint16_t(c), uint16_t(r)});
    }
  }
  return out;
}

// The level below halved as the pyramid does: every byte the rounded mean
// of a two by two block.
RGBAImage halve(const RGBAImage& src) {
  RGBAImage out{src.width / 2, src.height / 2, {}};
  out.pix.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      for (int ch = 0; ch < 4; ++ch) {
        const int sum = src.at(2 * x, 2 * y)[ch] + src.at(2 * x + 1, 2 * y)[ch] +
                        src.at(2 * x, 2 * y + 1)[ch] + src.at(2 * x + 1, 2 * y + 1)[ch];
        out.pix[(static_cast<size_t>(y) * out.width + x) * 4 + ch] = uint8_t((sum + 2) >> 2);
      }
    }
  }
  return out;
}

std::string tileName(const TileAddr& t) { return fmt::format("({}, {}, {})", t.level, t.x, t.y); }

// One simulated device's screen side: its connection, a task that drains
// it, and the reader of what came.
struct simWatcher {
  simWatcher(std::unique_ptr<simdevice::Client> c, int watchedLevel, uint32_t rtt)
      : client(std::move(c)), level(watchedLevel), rttUS(rtt) {
    receiver = std::jthread([this](std::stop_token st) { receive(st); });
  }
  ~simWatcher() { stop(); }

  void stop() {
    if (!receiver.joinable()) return;
    receiver.request_stop();
    receiver.join();
  }

  // Drains the socket on a task of its own, as the phone does: the server
  // sends a frame as fast as it can and a full socket buffer drops datagrams.
  void receive(std::stop_token st) {
    while (!st.stop_requested()) {
      auto m = client->Recv(50ms);
      if (!m && base::Is(m.error(), base::ErrTimeout)) continue;
      std::lock_guard lock(inMu);
      if (!m) {
        inErr = m.error();
        inCv.notify_all();
        return;
      }
      in.push_back(std::move(*m));
      inCv.notify_all();
    }
  }

  // The next message, none after `wait`, or the receiving error.
  base::Result<std::optional<base::Bytes>> next(base::Duration wait) {
    std::unique_lock lock(inMu);
    inCv.wait_for(lock, wait, [&] { return !in.empty() || inErr; });
    if (!in.empty()) {
      base::Bytes m = std::move(in.front());
      in.pop_front();
      return std::optional<base::Bytes>(std::move(m));
    }
    if (inErr) return base::Fail(*inErr);
    return std::optional<base::Bytes>();
  }

  // After a quiet spell, the tiles to ask for again: those whose FRAME_END
  // never came and, with `unpainted`, those of the watched screen that never
  // arrived (their every datagram was dropped) and, after a long silence,
  // those still lossy when refinement is wanted. A few at a time, so that
  // the answer is not a burst that overflows the socket buffer again.
  std::vector<TileAddr> lacking(bool unpainted, bool longSilence) {
    for (const TileAddr& t : reader.TakeUnclosed()) {
      if (std::find(lackingTiles.begin(), lackingTiles.end(), t) == lackingTiles.end())
        lackingTiles.push_back(t);
    }
    if (lackingTiles.empty() && unpainted) lackingTiles = reader.Unpainted(level);
    if (lackingTiles.empty() && unpainted && refine && longSilence) {
      for (const auto& [tile, encoding] : reader.Encodings(level)) {
        if (encoding != simdevice::kTileEncodingLZ4) lackingTiles.push_back(tile);
      }
      lossyAsked += static_cast<int>(lackingTiles.size());
    }
    const size_t n = std::min(lackingTiles.size(), kAskAtOnce);
    std::vector<TileAddr> ask(lackingTiles.begin(), lackingTiles.begin() + n);
    lackingTiles.erase(lackingTiles.begin(), lackingTiles.begin() + n);
    asked += static_cast<int>(n);
    return ask;
  }

  // Reads the server's messages into the reader until `done` holds or the
  // limit passes. Like the phone, it asks again at once for tiles that came
  // incomplete and, after a quiet spell, for what else it lacks; it reports
  // its link every second, which also keeps the connection from going idle.
  bool pump(const std::function<bool()>& done, bool askUnpainted = false, base::Duration limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto nextReport = std::chrono::steady_clock::now();
    auto lastHeard = std::chrono::steady_clock::now();
    auto silentSince = lastHeard;  // the last message, or the last ask for lossy tiles
    auto send = [&](const base::Bytes& m, const char* what) {
      auto s = client->Send(m);
      if (!s) ADD_FAILURE() << what << ": " << s.error().message();
      return bool(s);
    };
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      if (now >= nextReport) {
        if (!send(simdevice::LatencyReportMessage(rttUS, 0), "LATENCY_REPORT")) return false;
        nextReport = now + 1s;
      }
      auto m = next(100ms);
      if (!m) {
        ADD_FAILURE() << "receive: " << m.error().message();
        return false;
      }
      if (!*m) {
        if (now - lastHeard < kQuiet) continue;
        lastHeard = now;
        const bool longSilence = now - silentSince >= kRefineLost;
        if (longSilence) silentSince = now;
        // An empty TILE_NACK would ask for everything.
        if (auto ask = lacking(askUnpainted, longSilence);
            !ask.empty() && !send(simdevice::TileNackMessage(ask), "TILE_NACK")) {
          return false;
        }
        continue;
      }
      lastHeard = now;
      silentSince = now;
      const base::Bytes& msg = **m;
      if (!msg.empty()) opcodes[msg[0]]++;
      auto fed = reader.Feed(msg);
      if (!fed) {
        ADD_FAILURE() << "screen stream: " << fed.error().message();
        return false;
      }
      if (!*fed && msg.size() == 4 && msg[0] == kWatchAck) acks.insert(base::LoadLE16(msg.data() + 2));
      for (auto& f : reader.TakeFrames()) frames.push_back(std::move(f));
      if (auto missing = reader.TakeMissing(); !missing.empty()) {
        nacked += static_cast<int>(missing.size());
        if (!send(simdevice::TileNackMessage(missing), "TILE_NACK")) return false;
      }
    }
    return true;
  }

  std::string stats() {
    return fmt::format(
        "{} tiles painted in {} frames; asked again for {} incomplete and {} lacking ({} of them lossy); "
        "opcodes {}",
        reader.Encodings(level).size(), frames.size(), nacked, asked, lossyAsked,
        ::testing::PrintToString(opcodes));
  }

  std::unique_ptr<simdevice::Client> client;
  simdevice::ScreenReader reader;
  std::vector<simdevice::ReceivedFrame> frames;
  std::set<uint16_t> acks;
  int level = 0;  // the level watched
  uint32_t rttUS = 5000;
  int nacked = 0;
  int asked = 0;
  int lossyAsked = 0;
  bool refine = false;  // it asked for idle refinement
  std::vector<TileAddr> lackingTiles;
  std::map<int, int> opcodes;
  std::mutex inMu;
  std::condition_variable inCv;
  std::deque<base::Bytes> in;        // guarded by inMu
  std::optional<base::Error> inErr;  // guarded by inMu
  std::jthread receiver;
};

class ScreenWatchX11 : public ::testing::TestWithParam<watchCase> {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<testing::PrivateXServer>(kScreenW, kScreenH);
    ASSERT_FALSE(xvfb_->name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb_->name().c_str(), 1);
    dpy_ = XOpenDisplay(xvfb_->name().c_str());
    ASSERT_NE(dpy_, nullptr);
    ASSERT_EQ(DisplayWidth(dpy_, DefaultScreen(dpy_)), kScreenW);
    ASSERT_EQ(DisplayHeight(dpy_, DefaultScreen(dpy_)), kScreenH);
    root_ = DefaultRootWindow(dpy_);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    paint();

    // A device waits unread while the other one is served.
    deviceIdleTimeoutNS = std::chrono::nanoseconds(5min).count();
    loop_.Start(std::make_shared<input::FakeFullBackend>());
    auto c = loop_.Connect();
    ASSERT_NE(c, nullptr);
    dev_ = std::make_unique<simWatcher>(std::move(c), GetParam().level, GetParam().rttUS);
    dev_->refine = GetParam().refine;
  }

  // The device connects again (its phone application restarted): a new DTLS
  // session that replaces the live one, and a device side that remembers
  // nothing of the screen. The old session stays open until the server has
  // bound the new one (SERVER_CAPS came on it); closed earlier, it would end
  // the device's registration, and a device connecting afresh watches anew.
  void reconnect() {
    dev_->stop();
    auto c = simdevice::Client::New(loop_.id, loop_.addr);
    ASSERT_TRUE(c) << c.error().message();
    auto r = (*c)->Connect();
    ASSERT_TRUE(r) << r.error().message();
    auto old = std::exchange(dev_, std::make_unique<simWatcher>(std::move(*c), dev_->level, dev_->rttUS));
    dev_->refine = old->refine;
    ASSERT_TRUE(dev_->pump([&] { return dev_->opcodes.contains(kServerCaps); }))
        << "no SERVER_CAPS on the new connection";
    old->client->Close();
  }

  // A second paired device in pencil mode that watches the same screen.
  void connectSecond(const watchCase& tc, uint16_t cols, uint16_t rows) {
    auto id = simdevice::Register(*loop_.cfg_, "second");
    ASSERT_TRUE(id) << id.error().message();
    secondID_ = std::move(*id);
    auto c = simdevice::Client::New(secondID_, loop_.addr);
    ASSERT_TRUE(c) << c.error().message();
    auto r = (*c)->Connect();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE((*c)->RecvOpcode(kServerCaps));
    second_ = std::make_unique<simWatcher>(std::move(*c), tc.level, tc.rttUS);
    second_->refine = tc.refine;
    ASSERT_TRUE(second_->client->Send(simdevice::ModeSwitchMessage(kPencilMode)));
    ASSERT_TRUE(second_->client->Send(simdevice::StreamSettingsMessage(kQuality, 60, tc.refine)));
    ASSERT_TRUE(second_->client->Send(simdevice::WatchMessage(0, tc.level, 0, 0, cols, rows, 1)));
  }

  void TearDown() override {
    for (auto* d : {dev_.get(), second_.get()}) {
      if (d) d->stop();
    }
    if (loop_.server) loop_.server->ReplaceScreen(nullptr);
    if (backend_) (void)backend_->Close();
    for (auto* d : {dev_.get(), second_.get()}) {
      if (d) d->client->Close();
    }
    loop_.server.reset();
    deviceIdleTimeoutNS = 0;
    if (gc_ != nullptr) XFreeGC(dpy_, gc_);
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  void fill(unsigned long colour, int x, int y, int w, int h) {
    XSetForeground(dpy_, gc_, colour);
    XFillRectangle(dpy_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  }

  void put(const std::vector<unsigned long>& px, int x, int y, int w, int h) {
    const int screen = DefaultScreen(dpy_);
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen), ZPixmap, 0,
                               nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
    ASSERT_NE(img, nullptr);
    img->data = static_cast<char*>(std::malloc(static_cast<size_t>(img->bytes_per_line) * h));
    for (int j = 0; j < h; ++j) {
      for (int i = 0; i < w; ++i) XPutPixel(img, i, j, px[static_cast<size_t>(j) * w + i]);
    }
    XPutImage(dpy_, root_, gc_, img, 0, 0, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XDestroyImage(img);
  }

  // A picture in which every tile differs from every other: a background,
  // large rectangles across tile borders (one in the bottom-right corner,
  // whose tiles are cut by the screen's edge), a small square of its own
  // colour at its own place in each tile, a block of noisy tiles and the
  // band tile.
  void paint() {
    fill(rgb(0x1E, 0x2A, 0x36), 0, 0, kScreenW, kScreenH);
    fill(rgb(0xD0, 0x30, 0x30), 100, 50, 500, 300);
    fill(rgb(0x30, 0xC0, 0x50), 700, 200, 333, 555);
    fill(rgb(0x30, 0x50, 0xE0), 1500, 900, 420, 180);
    for (int r = 0; r < levelRows(0); ++r) {
      for (int c = 0; c < levelCols(0); ++c) {
        fill(rgb(40 + c * 14, 60 + r * 20, 200 - c * 6 - r * 5), c * kTile + 8 + (c * 13 + r * 7) % 90,
             r * kTile + 8 + (c * 5 + r * 17) % 30, 12, 12);
      }
    }
    const std::vector<unsigned long> noise = noiseBlock();
    put(noise, kNoiseCol * kTile, kNoiseRow * kTile, kNoiseCols * kTile, kNoiseRows * kTile);
    put(noiseTopTile(kBandNoiseRows), kBandCol * kTile, kBandRow * kTile, kTile, kTile);
    XSync(dpy_, False);
  }

  // The root window as RGBA (alpha 0xFF).
  RGBAImage readScreen() {
    RGBAImage out{kScreenW, kScreenH, std::vector<uint8_t>(static_cast<size_t>(kScreenW) * kScreenH * 4)};
    XImage* img = XGetImage(dpy_, root_, 0, 0, kScreenW, kScreenH, AllPlanes, ZPixmap);
    EXPECT_NE(img, nullptr);
    if (img == nullptr) return out;
    for (int y = 0; y < kScreenH; ++y) {
      for (int x = 0; x < kScreenW; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        uint8_t* d = out.pix.data() + (static_cast<size_t>(y) * kScreenW + x) * 4;
        d[0] = uint8_t((p & img->red_mask) >> 16);
        d[1] = uint8_t((p & img->green_mask) >> 8);
        d[2] = uint8_t(p & img->blue_mask);
        d[3] = 0xFF;
      }
    }
    XDestroyImage(img);
    return out;
  }

  // Every frame that arrived whole listed as many tiles as its fragments
  // announced, all of the level watched.
  static void expectFramesWhole(const simWatcher& dev) {
    for (const auto& f : dev.frames) {
      if (!f.missing.empty()) continue;
      EXPECT_EQ(f.announced, f.listed()) << "frame " << f.seq;
      for (const auto& t : f.tiles) EXPECT_EQ(t.addr.level, dev.level) << "frame " << f.seq;
    }
  }

  // The device's picture of the watched level against the root window at
  // that level: LZ4 tiles exactly, JPEG tiles within the tolerance (alpha
  // is not compared: the X server's pad byte carries none).
  void expectPictureMatchesScreen(const simWatcher& dev) {
    RGBAImage screen = readScreen();
    for (int l = 0; l < dev.level; ++l) screen = halve(screen);
    const RGBAImage& seen = dev.reader.Canvas(dev.level);
    ASSERT_EQ(seen.width, levelW(dev.level));
    ASSERT_EQ(seen.height, levelH(dev.level));
    for (const auto& [tile, encoding] : dev.reader.Encodings(dev.level)) {
      const int x0 = tile.x * kTile, y0 = tile.y * kTile;
      const int x1 = std::min(x0 + kTile, seen.width), y1 = std::min(y0 + kTile, seen.height);
      int64_t sum = 0;
      int worst = 0;
      int wx = 0, wy = 0;
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          for (int ch = 0; ch < 3; ++ch) {
            const int d = std::abs(int(seen.at(x, y)[ch]) - int(screen.at(x, y)[ch]));
            sum += d;
            if (d > worst) {
              worst = d;
              wx = x;
              wy = y;
            }
          }
        }
      }
      const double mean = double(sum) / (double(x1 - x0) * (y1 - y0) * 3);
      if (encoding == simdevice::kTileEncodingLZ4) {
        EXPECT_EQ(worst, 0) << "LZ4 tile " << tileName(tile) << " differs at (" << wx << ", " << wy << ")";
      } else {
        EXPECT_LE(mean, kJPEGMeanTolerance) << "JPEG tile " << tileName(tile);
        EXPECT_LE(worst, kJPEGMaxTolerance)
            << "JPEG tile " << tileName(tile) << " at (" << wx << ", " << wy << ")";
      }
    }
  }

  std::unique_ptr<testing::PrivateXServer> xvfb_;
  Display* dpy_ = nullptr;
  Window root_ = 0;
  GC gc_ = nullptr;
  LoopbackServer loop_;
  std::shared_ptr<screen::Backend> backend_;
  std::unique_ptr<simWatcher> dev_;
  simdevice::Identity secondID_;  // outlives the second device's client
  std::unique_ptr<simWatcher> second_;
};

TEST_P(ScreenWatchX11, DeviceSeesTheScreenThenOnlyTheTilesADrawingTouched) {
  const watchCase& tc = GetParam();
  const int band = lz4Size(noiseTopTile(kBandNoiseRows));
  ASSERT_GE(band, kLZ4LimitCongested) << "the band tile no longer falls between the two LZ4 limits";
  ASSERT_LT(band, kLZ4Limit) << "the band tile no longer falls between the two LZ4 limits";
  for (int r = 0; r < kNoiseRows; ++r) {
    for (int c = 0; c < kNoiseCols; ++c) {
      const int n = lz4Size(noiseTile(c, r));
      ASSERT_GE(n, kLZ4Limit) << "a noisy tile would not travel as JPEG";
      ASSERT_LE(n, kLosslessLimit) << "a noisy tile would not fit losslessly";
    }
  }

  // What the shell does when a device enters pencil mode: capture starts.
  ASSERT_TRUE(dev_->client->Send(simdevice::ModeSwitchMessage(kPencilMode)));
  ASSERT_TRUE(dev_->client->Send(simdevice::StreamSettingsMessage(kQuality, 60, tc.refine)));
  const auto cols = uint16_t(levelCols(tc.level)), rows = uint16_t(levelRows(tc.level));
  base::Bytes fullWatch = simdevice::WatchMessage(0, tc.level, 0, 0, cols, rows, 1);
  if (tc.watchFirst) {
    // Acknowledged and parked until the capture comes.
    ASSERT_TRUE(dev_->client->Send(fullWatch));
    ASSERT_TRUE(dev_->pump([&] { return dev_->acks.contains(1); })) << "no WATCH_ACK";
  }
  auto b = screen::New({});
  ASSERT_TRUE(b) << b.error().message();
  backend_ = *b;
  loop_.server->ReplaceScreen(backend_);
  if (!tc.watchFirst) {
    // An empty rectangle first makes the streamer, so that the link report
    // reaches it before any tile is planned.
    ASSERT_TRUE(dev_->client->Send(simdevice::WatchMessage(0, 0, 0, 0, 0, 0, 1)));
    ASSERT_TRUE(dev_->pump([&] { return dev_->acks.contains(1); })) << "no WATCH_ACK";
    fullWatch = simdevice::WatchMessage(0, tc.level, 0, 0, cols, rows, 2);
    ASSERT_TRUE(dev_->client->Send(fullWatch));
  }
  ASSERT_TRUE(dev_->pump([&] { return dev_->reader.Complete(tc.level); }, true))
      << "the whole screen did not arrive: " << dev_->stats();
  if (tc.refine) {
    // Once the screen is still, every lossy tile comes again losslessly. A
    // refinement whose every datagram was dropped the server takes as held;
    // the device asks again for the tiles still lossy after a long silence.
    auto lossless = [&] {
      for (const auto& [tile, encoding] : dev_->reader.Encodings(tc.level)) {
        if (encoding != simdevice::kTileEncodingLZ4) return false;
      }
      return true;
    };
    ASSERT_TRUE(dev_->pump(lossless, true)) << "the lossy tiles were not refined: " << dev_->stats();
  }

  ASSERT_TRUE(dev_->reader.Config());
  EXPECT_EQ(dev_->reader.Config()->width, kScreenW);
  EXPECT_EQ(dev_->reader.Config()->height, kScreenH);
  EXPECT_EQ(dev_->reader.Config()->tileSize, kTile);
  expectPictureMatchesScreen(*dev_);

  const auto encodings = dev_->reader.Encodings(tc.level);
  ASSERT_EQ(encodings.size(), size_t(cols) * rows);
  // The tiles painted for their encodings lie at level 0.
  for (const auto& [tile, encoding] : tc.level == 0 ? encodings : decltype(encodings){}) {
    const bool noise = tile.x >= kNoiseCol && tile.x < kNoiseCol + kNoiseCols && tile.y >= kNoiseRow &&
                       tile.y < kNoiseRow + kNoiseRows;
    uint8_t want = noise && !tc.refine ? simdevice::kTileEncodingJPEG : simdevice::kTileEncodingLZ4;
    if (tile == TileAddr{0, kBandCol, kBandRow}) want = tc.bandEncoding;
    EXPECT_EQ(encoding, want) << "tile " << tileName(tile);
  }
  expectFramesWhole(*dev_);

  if (tc.reconnect) {
    // Over DTLS the device starts afresh on the screen side: it gets the grid
    // and the whole picture again on its new connection.
    reconnect();
    ASSERT_TRUE(dev_->pump([&] { return dev_->reader.Complete(tc.level); }, true))
        << "the whole screen did not come again: " << dev_->stats();
    expectPictureMatchesScreen(*dev_);
    expectFramesWhole(*dev_);
  }

  std::vector<simWatcher*> devices{dev_.get()};
  if (tc.second) {
    // Its own streamer over the same capture, and the same picture.
    connectSecond(tc, cols, rows);
    ASSERT_TRUE(second_->pump([&] { return second_->reader.Complete(tc.level); }, true))
        << "the second device did not get the screen: " << second_->stats();
    expectPictureMatchesScreen(*second_);
    expectFramesWhole(*second_);
    devices.push_back(second_.get());
  }

  // A drawing: one rectangle across six tiles, one in the cut corner tile.
  for (simWatcher* d : devices) d->frames.clear();
  fill(kChangeColour, 300, 200, 300, 150);
  fill(kChangeColour, 1850, 1040, 70, 40);
  XSync(dpy_, False);
  std::set<TileAddr> touched = tilesOf(tc.level, 300, 200, 300, 150);
  touched.merge(tilesOf(tc.level, 1850, 1040, 70, 40));
  ASSERT_EQ(touched.size(), tc.touched);

  for (simWatcher* d : devices) {
    std::set<TileAddr> carried;
    auto allCame = [&] {
      carried.clear();
      for (const auto& f : d->frames) {
        for (const auto& t : f.tiles) carried.insert(t.addr);
      }
      return std::includes(carried.begin(), carried.end(), touched.begin(), touched.end());
    };
    ASSERT_TRUE(d->pump(allCame)) << "the changed tiles did not arrive: " << d->stats();
    std::vector<std::string> extra;
    for (const auto& t : carried) {
      if (!touched.contains(t)) extra.push_back(tileName(t));
    }
    EXPECT_THAT(extra, ::testing::IsEmpty()) << "tiles the drawing did not touch came again";
    expectFramesWhole(*d);
    expectPictureMatchesScreen(*d);
  }

  // The shell hands over a new capture: the watch is re-armed over it and
  // the whole screen comes again under a new grid. Should the new
  // SCREEN_CONFIG be lost, the device repeats its WATCH, which has the
  // server announce the grid again.
  std::vector<uint16_t> oldGrids;
  for (simWatcher* d : devices) oldGrids.push_back(d->reader.Config()->gridID);
  auto again = screen::New({});
  ASSERT_TRUE(again) << again.error().message();
  loop_.server->ReplaceScreen(*again);
  ASSERT_TRUE(backend_->Close());
  backend_ = *again;
  for (size_t i = 0; i < devices.size(); ++i) {
    simWatcher& d = *devices[i];
    auto newGrid = [&] { return d.reader.Config()->gridID != oldGrids[i]; };
    const base::Bytes watch = i == 0 ? fullWatch : simdevice::WatchMessage(0, tc.level, 0, 0, cols, rows, 1);
    for (int n = 0; n < 5 && !d.pump(newGrid, false, 2s); ++n) ASSERT_TRUE(d.client->Send(watch));
    ASSERT_TRUE(newGrid()) << "no new grid after the capture was replaced: " << d.stats();
    ASSERT_TRUE(d.pump([&] { return d.reader.Complete(tc.level); }, true))
        << "the whole screen did not come again: " << d.stats();
    expectPictureMatchesScreen(d);
  }
  RecordProperty("link", dev_->stats());
}

INSTANTIATE_TEST_SUITE_P(
    Watches, ScreenWatchX11,
    ::testing::Values(watchCase{"GoodLink", 5000, simdevice::kTileEncodingLZ4},
                      watchCase{"DegradedLink", 200000, simdevice::kTileEncodingJPEG},
                      watchCase{"WatchBeforeCapture", 5000, simdevice::kTileEncodingLZ4, true},
                      watchCase{"IdleRefinement", 5000, simdevice::kTileEncodingLZ4, false, true},
                      watchCase{"HalfSize", 5000, simdevice::kTileEncodingLZ4, false, false, 1, 5},
                      watchCase{"Reconnect", 5000, simdevice::kTileEncodingLZ4, false, false, 0, 7, true},
                      watchCase{"TwoDevices", 5000, simdevice::kTileEncodingLZ4, false, false, 0, 7, false,
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrin::server
