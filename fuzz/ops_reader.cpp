// Fuzz target for the op list Reader: random op bytes with a handful of
// references (the list itself, another list, objects of the wrong type) must
// read to the end or stop with an error, never out of bounds or for ever.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ruvo/internal/ops/ops.h"
#include "ruvo/op/op.h"

namespace iops = ruvo::internal::ops;

namespace {

// Plenty for any list this small; a list that replays more is a call fan-out,
// which is legal and only slow.
constexpr int kMaxOps = 1 << 16;

void inspect(const iops::EncodedOp& e) {
  switch (e.Data[0]) {
    case iops::TypeClip: {
      iops::ClipOp c;
      c.Decode(e.Data);
      break;
    }
    case iops::TypeTransform:
      iops::DecodeTransform(e.Data);
      break;
    case iops::TypeSave:
      iops::DecodeSave(e.Data);
      break;
    case iops::TypeLoad:
      iops::DecodeLoad(e.Data);
      break;
    case iops::TypePushOpacity:
      iops::DecodeOpacity(e.Data);
      break;
    case iops::TypeAux:
      for (size_t at = 1; at + 40 <= e.Data.size(); at += 40) iops::DecodeCommand(e.Data.subspan(at + 4));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static int notAList;
  static const std::string notAListEither;

  // A second list with one recorded span, for calls across lists.
  ruvo::op::Ops other;
  auto m = ruvo::op::Record(other);
  iops::Write(other.Internal, iops::TypePaintLen)[0] = iops::TypePaint;
  m.Stop();

  ruvo::op::Ops list;
  size_t nrefs = data[0] & 7;
  data++;
  size--;
  for (size_t i = 0; i < nrefs && size > 0; i++, data++, size--) {
    iops::Ref ref;
    switch (data[0] & 3) {
      case 0:
        ref = iops::Ref::Of(&list.Internal);
        break;
      case 1:
        ref = iops::Ref::Of(&other.Internal);
        break;
      case 2:
        ref = iops::Ref::Of(&notAList);
        break;
      default:
        ref = iops::Ref::Of(&notAListEither);
        break;
    }
    iops::Write1(list.Internal, 0, ref);
  }
  if (size > 0) std::memcpy(iops::Write(list.Internal, static_cast<int>(size)).data(), data, size);

  iops::Reader r;
  r.Reset(&list.Internal);
  for (int n = 0; n < kMaxOps; n++) {
    auto e = r.Decode();
    if (!e) break;
    inspect(*e);
  }
  return 0;
}
