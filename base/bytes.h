// Byte order helpers and bounds-checked byte readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The loads build the value from single bytes by shifting, so neither the host's byte order nor
// the alignment of p matters. The caller must guarantee that the full width is readable, since
// nothing here checks it.
inline uint16_t LoadLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t LoadLE64(const uint8_t* p) { return uint64_t(LoadLE32(p)) | (uint64_t(LoadLE32(p + 4)) << 32); }
inline uint16_t LoadBE16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t LoadBE64(const uint8_t* p) { return (uint64_t(LoadBE32(p)) << 32) | uint64_t(LoadBE32(p + 4)); }

inline void StoreLE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void StoreBE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void StoreBE32(uint8_t* p, uint32_t v) {
  // The highest byte goes first: the shifts run 24, 16, 8, 0, so 0x04050607 is stored as 04 05 06
  // 07.
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void StoreBE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (56 - 8 * i));
}

// Appends to a byte vector.
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t reserve) { b_.reserve(reserve); }

  ByteWriter& U8(uint8_t v) { b_.push_back(v); return *this; }
  ByteWriter& LE16(uint16_t v) { return Put<2>(v, &StoreLE16); }
  ByteWriter& LE32(uint32_t v) { return Put<4>(v, &StoreLE32); }
  ByteWriter& LE64(uint64_t v) { return Put<8>(v, &StoreLE64); }
  ByteWriter& BE16(uint16_t v) { return Put<2>(v, &StoreBE16); }
  ByteWriter& BE32(uint32_t v) { return Put<4>(v, &StoreBE32); }
  ByteWriter& BE64(uint64_t v) { return Put<8>(v, &StoreBE64); }
  ByteWriter& Raw(ByteView v) { b_.insert(b_.end(), v.begin(), v.end()); return *this; }
  ByteWriter& Raw(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); return *this; }

  size_t size() const { return b_.size(); }
  const Bytes& bytes() const& { return b_; }
  // Moves the buffer out without copying, which leaves the writer empty.
  Bytes take() { return std::move(b_); }

 private:
  // N must equal the width that store writes, since tmp has just that size. The value goes through
  // tmp because the store functions need existing memory, while b_ grows only by insertion.
  template <size_t N, typename V, typename F>
  ByteWriter& Put(V v, F store) {
    uint8_t tmp[N];
    store(tmp, v);
    b_.insert(b_.end(), tmp, tmp + N);
    return *this;
  }
  Bytes b_;
};

// Reads from a byte view. Every read checks bounds: a read past the end
// returns false (or an empty view), leaves the output untouched and marks
// the reader failed; later reads fail too.
class ByteReader {
 public:
  // Keeps only a view: the bytes must outlive the reader and the views that Take and rest return.
  explicit ByteReader(ByteView b) : b_(b) {}

  bool U8(uint8_t& v) { return Get(1, [&](const uint8_t* p) { v = p[0]; }); }
  bool LE16(uint16_t& v) { return Get(2, [&](const uint8_t* p) { v = LoadLE16(p); }); }
  bool LE32(uint32_t& v) { return Get(4, [&](const uint8_t* p) { v = LoadLE32(p); }); }
  bool LE64(uint64_t& v) { return Get(8, [&](const uint8_t* p) { v = LoadLE64(p); }); }
  bool BE16(uint16_t& v) { return Get(2, [&](const uint8_t* p) { v = LoadBE16(p); }); }
  bool BE32(uint32_t& v) { return Get(4, [&](const uint8_t* p) { v = LoadBE32(p); }); }
  bool BE64(uint64_t& v) { return Get(8, [&](const uint8_t* p) { v = LoadBE64(p); }); }
  // The next n bytes, or false.
  bool Take(size_t n, ByteView& out) {
    return Get(n, [&](const uint8_t* p) { out = ByteView(p, n); });
  }
  bool Skip(size_t n) { return Get(n, [](const uint8_t*) {}); }

  size_t remaining() const { return failed_ ? 0 : b_.size() - pos_; }
  // A failed read does not move it, so it still tells where the last good read ended.
  size_t position() const { return pos_; }
  bool failed() const { return failed_; }
  ByteView rest() const { return failed_ ? ByteView() : b_.subspan(pos_); }

 private:
  template <typename F>
  bool Get(size_t n, F f) {
    // pos_ never exceeds the size, so the subtraction cannot wrap, whereas pos_ + n could for a
    // huge n. With 3 bytes and pos_ at 2, one is left and a two-byte read fails.
    if (failed_ || b_.size() - pos_ < n) {
      failed_ = true;
      return false;
    }
    f(b_.data() + pos_);
    pos_ += n;
    return true;
  }
  ByteView b_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Overwrites memory in a way the compiler cannot elide; for secrets.
void Wipe(void* p, size_t n) noexcept;

// A byte buffer that wipes its contents when destroyed or cleared. For keys,
// seeds and other secrets.
class SecretBytes {
 public:
  SecretBytes() = default;
  // Starts as n zero bytes, to be filled through data() or operator[].
  explicit SecretBytes(size_t n) : b_(n) {}
  explicit SecretBytes(ByteView v) : b_(v.begin(), v.end()) {}
  // The copy has its own buffer, and each object wipes its own.
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      // Wiping comes first, because the vector assignment may free or shorten the old buffer
      // without clearing its bytes.
      clear();
      b_ = o.b_;
    }
    return *this;
  }
  // The vector move hands over the buffer itself, so no second copy of the secret stays behind for
  // the source to wipe.
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      // The old contents must be wiped before the move assignment gives up their buffer.
      clear();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  void clear() noexcept {
    // Must run before b_.clear(), which sets the size to zero without overwriting the bytes.
    if (!b_.empty()) Wipe(b_.data(), b_.size());
    b_.clear();
  }
  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  // Borrows the buffer: after clear() or destruction the bytes it pointed to are wiped.
  ByteView view() const { return ByteView(b_); }
  uint8_t& operator[](size_t i) { return b_[i]; }
  const uint8_t& operator[](size_t i) const { return b_[i]; }

 private:
  Bytes b_;
};

}  // namespace base
