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

TEST(PackStencilsTest, EmptyClipsAreDroppedAndTheRestPlaced) {
  fake::Device dev;
  renderer r(&dev);
  pathOp a, b, c;
  a.clip = image::Rect(0, 0, 10, 10);
  c.clip = image::Rect(5, 5, 25, 15);
  std::vector<pathOp*> ops{&a, &b, &c};
  r.packStencils(ops);
  EXPECT_THAT(ops, ElementsAre(&a, &c));
  EXPECT_EQ(a.place, (placement{0, {0, 0}}));
  EXPECT_EQ(c.place.Idx, 0);
  r.release();
  EXPECT_EQ(dev.live, 0);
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
