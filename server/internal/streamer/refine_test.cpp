/*
 * Checks when a lossy tile may be sent again losslessly and how long the sender then waits. The
 * first tests drive the pacer and the gap calculation directly with fixed times. The rest run
 * refineIdle against a fake host that, like the streamer, updates the shared TileState after a
 * send, so each step's outcome decides which tile the next one picks. Time moves only when a test
 * advances the fake clock, which makes the waits exact to the millisecond.
 */
#include "server/internal/streamer/refine.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/log.h"
#include "server/internal/streamer/tile_grid_testing.h"

namespace kavrin::streamer {
namespace {

using namespace std::chrono_literals;
using base::SteadyTime;

TEST(RefinePacerTest, AllowedOnlyOnAQuietGoodLink) {
  const SteadyTime now = SteadyTime{} + 1000h;
  // Every time here sits exactly on its limit: the wire frees up now, the pen was 1 s ago and the
  // last frame 300 ms ago. The limits are therefore inclusive, and the cases below miss them by 1
  // ns or 1 ms.
  const refineLink quiet{true, true, 0, now, now - 1s, now - 300ms};
  struct Case {
    const char* name;
    refineLink link;
    bool want;
  } cases[] = {
      {"quiet", quiet, true},
      {"never a pen or a frame", {true, true, 0, {}, {}, {}}, true},
      {"no writer", {false, true, 0, {}, {}, {}}, false},
      {"not asked for", {true, false, 0, {}, {}, {}}, false},
      {"degraded link", {true, true, 196608, {}, {}, {}}, false},
      {"wire busy", {true, true, 0, now + 1ns, {}, {}}, false},
      {"pen 999 ms ago", {true, true, 0, {}, now - 999ms, {}}, false},
      {"frame 299 ms ago", {true, true, 0, {}, {}, now - 299ms}, false},
  };
  refinePacer p;
  for (const Case& c : cases) EXPECT_EQ(p.allowedLocked(c.link, now), c.want) << c.name;

  // Zero bytes at an unknown rate give the 100 ms floor, so the same quiet link is refused at 99
  // ms and allowed at 100 ms.
  p.holdLocked(now, 0, 0);
  EXPECT_FALSE(p.allowedLocked(quiet, now + 99ms));
  EXPECT_TRUE(p.allowedLocked(quiet, now + 100ms));
}

TEST(RefinePacerTest, GapFollowsAQuarterOfTheRate) {
  struct Case {
    int64_t bytes;
    double rate;
    base::Duration want;
  } cases[] = {
      {50000, 1000000, 200ms},                        // 50000 bytes at 250000 bytes per second
      {50000, 0, 100ms},                              // no estimate
      {0, 0, 100ms},                                  // nothing written still waits
      {1000, 1000000, 100ms},                         // never below the floor
      {3, 1e9, 100ms},         {1, 3, 1333333333ns},  // truncated to whole nanoseconds
  };
  // The gap is bytes / (rate / 4), raised to at least 100 ms: 1000 bytes at 1000000 would take 4
  // ms and becomes 100 ms, while 1 byte at 3 takes 1.333 s and stays.
  for (const Case& c : cases) EXPECT_EQ(refineGap(c.bytes, c.rate), c.want) << c.bytes << " at " << c.rate;
}

// A streamer's side of refinement: holds what it refines, as the streamer does.
class fakeHost : public refineHost {
 public:
  fakeHost(base::Clock& clock, TileState& held) : clock_(clock), held_(held) {}

  bool refineAllowedLocked() override { return pacer.allowedLocked(link, clock_.SteadyNow()); }
  uint16_t frameSeqLocked() override { return seq; }
  // Takes no lock, whereas the streamer's version locks its own mutex while sending; a refineIdle
  // that called this with the mutex held would hang only there.
  base::Result<refineSent> sendRefinement(std::span<const PlannedTile> tiles, uint16_t s) override {
    sent.push_back({tiles.begin(), tiles.end()});
    seqs.push_back(s);
    // Returns before any tile is marked, so a failed tile keeps its lossy grade and can be picked
    // again.
    if (fail) return base::Fail("write failed");
    if (bytes > 0) {
      for (const PlannedTile& t : tiles) held_.MarkHeld(t.Level, t.TileX, t.TileY, t.Hash, gradeLossless);
      // Only a send that wrote something uses up a sequence number, as in the streamer.
      ++seq;
    } else {
      for (const PlannedTile& t : tiles) held_.MarkNoRefine(t.Level, t.TileX, t.TileY);
    }
    return refineSent{bytes, rebound};
  }
  void holdRefineLocked(int64_t n) override {
    holds.push_back(n);
    pacer.holdLocked(clock_.SteadyNow(), n, rate);
  }

  refineLink link{true, true, 0, {}, {}, {}};
  refinePacer pacer;
  double rate = 0;
  uint16_t seq = 7;
  int64_t bytes = 50000;
  bool fail = false, rebound = false;
  std::vector<std::vector<PlannedTile>> sent;
  std::vector<uint16_t> seqs;
  std::vector<int64_t> holds;

