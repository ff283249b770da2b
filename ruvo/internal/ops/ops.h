// The op list: its byte format, the low-level writers with their stack
// checks, and the Reader that the input router and the GPU renderer share.
//
// Every op is an opcode byte (200 to 229) followed by little-endian fields of
// a fixed size per opcode, plus a fixed number of references kept beside the
// bytes. An op list is recorded by one task and read only after it has been
// handed over; nothing here locks.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ruvo/f32/f32.h"
#include "ruvo/image/image.h"
#include "ruvo/internal/scene/scene.h"

namespace ruvo::internal::ops {

enum OpType : uint8_t {
  TypeMacro = 200,
  TypeCall,
  TypeDefer,
  TypeTransform,
  TypePopTransform,
  TypePushOpacity,
  TypePopOpacity,
  TypeImage,
  TypePaint,
  TypeColor,
  TypeLinearGradient,
  TypePass,
  TypePopPass,
  TypeInput,
  TypeKeyInputHint,
  TypeSave,
  TypeLoad,
  TypeAux,
  TypeClip,
  TypePopClip,
  TypeCursor,
  TypePath,
  TypeStroke,
  TypeSemanticLabel,
  TypeSemanticDesc,
  TypeSemanticClass,
  TypeSemanticSelected,
  TypeSemanticEnabled,
  TypeActionInput,
  TypeTriangles,
};

inline constexpr int TypeMacroLen = 9;
inline constexpr int TypeCallLen = 17;
inline constexpr int TypeDeferLen = 1;
inline constexpr int TypeTransformLen = 26;
inline constexpr int TypePopTransformLen = 1;
inline constexpr int TypePushOpacityLen = 5;
inline constexpr int TypePopOpacityLen = 1;
inline constexpr int TypeImageLen = 2;
inline constexpr int TypePaintLen = 1;
inline constexpr int TypeColorLen = 5;
inline constexpr int TypeLinearGradientLen = 25;
inline constexpr int TypePassLen = 1;
inline constexpr int TypePopPassLen = 1;
inline constexpr int TypeInputLen = 1;
inline constexpr int TypeKeyInputHintLen = 2;
inline constexpr int TypeSaveLen = 5;
inline constexpr int TypeLoadLen = 5;
inline constexpr int TypeAuxLen = 1;
inline constexpr int TypeClipLen = 19;
inline constexpr int TypePopClipLen = 1;
inline constexpr int TypeCursorLen = 2;
inline constexpr int TypePathLen = 9;
inline constexpr int TypeStrokeLen = 5;
inline constexpr int TypeSemanticLabelLen = 1;
inline constexpr int TypeSemanticDescLen = 1;
inline constexpr int TypeSemanticClassLen = 2;
inline constexpr int TypeSemanticSelectedLen = 2;
inline constexpr int TypeSemanticEnabledLen = 2;
inline constexpr int TypeActionInputLen = 2;
// Followed by a call of the triangles' vertices (an Aux op), each x and y as
// float32, then R, G, B, A (sRGB, not premultiplied), then the edge distance
// and the shape's half-width as float32.
inline constexpr int TypeTrianglesLen = 1;
inline constexpr int TrianglesVertexSize = 20;

struct OpProp {
  uint8_t Size = 0;
  uint8_t NumRefs = 0;
};

// Size (opcode included) and reference count per opcode; zero outside 200 to 229.
extern const std::array<OpProp, 256> opProps;

// The shape of a clip area.
enum Shape : uint8_t { Path = 0, Ellipse = 1, Rect = 2 };

enum StackKind : uint8_t { ClipStack = 0, TransStack = 1, PassStack = 2, OpacityStack = 3 };
inline constexpr int kNumStacks = 4;

struct StackID {
  uint32_t id = 0;
  uint32_t prev = 0;
  bool operator==(const StackID&) const = default;
};

struct PC {
  uint32_t data = 0;
  uint32_t refs = 0;
  bool operator==(const PC&) const = default;
};

// A reference held beside an op: an object compared by identity, with its
// type remembered so that a reader can only get it back as what it is.
class Ref {
 public:
  constexpr Ref() = default;

