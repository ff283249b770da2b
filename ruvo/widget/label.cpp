/*
 * Shapes a string, paints its glyphs and reports the space they take. The shaper hands out the
 * laid-out glyphs one at a time; the iterator measures them and paints them in batches, and its
 * totals then give the clip, size and baseline. LayoutString has to run before the first
 * NextGlyph.
 */
#include "ruvo/widget/label.h"

#include <algorithm>

#include "ruvo/io/semantic/semantic.h"
#include "ruvo/op/clip/clip.h"
#include "ruvo/widget/index.h"

namespace ruvo::widget {

layout::Dimensions Label::Layout(const layout::Context& gtx, text::Shaper& lt, const font::Font& font,
                                 unit::Sp size, std::string_view txt, const op::CallOp& textMaterial) const {
  return LayoutDetailed(gtx, lt, font, size, txt, textMaterial).first;
}

std::pair<layout::Dimensions, TextInfo> Label::LayoutDetailed(const layout::Context& gtx, text::Shaper& lt,
                                                              const font::Font& font, unit::Sp size,
                                                              std::string_view txt,
                                                              const op::CallOp& textMaterial) const {
  const layout::Constraints cs = gtx.Constraints;
  text::Parameters p;
  p.Font = font;
  p.PxPerEm = fixedI(gtx.Sp(size));
  p.MaxLines = MaxLines;
  p.Truncator = Truncator;
  p.Alignment = Alignment;
  p.WrapPolicy = WrapPolicy;
  p.MaxWidth = cs.Max.X;
  p.MinWidth = cs.Min.X;
  p.Locale = gtx.Locale;
  p.LineHeight = fixedI(gtx.Sp(LineHeight));
  p.LineHeightScale = LineHeightScale;
  lt.LayoutString(txt, p);

  op::Ops& o = *gtx.Ops;
  // The glyphs are recorded first because the clip pushed around them needs the padding, which is
  // known only after the loop.
  auto m = op::Record(o);
  textIterator it{.viewport = {{0, 0}, cs.Max}, .maxLines = MaxLines, .material = textMaterial};
  semantic::LabelOp{txt}.Add(o);
  glyphBatch batch;
  while (auto g = lt.NextGlyph()) {
    if (!it.paintGlyph(gtx, lt, *g, batch)) break;
  }
  op::CallOp call = m.Stop();

  auto c = op::clip::Rect{it.padding.Min, cs.Max + it.padding.Max}.Push(o);
  call.Add(o);
  layout::Dimensions dims;
  dims.Size = cs.Constrain(it.bounds.Size());
  // Counted up from the bottom of the constrained size: a first baseline at 15 in a box forced to
  // 50 high gives 35.
  dims.Baseline = dims.Size.Y - it.baseline;
  c.Pop();
  return {dims, TextInfo{it.truncated}};
}

}  // namespace ruvo::widget
