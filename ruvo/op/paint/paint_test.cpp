/*
 * Checks the bytes and references that materials, fills and triangles leave in an op list. The
 * colour and gradient tests compare whole byte strings, while the triangle test reads the vertices
 * back through a reader. The image tests look at the references next to the bytes: which image and
 * handle each op names, how long the list keeps them, and how other image kinds are converted.
 */
#include "ruvo/op/paint/paint.h"

#include <gtest/gtest.h>

#include <bit>
#include <optional>
#include <vector>

namespace ruvo::op::paint {
namespace {

namespace iops = internal::ops;

std::vector<uint8_t> bytes(const Ops& o) { return {o.Internal.Data().begin(), o.Internal.Data().end()}; }

TEST(Paint, FillWritesColourThenPaint) {
  Ops o;
  Fill(o, {1, 2, 3, 4});
  EXPECT_EQ(bytes(o), (std::vector<uint8_t>{209, 1, 2, 3, 4, 208}));
}

TEST(Paint, LinearGradientGoldenBytes) {
  Ops o;
  LinearGradientOp{{1, 2}, {10, 20, 30, 40}, {-1, 0.5f}, {50, 60, 70, 80}}.Add(o);
  // Both points come before both colours, and each coordinate is a little-endian float.
  EXPECT_EQ(bytes(o), (std::vector<uint8_t>{210, 0,  0,    0x80, 0x3f,  // 1
                                            0,   0,  0,    0x40,        // 2
                                            0,   0,  0x80, 0xbf,        // -1
                                            0,   0,  0,    0x3f,        // 0.5
                                            10,  20, 30,   40,   50,   60, 70, 80}));
}

TEST(Paint, FillShapeClipsAroundTheFill) {
  Ops o;
  FillShape(o, {9, 9, 9, 255}, clip::Rect{{0, 0}, {4, 4}}.Op());
  auto d = bytes(o);
  // The clip takes 19 bytes, the colour 5, the paint 1 and the pop 1, in that order, so the fill
  // lies inside the clip.
  ASSERT_EQ(d.size(), 19u + 6u + 1u);
  EXPECT_EQ(d[0], iops::TypeClip);
  EXPECT_EQ(d[19], iops::TypeColor);
  EXPECT_EQ(d[24], iops::TypePaint);
  EXPECT_EQ(d[25], iops::TypePopClip);
}

float f32At(std::span<const uint8_t> d, size_t at) {
  // Puts the float together byte by byte, lowest first, so the result does not depend on the
  // machine's byte order.
  uint32_t u = uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
  return std::bit_cast<float>(u);
}

TEST(Paint, TrianglesGoWholeIntoARecordingOfTheirOwn) {
  Ops o;
  // The fourth vertex starts no whole triangle and is left out.
  const std::vector<Vertex> v{{{1, 2}, {10, 20, 30, 40}, {3, 4}},
                              {{5, 6}, {1, 2, 3, 4}},
                              {{7, 8}, {5, 6, 7, 8}},
                              {{9, 9}, {9, 9, 9, 9}}};
  PaintTriangles(o, v);
  iops::Reader r;
  r.Reset(&o.Internal);
  auto t = r.Decode();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Data[0], iops::TypeTriangles);
  // The vertices follow the triangles op directly, because the reader goes through the call into
  // their recording.
  auto aux = r.Decode();
  ASSERT_TRUE(aux);
  ASSERT_EQ(aux->Data[0], iops::TypeAux);
  const auto d = aux->Data.subspan(1);
  ASSERT_EQ(d.size(), 3u * iops::TrianglesVertexSize);
  EXPECT_EQ(f32At(d, 0), 1);
  EXPECT_EQ(f32At(d, 4), 2);
  EXPECT_EQ((std::vector<uint8_t>{d[8], d[9], d[10], d[11]}), (std::vector<uint8_t>{10, 20, 30, 40}));
  EXPECT_EQ(f32At(d, 12), 3);
  EXPECT_EQ(f32At(d, 16), 4);
  // A vertex without an edge covers everything: distance 0, edge at 1.
  EXPECT_EQ(f32At(d, 20), 5);
  // The second vertex starts at byte 20, so its edge lies at 32 and 36; the third starts at 40.
  EXPECT_EQ(f32At(d, 32), 0);
  EXPECT_EQ(f32At(d, 36), 1);
  EXPECT_EQ(f32At(d, 40), 7);
  EXPECT_FALSE(r.Decode());
}

TEST(Paint, TrianglesOfFewerThanThreeVerticesWriteNothing) {
  Ops o;
  PaintTriangles(o, {});
  const std::vector<Vertex> two{{{1, 2}, {1, 1, 1, 1}}, {{3, 4}, {1, 1, 1, 1}}};
  PaintTriangles(o, two);
  // Not even an empty recording is left behind.
  EXPECT_TRUE(bytes(o).empty());
}

TEST(Image, RGBASourceIsReferencedWithAFreshHandle) {
  auto img = std::make_shared<image::RGBA>(image::Rect(0, 0, 3, 2));
  ImageOp a = NewImageOp(img), b = NewImageOp(img);
  // The filter belongs to the ImageOp and not to the image, so `b` keeps the linear default.
  a.Filter = FilterNearest;
  EXPECT_EQ(a.Size(), image::Pt(3, 2));
  Ops o;
  a.Add(o);
  b.Add(o);
  a.Add(o);
  EXPECT_EQ(bytes(o), (std::vector<uint8_t>{207, 1, 207, 0, 207, 1}));
  auto refs = o.Internal.Refs();
  // Each image op adds two references, the image and then its handle: images are at 0, 2 and 4,
  // handles at 1, 3 and 5.
  ASSERT_EQ(refs.size(), 6u);
  EXPECT_EQ(refs[0].Get<image::RGBA>(), img.get());
  EXPECT_EQ(refs[2].Get<image::RGBA>(), img.get());
  EXPECT_TRUE(refs[1].Is<ImageHandle>());
  EXPECT_NE(refs[1], refs[3]);  // two NewImageOp calls, two handles
  EXPECT_EQ(refs[1], refs[5]);  // the same ImageOp, the same handle
}

TEST(Image, HandlesNeverRepeatAnID) {
  auto img = std::make_shared<image::RGBA>(image::Rect(0, 0, 1, 1));
  Ops o;
  // The ImageOp is gone at the end of this statement. The list keeps its handle alive, so the IDs
  // can still be read through the references below.
  NewImageOp(img).Add(o);
  NewImageOp(img).Add(o);
  auto refs = o.Internal.Refs();
  ASSERT_EQ(refs.size(), 4u);
  uint64_t a = refs[1].Get<ImageHandle>()->ID(), b = refs[3].Get<ImageHandle>()->ID();
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  // A handle made in a freed one's storage is still a new identity.
  std::optional<ImageHandle> h;
  h.emplace();
  uint64_t first = h->ID();
  h.reset();
  // The optional builds the second handle in the same storage, so the two share an address and
  // only the ID can tell them apart.
  h.emplace();
  EXPECT_NE(h->ID(), first);
}

TEST(Image, ListKeepsTheImageAliveUntilReset) {
  Ops o;
  std::weak_ptr<image::RGBA> weak;
  {
    auto img = std::make_shared<image::RGBA>(image::Rect(0, 0, 1, 1));
    weak = img;
    NewImageOp(img).Add(o);
  }
  // The image's own pointer and the ImageOp ended with the block, so the list is what still holds
  // the image.
  EXPECT_FALSE(weak.expired());
  o.Reset();
  EXPECT_TRUE(weak.expired());
}

TEST(Image, UniformEmptyAndConverted) {
  Ops o;
  NewImageOp(std::make_shared<image::Uniform>(image::NRGBA{1, 2, 3, 4})).Add(o);
  // A uniform image is written as a plain colour op, without references.
  EXPECT_EQ(bytes(o), (std::vector<uint8_t>{209, 1, 2, 3, 4}));

  Ops none;
  // An image without pixels and an ImageOp without a source both write nothing.
  NewImageOp(std::make_shared<image::RGBA>()).Add(none);
  ImageOp().Add(none);
  EXPECT_TRUE(none.Internal.Data().empty());
  EXPECT_EQ(ImageOp().Size(), image::Pt(0, 0));

  auto n = std::make_shared<image::NRGBAImage>(image::Rect(5, 5, 7, 6));
  // The pixel at (6, 5) is the second of the only row, since the image spans 5 to 7 across and 5
  // to 6 down.
  n->Set(6, 5, {255, 0, 0, 128});
  ImageOp conv = NewImageOp(n);
  EXPECT_EQ(conv.Size(), image::Pt(2, 1));
  Ops c;
  conv.Add(c);
  const image::RGBA* rgba = c.Internal.Refs()[0].Get<image::RGBA>();
  ASSERT_NE(rgba, nullptr);
  EXPECT_EQ(rgba->Rect, image::Rect(0, 0, 2, 1));
  // With 4 bytes to a pixel, the second one starts at byte 4. Its red is 255 * 128 / 255 = 128,
  // and its alpha at byte 7 stays 128.
  EXPECT_EQ(rgba->Pix[4], 128);  // premultiplied red at (1, 0)
  EXPECT_EQ(rgba->Pix[7], 128);
}

}  // namespace
}  // namespace ruvo::op::paint