  template <typename T>
  static Ref Of(const T* p) {
    Ref r;
    r.ptr_ = p;
    r.type_ = &typeTag<T>;
    return r;
  }

  // The object when it is a T, else nullptr.
  template <typename T>
  const T* Get() const {
    return type_ == &typeTag<T> ? static_cast<const T*>(ptr_) : nullptr;
  }
  template <typename T>
  bool Is() const {
    return type_ == &typeTag<T>;
  }
  bool IsNil() const { return ptr_ == nullptr; }
  // A hash of the identity (object and type), for keying maps by reference.
  size_t Hash() const noexcept {
    uint64_t h = reinterpret_cast<uintptr_t>(ptr_) * 0x9E3779B97F4A7C15ull;
    h ^= reinterpret_cast<uintptr_t>(type_) + (h >> 31);
    return static_cast<size_t>(h ^ (h >> 29));
  }

  bool operator==(const Ref&) const = default;

 private:
  template <typename T>
  static constexpr char typeTag = 0;

  const void* ptr_ = nullptr;
  const void* type_ = nullptr;
};

class Ops;
class Reader;

// Identity of an op read from a list: equal only for the same op of the same
// generation of the same list.
struct Key {
  const Ops* ops = nullptr;
  uint32_t pc = 0;
  uint32_t version = 0;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  size_t operator()(const Key& k) const noexcept {
    uint64_t h = reinterpret_cast<uintptr_t>(k.ops);
    h ^= (uint64_t(k.pc) << 32 | k.version) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// An op as the reader hands it out. Data and Refs view the list and stay
// valid until the list is written to or reset.
struct EncodedOp {
  ops::Key Key;
  std::span<const uint8_t> Data;
  std::span<const Ref> Refs;
};

struct stack {
  uint32_t currentID = 0;
  uint32_t nextID = 0;
};

// The op list. The zero value is an empty list ready to record into. Call ops
// refer to a list by its address, so a list that has been called from must
// stay where it is while the calls are read.
// A process-wide generation for op lists: a list made where a freed one
// stood must not share its keys, since caches compare keys, not contents.
uint32_t nextOpsVersion();

class Ops {
 public:
  Ops() = default;
  Ops(const Ops&) = delete;
  Ops& operator=(const Ops&) = delete;

  // Empties the list for reuse, keeping the buffers' capacity. Keys read
  // before a reset never equal keys read after it.
  void Reset();

  uint32_t Version() const { return version_; }
  std::span<const uint8_t> Data() const { return data_; }
  std::span<const Ref> Refs() const { return refs_; }
  // Keeps `obj` alive until the next Reset, for references whose objects the
  // list must outlive (images).
  void KeepAlive(std::shared_ptr<const void> obj) { keep_.push_back(std::move(obj)); }

 private:
  friend std::span<uint8_t> Write(Ops&, int);
  friend std::span<uint8_t> Write1(Ops&, int, Ref);
  friend std::span<uint8_t> Write2(Ops&, int, Ref, Ref);
  friend std::span<uint8_t> Write1String(Ops&, int, std::string_view);
  friend std::span<uint8_t> WriteMulti(Ops&, int);
  friend void BeginMulti(Ops&);
  friend void EndMulti(Ops&);
  friend std::pair<StackID, uint32_t> PushOp(Ops&, StackKind);
  friend void PopOp(Ops&, StackKind, StackID, uint32_t);
  friend StackID PushMacro(Ops&);
  friend void PopMacro(Ops&, StackID);
  friend void FillMacro(Ops&, PC);
  friend PC PCFor(const Ops&);
  friend uint32_t CurrentMacro(const Ops&);
  friend class Reader;

  std::span<uint8_t> grow(int n);

  uint32_t version_ = nextOpsVersion();
  std::vector<uint8_t> data_;
  std::vector<Ref> refs_;
  // Strings referenced by ops. A deque keeps every slot at a stable address
  // as it grows; slots past numStrings_ are spare capacity.
  std::deque<std::string> stringRefs_;
  size_t numStrings_ = 0;
  uint32_t nextStateID_ = 0;
  bool multipOp_ = false;
  stack macroStack_;
  std::array<stack, kNumStacks> stacks_{};
  std::vector<std::shared_ptr<const void>> keep_;
};

// Single-op writers: append n zero bytes (and the references) and return the
// bytes for the caller to fill, opcode first. Fatal in multi-op mode.
std::span<uint8_t> Write(Ops& o, int n);
std::span<uint8_t> Write1(Ops& o, int n, Ref ref);
std::span<uint8_t> Write2(Ops& o, int n, Ref ref1, Ref ref2);
// References a copy of `s` kept in the list.
std::span<uint8_t> Write1String(Ops& o, int n, std::string_view s);

// Multi-op mode: while a clip path is built only its segments may be written.
void BeginMulti(Ops& o);
std::span<uint8_t> WriteMulti(Ops& o, int n);
void EndMulti(Ops& o);

// A push on a kind's stack: its id and the macro current at the push.
std::pair<StackID, uint32_t> PushOp(Ops& o, StackKind kind);
// Checks that the pop matches the push and writes the kind's pop op.
void PopOp(Ops& o, StackKind kind, StackID sid, uint32_t macroID);

StackID PushMacro(Ops& o);
void PopMacro(Ops& o, StackID id);
// Completes the Macro op at `start` with the list's current end.
void FillMacro(Ops& o, PC start);
PC PCFor(const Ops& o);
uint32_t CurrentMacro(const Ops& o);
// A Call op into [start, end) of `callee`.
void AddCall(Ops& o, const Ops* callee, PC start, PC end);

void EncodeCommand(std::span<uint8_t> out, const scene::Command& c);
scene::Command DecodeCommand(std::span<const uint8_t> in);

// Bits of a Clip op's outline byte: the area is the inside of its path;
// the path is glyph outlines, whose coverage the renderer adjusts for the
// text colour (text only, never shapes or images); the area's horizontal and
// vertical edges go on whole device pixels at the transform it is drawn with
// (borders and separators).
inline constexpr uint8_t ClipOutline = 1;
inline constexpr uint8_t ClipGlyphs = 2;
inline constexpr uint8_t ClipSnap = 4;

// A decoded Clip op.
struct ClipOp {
  image::Rectangle Bounds;
  bool Outline = false;
  bool Glyphs = false;
  bool Snap = false;
  ops::Shape Shape = Path;

  // Fatal "invalid op" unless `data` is a Clip op.
  void Decode(std::span<const uint8_t> data);
};

struct TransformArgs {
  f32::Affine2D t;
  bool push = false;
};
TransformArgs DecodeTransform(std::span<const uint8_t> data);
int DecodeSave(std::span<const uint8_t> data);
int DecodeLoad(std::span<const uint8_t> data);
float DecodeOpacity(std::span<const uint8_t> data);

// Reads a list from its start: follows calls, steps over macro bodies and
// reads deferred calls after the end of the list. A list whose ops do not
// fit the op table ends the reading with an error (Err) instead of running
// out of bounds.
class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void Reset(const Ops* o) { ResetAt(o, PC{}); }
  void ResetAt(const Ops* o, PC pc);
  // The next op, or nothing at the end of the list (or of a malformed one).
  std::optional<EncodedOp> Decode();
  // Set once a malformed list has stopped the reading.
  const std::optional<base::Error>& Err() const { return err_; }

 private:
  struct macro {
    const Ops* ops;  // the caller's list
    PC retPC;
    PC endPC;
  };
  // Where each deferred Call op came from, to spot a deferred span that
  // defers itself again (only a corrupted list does that).
  struct deferOrigin {
    const Ops* ops;
    uint32_t pc;
    int parent;
  };

  std::optional<EncodedOp> fail(const char* what);
  PC limit() const;
  bool call(std::span<const uint8_t> data, std::span<const Ref> refs);
  bool deferCall(std::span<const uint8_t> data, std::span<const Ref> refs);
  int currentDeferEntry() const;

  PC pc_;
  std::vector<macro> stack_;
  const Ops* ops_ = nullptr;
  Ops deferOps_;
  std::vector<deferOrigin> deferOrigins_;
  bool deferDone_ = false;
  std::optional<base::Error> err_;
};

}  // namespace ruvo::internal::ops
