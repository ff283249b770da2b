/*
 * Records ops into a byte list with references beside it, and reads such lists back. Writers
 * append zeroed bytes for the caller to fill, while id stacks catch pushes and pops that do not
 * pair up. A macro's body is recorded in place and stepped over when reached; it is read only
 * through a Call op that names its span. Reader::Decode follows those calls with a stack of return
 * positions and hands out the remaining ops one by one. Calls marked by a Defer op are copied into
 * the reader's own list, which it reads after the main one ends.
 */
#include "ruvo/internal/ops/ops.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "base/bytes.h"
#include "ruvo/internal/fatal/fatal.h"

namespace ruvo::internal::ops {

using fatal::Fatal;

namespace {

// Opcodes that are not set here keep Size 0, which Decode reports as unknown. The reference count
// must equal what the op's writer pushes, or the reader's position in the references drifts for
// all later ops.
constexpr std::array<OpProp, 256> makeOpProps() {
  std::array<OpProp, 256> p{};
  auto set = [&p](OpType t, int size, int refs) {
    p[t] = OpProp{static_cast<uint8_t>(size), static_cast<uint8_t>(refs)};
  };
  set(TypeMacro, TypeMacroLen, 0);
  set(TypeCall, TypeCallLen, 1);
  set(TypeDefer, TypeDeferLen, 0);
  set(TypeTransform, TypeTransformLen, 0);
  set(TypePopTransform, TypePopTransformLen, 0);
  set(TypePushOpacity, TypePushOpacityLen, 0);
  set(TypePopOpacity, TypePopOpacityLen, 0);
  set(TypeImage, TypeImageLen, 2);
  set(TypePaint, TypePaintLen, 0);
  set(TypeColor, TypeColorLen, 0);
  set(TypeLinearGradient, TypeLinearGradientLen, 0);
  set(TypePass, TypePassLen, 0);
  set(TypePopPass, TypePopPassLen, 0);
  set(TypeInput, TypeInputLen, 1);
  set(TypeKeyInputHint, TypeKeyInputHintLen, 1);
  set(TypeSave, TypeSaveLen, 0);
  set(TypeLoad, TypeLoadLen, 0);
  set(TypeAux, TypeAuxLen, 0);
  set(TypeClip, TypeClipLen, 0);
  set(TypePopClip, TypePopClipLen, 0);
  set(TypeCursor, TypeCursorLen, 0);
  set(TypePath, TypePathLen, 0);
  set(TypeStroke, TypeStrokeLen, 0);
  set(TypeSemanticLabel, TypeSemanticLabelLen, 1);
  set(TypeSemanticDesc, TypeSemanticDescLen, 1);
  set(TypeSemanticClass, TypeSemanticClassLen, 0);
  set(TypeSemanticSelected, TypeSemanticSelectedLen, 0);
  set(TypeSemanticEnabled, TypeSemanticEnabledLen, 0);
  set(TypeActionInput, TypeActionInputLen, 0);
  set(TypeTriangles, TypeTrianglesLen, 0);
  return p;
}

// Call frames nest only as deep as recorded macros do; a deeper chain means
// a corrupted list whose calls loop.
constexpr size_t kMaxCallDepth = 4096;

// Indexed by StackKind, so the order must follow that enum.
constexpr OpType popOps[kNumStacks] = {TypePopClip, TypePopTransform, TypePopPass, TypePopOpacity};

float loadF32(const uint8_t* p) { return std::bit_cast<float>(base::LoadLE32(p)); }

// Bytes position first, then reference position, the order in which FillMacro and AddCall store
// them.
PC loadPC(const uint8_t* p) { return {base::LoadLE32(p), base::LoadLE32(p + 4)}; }

}  // namespace

const std::array<OpProp, 256> opProps = makeOpProps();

// Numbers start at 1, so a default Key with version 0 matches no list until the counter wraps. The
// atomic keeps numbers distinct for lists made on different threads.
uint32_t nextOpsVersion() {
  static std::atomic<uint32_t> counter{0};
  return ++counter;
}

void Ops::Reset() {
  version_ = nextOpsVersion();
  data_.clear();
  refs_.clear();
  // Clear the slots so nothing stays reachable, but keep them for reuse.
  for (size_t i = 0; i < numStrings_; i++) stringRefs_[i].clear();
  numStrings_ = 0;
  nextStateID_ = 0;
  multipOp_ = false;
  macroStack_ = {};
  stacks_ = {};
  keep_.clear();
}

// The new bytes are zero. The span is valid only until the list grows again, since the vector may
// move, so callers must fill it before the next write.
std::span<uint8_t> Ops::grow(int n) {
  size_t start = data_.size();
  data_.resize(start + static_cast<size_t>(n));
  return std::span<uint8_t>(data_).subspan(start);
}

std::span<uint8_t> Write(Ops& o, int n) {
  if (o.multipOp_) Fatal("cannot mix multi ops with single ones");
  return o.grow(n);
}

std::span<uint8_t> Write1(Ops& o, int n, Ref ref) {
  auto d = Write(o, n);
  o.refs_.push_back(ref);
  return d;
}

std::span<uint8_t> Write2(Ops& o, int n, Ref ref1, Ref ref2) {
  auto d = Write(o, n);
  o.refs_.push_back(ref1);
  o.refs_.push_back(ref2);
  return d;
}

std::span<uint8_t> Write1String(Ops& o, int n, std::string_view s) {
  auto d = Write(o, n);
  // Adds a slot only when the spare ones kept by Reset are used up. The reference is to the slot's
  // address, which stays the same as the deque grows at its end.
  if (o.numStrings_ == o.stringRefs_.size()) o.stringRefs_.emplace_back();
  std::string& slot = o.stringRefs_[o.numStrings_++];
  slot.assign(s);
  o.refs_.push_back(Ref::Of(&slot));
  return d;
}

void BeginMulti(Ops& o) {
  if (o.multipOp_) Fatal("cannot interleave multi ops");
  o.multipOp_ = true;
}

std::span<uint8_t> WriteMulti(Ops& o, int n) {
  if (!o.multipOp_) Fatal("cannot use multi ops in single ops");
  return o.grow(n);
}

void EndMulti(Ops& o) {
  if (!o.multipOp_) Fatal("cannot end non multi ops");
  o.multipOp_ = false;
}

namespace {

// Ids start at 1, leaving 0 for an empty stack, and are not reused after a pop. Push, push, pop,
// push gives ids 1, 2 and 3, and the third has prev 1, so a stale id is noticed.
StackID pushStack(stack& s) {
  s.nextID++;
  StackID sid{s.nextID, s.currentID};
  s.currentID = sid.id;
  return sid;
}

void popStack(stack& s, StackID sid) {
  if (s.currentID != sid.id) Fatal("unbalanced operation");
  s.currentID = sid.prev;
}

}  // namespace

std::pair<StackID, uint32_t> PushOp(Ops& o, StackKind kind) {
  return {pushStack(o.stacks_[kind]), o.macroStack_.currentID};
}

// The macro is checked first: a push and its pop on different sides of a macro boundary would not
// be replayed together. The pop ops are all one byte long, hence the write of 1.
void PopOp(Ops& o, StackKind kind, StackID sid, uint32_t macroID) {
  if (o.macroStack_.currentID != macroID) Fatal("stack push and pop must not cross macro boundary");
  popStack(o.stacks_[kind], sid);
  Write(o, 1)[0] = popOps[kind];
}

StackID PushMacro(Ops& o) { return pushStack(o.macroStack_); }

void PopMacro(Ops& o, StackID id) { popStack(o.macroStack_, id); }

// Call this once the body is complete, as the end is wherever the list stops now. The 9 bytes at
// `start` must already be there: the opcode, then the end positions at 1 and 5.
void FillMacro(Ops& o, PC start) {
  uint8_t* d = o.data_.data() + start.data;
  d[0] = TypeMacro;
  base::StoreLE32(d + 1, static_cast<uint32_t>(o.data_.size()));
  base::StoreLE32(d + 5, static_cast<uint32_t>(o.refs_.size()));
}

PC PCFor(const Ops& o) {
  return {static_cast<uint32_t>(o.data_.size()), static_cast<uint32_t>(o.refs_.size())};
}

uint32_t CurrentMacro(const Ops& o) { return o.macroStack_.currentID; }

void AddCall(Ops& o, const Ops* callee, PC start, PC end) {
  auto d = Write1(o, TypeCallLen, Ref::Of(callee));
  d[0] = TypeCall;
  base::StoreLE32(&d[1], start.data);
  base::StoreLE32(&d[5], start.refs);
  base::StoreLE32(&d[9], end.data);
  base::StoreLE32(&d[13], end.refs);
}

void EncodeCommand(std::span<uint8_t> out, const scene::Command& c) {
  if (out.size() < static_cast<size_t>(scene::CommandSize)) Fatal("invalid op");
  scene::EncodeCommand(out.data(), c);
}

scene::Command DecodeCommand(std::span<const uint8_t> in) {
  if (in.size() < static_cast<size_t>(scene::CommandSize)) Fatal("invalid op");
  return scene::DecodeCommand(in.data());
}

// Layout: opcode, four signed 32-bit bounds at 1, 5, 9 and 13, the flag bits at 17 and the shape
// at 18, 19 bytes in all.
void ClipOp::Decode(std::span<const uint8_t> data) {
  if (data.size() < static_cast<size_t>(TypeClipLen) || data[0] != TypeClip) Fatal("invalid op");
  auto i32 = [&data](int at) { return static_cast<int32_t>(base::LoadLE32(&data[at])); };
  Bounds = {{i32(1), i32(5)}, {i32(9), i32(13)}};
  Outline = (data[17] & ClipOutline) != 0;
  Glyphs = (data[17] & ClipGlyphs) != 0;
  Snap = (data[17] & ClipSnap) != 0;
  Shape = static_cast<ops::Shape>(data[18]);
}

TransformArgs DecodeTransform(std::span<const uint8_t> data) {
  if (data.size() < static_cast<size_t>(TypeTransformLen) || data[0] != TypeTransform) Fatal("invalid op");
  // Byte 1 is the push flag. The six floats follow from byte 2 and end at 2 + 24 = 26, the op's
  // length.
  const uint8_t* p = &data[2];
  auto f = [p](int i) { return loadF32(p + 4 * i); };
  return {f32::NewAffine2D(f(0), f(1), f(2), f(3), f(4), f(5)), data[1] != 0};
}

int DecodeSave(std::span<const uint8_t> data) {
  if (data.size() < static_cast<size_t>(TypeSaveLen) || data[0] != TypeSave) Fatal("invalid op");
  return static_cast<int>(base::LoadLE32(&data[1]));
}

int DecodeLoad(std::span<const uint8_t> data) {
  if (data.size() < static_cast<size_t>(TypeLoadLen) || data[0] != TypeLoad) Fatal("invalid op");
  return static_cast<int>(base::LoadLE32(&data[1]));
}

float DecodeOpacity(std::span<const uint8_t> data) {
  if (data.size() < static_cast<size_t>(TypePushOpacityLen) || data[0] != TypePushOpacity)
    Fatal("invalid op");
  return loadF32(&data[1]);
}

// ---- Reader ----

void Reader::ResetAt(const Ops* o, PC pc) {
  // The deferred calls and their origins are cleared together because they share indexes.
  stack_.clear();
  deferOps_.Reset();
  deferOrigins_.clear();
  deferDone_ = false;
  err_.reset();
  pc_ = pc;
  ops_ = o;
}

std::optional<EncodedOp> Reader::fail(const char* what) {
  // The message is built before the state is dropped. With ops_ null, later Decode calls return
  // nothing until the next reset.
  err_ = base::Error(fmt::format("malformed op list: {} at {}", what, pc_.data));
  ops_ = nullptr;
  stack_.clear();
  return std::nullopt;
}

// Where the ops being read must end: the innermost call's end, or the list's.
PC Reader::limit() const {
  if (!stack_.empty()) return stack_.back().endPC;
  return PCFor(*ops_);
}

// Gives the index of the deferred call being replayed, or -1 when reading the main list. The
// bottom frame tells, however deep the calls nest. Its return position lies just past the entry:
// 34 / 17 - 1 is entry 1.
int Reader::currentDeferEntry() const {
  const PC* ret = nullptr;
  if (!stack_.empty()) {
    if (stack_.front().ops != &deferOps_) return -1;
    ret = &stack_.front().retPC;
  } else if (ops_ == &deferOps_) {
    ret = &pc_;
  } else {
    return -1;
  }
  return static_cast<int>(ret->data / TypeCallLen) - 1;
}

bool Reader::deferCall(std::span<const uint8_t> data, std::span<const Ref> refs) {
  if (refs.size() != 1) Fatal("internal error: unexpected number of macro refs");
  int parent = currentDeferEntry();
  // The deferring span was itself deferred by this very op: it would defer
  // itself for ever.
  for (int e = parent; e >= 0; e = deferOrigins_[static_cast<size_t>(e)].parent) {
    const auto& origin = deferOrigins_[static_cast<size_t>(e)];
    if (origin.ops == ops_ && origin.pc == pc_.data) return false;
  }
  // The op may itself lie in deferOps_ (a Defer ending a deferred span),
  // which the write below can move: copy it out first.
  uint8_t op[TypeCallLen];
  std::memcpy(op, data.data(), TypeCallLen);
  auto d = Write1(deferOps_, TypeCallLen, refs[0]);
  std::memcpy(d.data(), op, TypeCallLen);
  // One origin per 17-byte Call, so an origin's index is its call's index in deferOps_. A parent
  // is always an earlier entry, so the walk above ends.
  deferOrigins_.push_back({ops_, pc_.data, parent});
  return true;
}

bool Reader::call(std::span<const uint8_t> data, std::span<const Ref> refs) {
  if (data.size() < static_cast<size_t>(TypeCallLen) || refs.empty() || data[0] != TypeCall) {
    Fatal("invalid op");
  }
  // Null also when the reference holds something other than an Ops.
  const Ops* callee = refs[0].Get<Ops>();
  if (callee == nullptr) return false;
  PC start = loadPC(&data[1]);
  PC end = loadPC(&data[9]);
  PC calleeEnd = PCFor(*callee);
  if (start.data > end.data || start.refs > end.refs || end.data > calleeEnd.data ||
      end.refs > calleeEnd.refs) {
    return false;
  }
  if (stack_.size() >= kMaxCallDepth) return false;
  // Reading resumes just past the Call and its single reference.
  PC ret{pc_.data + TypeCallLen, pc_.refs + 1};
  // A call op that is already being replayed further up calls itself.
  for (const auto& f : stack_) {
    if (f.ops == ops_ && f.retPC == ret) return false;
  }
  stack_.push_back({ops_, ret, end});
  ops_ = callee;
  pc_ = start;
  return true;
}

// Loops over the ops that only steer the reading (macros, calls, defers) and returns at the first
// other one.
std::optional<EncodedOp> Reader::Decode() {
  if (ops_ == nullptr) return std::nullopt;
  // Local on purpose: a Defer lasts only until the next op handed out. A macro stepped over in
  // between leaves it set, so the Call after the macro is still deferred.
  bool deferring = false;
  for (;;) {
    // Both positions must match. If the bytes run out but the references do not, the limit check
    // below reports it.
    if (!stack_.empty() && pc_ == stack_.back().endPC) {
      // A Defer op applies to a Call of its own span; one that ends a span
      // (only a corrupted list has that) defers nothing.
      deferring = false;
      ops_ = stack_.back().ops;
      pc_ = stack_.back().retPC;
      stack_.pop_back();
      continue;
    }
    auto data = ops_->Data();
    auto refs = ops_->Refs();
    // The first time, this switches to the deferred calls; the second time, the reading is over.
    // Calls deferred during that phase are appended to the same list, so they are reached before
    // its end.
    if (stack_.empty() && pc_.data == data.size()) {
      if (deferDone_) return std::nullopt;
      deferDone_ = true;
      deferring = false;
      ops_ = &deferOps_;
      pc_ = PC{};
      continue;
    }
    PC lim = limit();
    if (pc_.data >= lim.data) return fail("op past the end of its span");
    uint8_t t = data[pc_.data];
    OpProp prop = opProps[t];
    if (prop.Size == 0) return fail("unknown opcode");
    uint32_t n = prop.Size;
    uint32_t nrefs = prop.NumRefs;
    if (t == TypeAux) {
      // The path data runs to the end of the call that reaches it.
      if (stack_.empty()) return fail("path data outside a call");
      n = lim.data - pc_.data;
    }
    // The subtractions are unsigned. The byte one cannot wrap because pc_.data is below the limit
    // here; min does the same for references. With pc_.refs 5 and a limit of 3 it yields 0, and
    // the last test rejects the op.
    if (n > lim.data - pc_.data || nrefs > lim.refs - std::min(pc_.refs, lim.refs) || pc_.refs > lim.refs) {
      return fail("op does not fit its span");
    }
    auto opData = data.subspan(pc_.data, n);
    auto opRefs = refs.subspan(pc_.refs, nrefs);
    switch (t) {
      case TypeMacro: {
        // The end positions stay zero until FillMacro sets them.
        PC end = loadPC(&opData[1]);
        if (end == PC{}) {
          // Never stopped: nothing after it belongs to the caller.
          pc_ = PCFor(*ops_);
          if (!stack_.empty()) return fail("unfinished macro inside a call");
          continue;
        }
        // The end must lie beyond the macro op itself, so each skip moves forward and cannot loop.
        if (end.data < pc_.data + n || end.refs < pc_.refs || end.data > lim.data || end.refs > lim.refs) {
          return fail("macro end out of range");
        }
        pc_ = end;
        continue;
      }
      case TypeCall:
        if (deferring) {
          deferring = false;
          if (!deferCall(opData, opRefs)) return fail("deferred call defers itself");
          // Steps past the Call without entering it; its copy is followed later.
          pc_ = {pc_.data + n, pc_.refs + nrefs};
          continue;
        }
        if (!call(opData, opRefs)) return fail("bad call");
        continue;
      case TypeDefer:
        deferring = true;
        pc_.data += n;
        continue;
      default:
        break;
    }
    // The key is built before pc_ moves on, so it names the position of this op's opcode.
    EncodedOp op{Key{ops_, pc_.data, ops_->Version()}, opData, opRefs};
    pc_ = {pc_.data + n, pc_.refs + nrefs};
    return op;
  }
}

}  // namespace ruvo::internal::ops
