// For the windows' tests: the texts a recorded frame draws, in drawing
// order, each with the window position of the label's origin, read back
// from the labels' semantic ops.
#pragma once

#include <string>
#include <vector>

#include "ruvo/f32/f32.h"
#include "ruvo/image/image.h"
#include "ruvo/internal/ops/ops.h"
#include "ruvo/internal/ops/walk_testing.h"
#include "ruvo/op/op.h"

namespace kavrin::ui::testing {

struct DrawnText {
  std::string text;
  ruvo::image::Point at;
};

inline std::vector<DrawnText> drawnTexts(const ruvo::op::Ops& o) {
  namespace iops = ruvo::internal::ops;
  std::vector<DrawnText> out;
  iops::testing::walk(o, [&](const iops::EncodedOp& e, const ruvo::f32::Affine2D& t) {
    if (e.Data[0] != iops::TypeSemanticLabel) return;
    const std::string* s = e.Refs[0].Get<std::string>();
    const ruvo::f32::Point p = t.Transform({0, 0});
    out.push_back({s ? *s : std::string(), {static_cast<int>(p.X), static_cast<int>(p.Y)}});
  });
  return out;
}

// Just the texts.
inline std::vector<std::string> textsOf(const ruvo::op::Ops& o) {
  std::vector<std::string> out;
  for (auto& d : drawnTexts(o)) out.push_back(d.text);
  return out;
}

inline const DrawnText* findText(const std::vector<DrawnText>& ts, const std::string& s) {
  for (const auto& t : ts)
    if (t.text == s) return &t;
  return nullptr;
}

}  // namespace kavrin::ui::testing
