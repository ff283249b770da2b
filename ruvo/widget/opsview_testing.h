// For widget tests: what a recorded frame draws and declares, read back
// from its op list the way the renderer and the router read it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "ruvo/f32/f32.h"
#include "ruvo/image/image.h"
#include "ruvo/internal/ops/ops.h"
#include "ruvo/internal/ops/walk_testing.h"
#include "ruvo/io/event/tag.h"
#include "ruvo/op/op.h"

namespace ruvo::widget::testing {

namespace iops = internal::ops;

// One paint: its material and where it is clipped to, in window pixels.
struct Paint {
  image::NRGBA color;
  // The image when the material is one, else nullptr.
  const image::RGBA* img = nullptr;
  // The image's filter, as its op wrote it (op::paint::ImageFilter).
  uint8_t filter = 0;
  // The intersection of the pushed clip bounds.
  image::Rectangle clip;
  // The innermost clip's shape and stroke width (0 for a fill).
  iops::Shape shape = iops::Rect;
  float stroke = 0;
  // The innermost clip's edges go on whole device pixels (borders, lines).
  bool snap = false;
  f32::Affine2D t;
};

struct Clip {
  image::Rectangle bounds;
  iops::Shape shape = iops::Rect;
  float stroke = 0;
  bool snap = false;
};

// Painted triangles, one vertex colour each: where their vertices lie
// (window pixels) and the clip in force.
struct Triangles {
  image::NRGBA color;
  std::vector<f32::Point> vertices;
  image::Rectangle clip;
  // The smallest rectangle of whole pixels holding every vertex.
  image::Rectangle Bounds() const {
    image::Rectangle b;
    for (size_t i = 0; i < vertices.size(); i++) {
      const image::Rectangle p{{static_cast<int>(std::floor(vertices[i].X)), static_cast<int>(std::floor(vertices[i].Y))},
                               {static_cast<int>(std::ceil(vertices[i].X)), static_cast<int>(std::ceil(vertices[i].Y))}};
      b = i == 0 ? p : image::Rectangle{{std::min(b.Min.X, p.Min.X), std::min(b.Min.Y, p.Min.Y)},
                                        {std::max(b.Max.X, p.Max.X), std::max(b.Max.Y, p.Max.Y)}};
    }
    return b;
  }
};

struct OpsView {
  std::vector<Paint> paints;
  // Each triangle op's vertices, grouped by colour in their order.
  std::vector<Triangles> triangles;
  std::vector<Clip> clips;
  std::vector<int> classes;
  std::vector<bool> selected, enabled;
  std::vector<uint64_t> actions;
  std::vector<event::Tag> inputs;
};

inline image::Rectangle mapRect(const f32::Affine2D& t, image::Rectangle r) {
  const f32::Point a = t.Transform({static_cast<float>(r.Min.X), static_cast<float>(r.Min.Y)});
  const f32::Point b = t.Transform({static_cast<float>(r.Max.X), static_cast<float>(r.Max.Y)});
  auto lo = [](float x, float y) { return static_cast<int>(std::floor(std::min(x, y))); };
  auto hi = [](float x, float y) { return static_cast<int>(std::ceil(std::max(x, y))); };
  return {{lo(a.X, b.X), lo(a.Y, b.Y)}, {hi(a.X, b.X), hi(a.Y, b.Y)}};
}

inline OpsView view(const op::Ops& o) {
  OpsView v;
  struct clipEntry {
    image::Rectangle r;
    Clip c;
  };
  std::vector<clipEntry> cstack;
  float pendingStroke = 0;
  image::NRGBA color;
  const image::RGBA* img = nullptr;
  uint8_t filter = 0;
  bool trianglesNext = false;
  const bool whole = iops::testing::walk(o, [&](const iops::EncodedOp& e, const f32::Affine2D& t) {
    switch (e.Data[0]) {
      case iops::TypeStroke: {
        uint32_t bits = 0;
        for (int i = 0; i < 4; i++) bits |= uint32_t{e.Data[1 + i]} << (8 * i);
        pendingStroke = std::bit_cast<float>(bits);
        break;
      }
      case iops::TypeClip: {
        iops::ClipOp c;
        c.Decode(e.Data);
        const image::Rectangle b = mapRect(t, c.Bounds);
        const image::Rectangle within = cstack.empty() ? b : cstack.back().r.Intersect(b);
        Clip cl{b, c.Shape, pendingStroke, c.Snap};
        cstack.push_back({within, cl});
        v.clips.push_back(cl);
        pendingStroke = 0;
        break;
      }
      case iops::TypePopClip:
        cstack.pop_back();
        break;
      case iops::TypeColor:
        color = {e.Data[1], e.Data[2], e.Data[3], e.Data[4]};
        img = nullptr;
        break;
      case iops::TypeImage:
        img = e.Refs[0].Get<image::RGBA>();
        filter = e.Data[1];
        color = {};
        break;
      case iops::TypePaint: {
        Paint p{color, img, filter, cstack.empty() ? image::Rectangle{} : cstack.back().r};
        if (!cstack.empty()) {
          p.shape = cstack.back().c.shape;
          p.stroke = cstack.back().c.stroke;
          p.snap = cstack.back().c.snap;
        }
        p.t = t;
        v.paints.push_back(p);
        break;
      }
      case iops::TypeTriangles:
        trianglesNext = true;
        break;
      case iops::TypeAux: {
        if (!std::exchange(trianglesNext, false)) break;
        const image::Rectangle clip = cstack.empty() ? image::Rectangle{} : cstack.back().r;
        auto f32At = [&](size_t at) {
          uint32_t bits = 0;
          for (size_t i = 0; i < 4; i++) bits |= uint32_t{e.Data[at + i]} << (8 * i);
          return std::bit_cast<float>(bits);
        };
        for (size_t at = 1; at + iops::TrianglesVertexSize <= e.Data.size(); at += iops::TrianglesVertexSize) {
          const image::NRGBA c{e.Data[at + 8], e.Data[at + 9], e.Data[at + 10], e.Data[at + 11]};
          if (v.triangles.empty() || !(v.triangles.back().color == c) || v.triangles.back().clip != clip) {
            v.triangles.push_back({c, {}, clip});
          }
          v.triangles.back().vertices.push_back(t.Transform({f32At(at), f32At(at + 4)}));
        }
        break;
      }
      case iops::TypeSemanticClass:
        v.classes.push_back(e.Data[1]);
        break;
      case iops::TypeSemanticSelected:
        v.selected.push_back(e.Data[1] != 0);
        break;
      case iops::TypeSemanticEnabled:
        v.enabled.push_back(e.Data[1] != 0);
        break;
      case iops::TypeActionInput:
        v.actions.push_back(e.Data[1]);
        break;
      case iops::TypeInput:
        v.inputs.push_back(event::Tag::FromRef(e.Refs[0]));
        break;
    }
  });
  EXPECT_TRUE(whole) << "read to the end with every transform popped";
  EXPECT_TRUE(cstack.empty());
  return v;
}

}  // namespace ruvo::widget::testing
