#include <array>

#include "base/text.h"

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (uint8_t i = 0; i < 64; i++) m[static_cast<uint8_t>(kAlphabet[i])] = i;
  return m;
}
constexpr std::array<uint8_t, 256> kDecodeMap = MakeDecodeMap();

Error CorruptAt(size_t pos) { return Errorf("illegal base64 data at input byte {}", pos); }

}  // namespace

std::string Base64URLEncode(ByteView b) {
  std::string out;
  out.reserve((b.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
  }
  const size_t rest = b.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(b[i]) << 16;
    if (rest == 2) v |= uint32_t(b[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 0x3F]);
  }
  return out;
}

// Decodes group by group the way Go's RawURLEncoding does, so error positions
// match: a bad character reports its own index; a final group of one
// character reports the index that group's count leads back to (line breaks
// inside it included).
Result<Bytes> Base64URLDecode(std::string_view s) {
  Bytes out;
  out.reserve(s.size() * 3 / 4);
  size_t si = 0;
  for (;;) {
    uint8_t quad[4] = {};
    size_t len = 4;
    for (size_t j = 0; j < 4; j++) {
      if (si == s.size()) {
        if (j == 0) return out;
        if (j == 1) return Fail(CorruptAt(si - j));
        len = j;
        break;
      }
      const char c = s[si++];
      const uint8_t v = kDecodeMap[static_cast<uint8_t>(c)];
      if (v != kInvalid) {
        quad[j] = v;
        continue;
      }
      if (c == '\n' || c == '\r') {
        j--;
        continue;
      }
      return Fail(CorruptAt(si - 1));
    }
    const uint32_t v =
        (uint32_t(quad[0]) << 18) | (uint32_t(quad[1]) << 12) | (uint32_t(quad[2]) << 6) | quad[3];
    // Leftover low bits of a short final group are ignored, as Go's
    // non-strict decoder does.
    out.push_back(uint8_t(v >> 16));
    if (len >= 3) out.push_back(uint8_t(v >> 8));
    if (len == 4) out.push_back(uint8_t(v));
    if (len < 4) return out;
  }
}

}  // namespace base