 private:
  base::Clock& clock_;
  TileState& held_;
};

struct RefineFixture : ::testing::Test {
  // Marks four tiles lossy with level 1 first, so the order the tests expect can't come from the
  // order of marking.
  RefineFixture() : host(clock, held) {
    for (const auto& [l, x, y] : {std::tuple{1, 2, 0}, {0, 2, 1}, {0, 1, 0}, {0, 3, 0}})
      held.MarkHeld(l, x, y, cur.Get(l, x, y), gradeLossy);
  }
  base::Result<void> step() { return refineIdle(mu, host, rects, cur, held); }

  base::FakeClock clock;
  std::mutex mu;
  const LevelHashes cur = hashesFor(kScreen);
  TileState held{kScreen};
  // The first rectangle covers columns 0 to 3 and rows 0 to 1 of level 0, the second just tile (2,
  // 0) of level 1; together they contain all four lossy tiles.
  const std::vector<WatchRect> rects = {{1, 0, 0, 0, 4, 2}, {2, 1, 2, 0, 1, 1}};
  fakeHost host;
};

TEST_F(RefineFixture, OneTilePerCallLevelZeroFirstPacedByRate) {
  base::log::Capture logs;
  debugLogging debug;
  host.rate = 1000000;
  // Level 0 goes row by row, then level 1.
  const std::vector<PlannedTile> order = {{0, 1, 0, cur.Get(0, 1, 0)},
                                          {0, 3, 0, cur.Get(0, 3, 0)},
                                          {0, 2, 1, cur.Get(0, 2, 1)},
                                          {1, 2, 0, cur.Get(1, 2, 0)}};
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_TRUE(step());
    ASSERT_EQ(host.sent.size(), i + 1);
    EXPECT_EQ(host.sent[i], std::vector<PlannedTile>{order[i]});
    EXPECT_EQ(host.seqs[i], 7 + i);
    ASSERT_TRUE(step());  // held for 200 ms
    clock.Advance(199ms);
    ASSERT_TRUE(step());
    EXPECT_EQ(host.sent.size(), i + 1);
    clock.Advance(1ms);
  }
  ASSERT_TRUE(step());
  EXPECT_EQ(host.sent.size(), order.size());  // everything is lossless now

  auto r = logs.Find("streamer: refined a tile losslessly");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->level, base::log::Level::kDebug);
  EXPECT_EQ(base::log::Capture::AttrOf(*r, "seq"), "7");
  EXPECT_EQ(base::log::Capture::AttrOf(*r, "level"), "0");
  EXPECT_EQ(base::log::Capture::AttrOf(*r, "tile_x"), "1");
  EXPECT_EQ(base::log::Capture::AttrOf(*r, "tile_y"), "0");
  EXPECT_EQ(base::log::Capture::AttrOf(*r, "bytes"), "50000");
}

TEST_F(RefineFixture, NothingWhileTheLinkIsBusy) {
  // 500 ms since the pen plus the 500 ms advanced below reaches exactly the 1 s limit. A refused
  // step records no hold, so nothing else delays the send.
  host.link.lastPenAt = clock.SteadyNow() - 500ms;
  ASSERT_TRUE(step());
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(host.holds.empty());
  clock.Advance(500ms);
  ASSERT_TRUE(step());
  EXPECT_EQ(host.sent.size(), 1u);
}

TEST_F(RefineFixture, ATileThatCannotBeLosslessIsNotTriedAgain) {
  base::log::Capture logs;
  debugLogging debug;
  host.bytes = 0;
  ASSERT_TRUE(step());
  EXPECT_EQ(host.holds, std::vector<int64_t>{0});
  EXPECT_FALSE(logs.Has("streamer: refined a tile losslessly"));
  EXPECT_EQ(held.Grade(0, 1, 0), gradeNoRefine);
  clock.Advance(100ms);  // an empty refinement still waits the floor
  host.bytes = 50000;
  ASSERT_TRUE(step());
  ASSERT_EQ(host.sent.size(), 2u);
  // Tile (1, 0) was marked gradeNoRefine, so the next in order, (3, 0), is sent instead.
  EXPECT_EQ(host.sent[1][0].TileX, 3);
}

TEST_F(RefineFixture, ErrorsAndRebindsHoldNothing) {
  host.fail = true;
  auto r = step();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write failed");
  host.fail = false;
  host.rebound = true;
  // The clock has not moved since the failure, so this send also proves that the error started no
  // wait.
  ASSERT_TRUE(step());
  EXPECT_TRUE(host.holds.empty());
  EXPECT_EQ(host.sent.size(), 2u);
}

TEST_F(RefineFixture, NoRefinableTileSendsNothing) {
  TileState empty(kScreen);
  // Passes a TileState with no held tiles in place of the fixture's: a tile must be held as lossy
  // before it can be refined.
  ASSERT_TRUE(refineIdle(mu, host, rects, cur, empty));
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(host.holds.empty());
}

}  // namespace
}  // namespace kavrin::streamer
