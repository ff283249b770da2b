// Atlas packing, framebuffer set sizes and the stencil placement step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruvo/gpu/fakedevice_test.h"
#include "ruvo/gpu/renderer.h"

namespace ruvo::gpu {
namespace {

using ::testing::ElementsAre;

TEST(PackerTest, BestAreaPlacement) {
  packer p;
  p.maxDims = {8192, 8192};
  p.clear();
  placement pl;
  EXPECT_FALSE(p.tryAdd({1, 1}, &pl));  // no page yet
  ASSERT_TRUE(p.add({100, 50}, &pl));
  EXPECT_EQ(pl, (placement{0, {0, 0}}));
  EXPECT_THAT(p.sizes, ElementsAre(Point{100, 50}));
  EXPECT_THAT(p.spaces, ElementsAre(image::Rect(0, 50, 1000000, 1000000), image::Rect(100, 0, 1000000, 50)));
  // Equal areas (100 × 100 and 200 × 50): the earlier free rectangle wins.
  ASSERT_TRUE(p.add({100, 50}, &pl));
  EXPECT_EQ(pl, (placement{0, {0, 50}}));
  EXPECT_THAT(p.sizes, ElementsAre(Point{100, 100}));
}

TEST(PackerTest, PageLimits) {
  packer p;
  p.maxDims = {64, 64};
  placement pl;
  EXPECT_TRUE(p.add({64, 64}, &pl));  // exactly a page
  EXPECT_TRUE(p.add({10, 10}, &pl));  // the next page
  EXPECT_EQ(pl.Idx, 1);
  EXPECT_FALSE(p.add({65, 1}, &pl));
}

TEST(FBOSetTest, GrowsByFivePercentAndKeepsLargeEnoughTextures) {
  fake::Device dev;
  fboSet s;
  auto texName = [&] { return static_cast<fake::Texture*>(s.fbos[0].tex.get())->name; };
  s.resize(&dev, driver::TextureFormatFloat, {{1000, 400}});
  EXPECT_EQ(s.fbos[0].size, (Point{1050, 420}));
  std::string first = texName();
  s.resize(&dev, driver::TextureFormatFloat, {{1040, 400}});
  EXPECT_EQ(texName(), first);
  s.resize(&dev, driver::TextureFormatFloat, {{1100, 400}, {10, 10}});
  EXPECT_EQ(s.fbos[0].size, (Point{1155, 420}));
  EXPECT_EQ(s.fbos.size(), 2u);
  s.resize(&dev, driver::TextureFormatFloat, {{10, 10}});
  EXPECT_EQ(s.fbos.size(), 1u);
  s.deleteFrom(&dev, 0);
  EXPECT_EQ(dev.live, 0);
}

// A clip record as the op walk leaves it: `draws` is where this frame draws
// through it, `area` all it may cover.
pathOp maskOp(uint64_t geometry, Rectangle area, Rectangle draws, Point off = {}) {
  pathOp p;
  p.geometry = geometry;
  p.intersect = area;
  p.clip = draws;
  p.off = off;
  p.path = true;
  return p;
}

TEST(PackStencilsTest, EmptyClipsAreDroppedAndTheRestPlaced) {
  fake::Device dev;
  renderer r(&dev);
  pathOp a = maskOp(1, image::Rect(0, 0, 10, 10), image::Rect(0, 0, 10, 10)), b,
         c = maskOp(2, image::Rect(5, 5, 25, 15), image::Rect(5, 5, 25, 15));
  std::vector<pathOp*> ops{&a, &b, &c};
  r.packStencils(ops, {100, 100});
  EXPECT_THAT(ops, ElementsAre(&a, &c));
  EXPECT_EQ(a.place, (placement{0, {0, 0}}));
  EXPECT_EQ(c.place.Idx, 0);
  EXPECT_TRUE(a.stencil);
  EXPECT_TRUE(c.stencil);
  r.release();
  EXPECT_EQ(dev.live, 0);
}

// A mask is stencilled over all the area its path may cover, once: the frames
// after find it in its page as long as its geometry, place and area stay.
TEST(PackStencilsTest, AMaskComesBackFromItsPageWhileNothingOfItChanges) {
  fake::Device dev;
  renderer r(&dev);
  const Rectangle area = image::Rect(10, 10, 60, 40);
  pathOp a = maskOp(1, area, image::Rect(10, 10, 20, 20));
  std::vector<pathOp*> ops{&a};
  r.packStencils(ops, {100, 100});
  EXPECT_EQ(a.clip, area);  // not only where this frame draws
  ASSERT_TRUE(a.stencil);
  const placement first = a.place;

  struct Case {
    const char* name;
    pathOp op;
    bool stencil;
  };
  const Case cases[] = {
      {"the same, drawn elsewhere in it", maskOp(1, area, image::Rect(30, 20, 40, 30)), false},
      {"other geometry", maskOp(2, area, area), true},
      {"moved by whole pixels", maskOp(1, area, area, {3, 0}), true},
      {"another area", maskOp(1, image::Rect(10, 10, 50, 40), image::Rect(10, 10, 50, 40)), true},
      {"partly outside the window", maskOp(1, image::Rect(-20, 10, 60, 40), area), true},
  };
  std::vector<Rectangle> taken{{first.Pos, first.Pos + area.Size()}};
  for (const Case& c : cases) {
    pathOp p = c.op;
    std::vector<pathOp*> f{&p};
    r.packStencils(f, {100, 100});
    EXPECT_EQ(p.stencil, c.stencil) << c.name;
    if (!c.stencil) {
      EXPECT_EQ(p.place, first) << c.name;
      continue;
    }
    // New masks go where no kept one lies, in space not drawn since the
    // page was cleared.
    const Rectangle at{p.place.Pos, p.place.Pos + p.clip.Size()};
    for (const Rectangle& t : taken) EXPECT_TRUE(at.Intersect(t).Empty()) << c.name;
    taken.push_back(at);
  }
  // The second of two equal masks in one frame shares the first's.
  pathOp x = maskOp(7, area, area), y = maskOp(7, area, area);
  std::vector<pathOp*> two{&x, &y};
  r.packStencils(two, {100, 100});
  EXPECT_TRUE(x.stencil);
  EXPECT_FALSE(y.stencil);
  EXPECT_EQ(x.place, y.place);
  r.release();
}

// When the pages are full, every mask goes and the frame's masks are packed
// and stencilled anew into cleared pages.
TEST(PackStencilsTest, FullPagesStartOverWithTheFramesMasks) {
  fake::Device dev;
  renderer r(&dev);
  const Point vp{kMinMaskPage / 2, kMinMaskPage / 2};
  const Rectangle area{{}, vp};
  // Four masks fill a page; two pages are kept.
  uint64_t geometry = 0;
  auto frame = [&](int n, std::vector<pathOp>* store) {
    store->clear();
    for (int i = 0; i < n; i++) store->push_back(maskOp(++geometry, area, area));
    std::vector<pathOp*> ops;
    for (auto& p : *store) ops.push_back(&p);
    r.packStencils(ops, vp);
  };
  std::vector<pathOp> f;
  frame(3, &f);
  const int resets = r.masks.resets;
  frame(3, &f);
  frame(2, &f);
  EXPECT_EQ(r.masks.resets, resets);
  EXPECT_EQ(r.masks.packer.pages, 2);
  frame(3, &f);  // no room left
  EXPECT_EQ(r.masks.resets, resets + 1);
  EXPECT_EQ(r.masks.packer.pages, 1);
  for (const pathOp& p : f) {
    EXPECT_TRUE(p.stencil);
    EXPECT_EQ(p.place.Idx, 0);
  }
  EXPECT_THAT(r.masks.fresh, ::testing::Each(true));
  // A frame that needs three pages may use six from then on.
  frame(9, &f);
  EXPECT_EQ(r.masks.resets, resets + 2);
  EXPECT_EQ(r.masks.packer.pages, 3);
  frame(9, &f);
  EXPECT_EQ(r.masks.resets, resets + 2);
  EXPECT_EQ(r.masks.packer.pages, 5);
  frame(9, &f);  // six slots left
  EXPECT_EQ(r.masks.resets, resets + 3);
  r.release();
}

TEST(PackLayersTest, NestedLayersStartPagesAndEmptyOnesGo) {
  fake::Device dev;
  renderer r(&dev);
  std::vector<opacityLayer> ls(4);
  ls[0] = {0.5f, -1, 0, 0, 4, image::Rect(0, 0, 10, 10), {}};
  ls[1] = {0.5f, 0, 1, 1, 2, image::Rect(20, 20, 30, 30), {}};
  ls[2] = {0.5f, -1, 0, 4, 4, {}, {}};  // nothing drawn
  ls[3] = {0.5f, -1, 0, 4, 5, image::Rect(0, 0, 5, 5), {}};
  auto out = r.packLayers(ls);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].clip, image::Rect(0, 0, 30, 30));  // grew by its child
  EXPECT_EQ(out[0].place.Idx, 0);
  EXPECT_EQ(out[1].place.Idx, 1);  // nested: a page of its own
  EXPECT_EQ(out[2].place.Idx, 1);  // top-level layers share pages
  r.release();
}

}  // namespace
}  // namespace ruvo::gpu
