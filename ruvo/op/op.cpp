/*
 * Writes macros, calls and transforms into an op list. Record reserves a header that Stop
 * completes, and the CallOp from Stop replays the span behind that header wherever it is added. A
 * transform's Push keeps the stack and macro numbers that its Pop hands back, so that a pop out of
 * order can be told.
 */
#include "ruvo/op/op.h"

#include <bit>

#include "base/bytes.h"
#include "ruvo/internal/fatal/fatal.h"

namespace ruvo::op {

namespace iops = internal::ops;

MacroOp Record(Ops& o) {
  MacroOp m;
  m.ops_ = &o.Internal;
  m.id_ = iops::PushMacro(o.Internal);
  m.pc_ = iops::PCFor(o.Internal);
  // Filled in by Stop; zero end fields mark a span still being recorded.
  iops::Write(o.Internal, iops::TypeMacroLen)[0] = iops::TypeMacro;
  return m;
}

CallOp MacroOp::Stop() {
  // A handle that Record never made stops no recording.
  if (ops_ == nullptr) internal::fatal::Fatal("unbalanced operation");
  // This comes before the header is filled in, so a recording stopped out of order ends here.
  iops::PopMacro(*ops_, id_);
  iops::FillMacro(*ops_, pc_);
  CallOp c;
  c.ops_ = ops_;
  // The span starts behind the header: for a macro at byte 0 that is byte 9. The header holds no
  // references, so that count stays.
  c.start_ = {pc_.data + iops::TypeMacroLen, pc_.refs};
  c.end_ = iops::PCFor(*ops_);
  return c;
}

void CallOp::Add(Ops& o) const {
  if (ops_ == nullptr) return;
  iops::AddCall(o.Internal, ops_, start_, end_);
  if (owner_ != nullptr) o.Internal.KeepAlive(owner_);
}

CallOp CallOp::Owned(std::shared_ptr<const void> owner) const {
  CallOp c = *this;
  c.owner_ = std::move(owner);
  return c;
}

TransformOp Offset(image::Point p) {
  return TransformOp(f32::AffineId().Offset({static_cast<float>(p.X), static_cast<float>(p.Y)}));
}

TransformOp Affine(f32::Affine2D a) { return TransformOp(a); }

TransformStack TransformOp::Push(Ops& o) const {
  auto [id, macroID] = iops::PushOp(o.Internal, iops::TransStack);
  add(o, true);
  TransformStack s;
  s.id_ = id;
  s.macroID_ = macroID;
  s.ops_ = &o.Internal;
  return s;
}

void TransformOp::Add(Ops& o) const { add(o, false); }

void TransformOp::add(Ops& o, bool push) const {
  auto d = iops::Write(o.Internal, iops::TypeTransformLen);
  d[0] = iops::TypeTransform;
  d[1] = push ? 1 : 0;
  auto e = t_.Elems();
  // Six little-endian floats, row by row, follow the opcode and the push flag: 2 + 6 * 4 = 26
  // bytes.
  const float v[6] = {e.sx, e.hx, e.ox, e.hy, e.sy, e.oy};
  for (int i = 0; i < 6; i++) base::StoreLE32(&d[2 + 4 * i], std::bit_cast<uint32_t>(v[i]));
}

void TransformStack::Pop() {
  if (ops_ == nullptr) internal::fatal::Fatal("unbalanced operation");
  iops::PopOp(*ops_, iops::TransStack, id_, macroID_);
}

}  // namespace ruvo::op
