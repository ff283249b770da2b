// A byte view of an array of fixed-size elements, for uploading vertex arrays
// without copying.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "ruvo/internal/fatal/fatal.h"

namespace ruvo::internal::byteslice {

// The bytes of `s`: same start address, length = count × element size. The
// element size comes from the array's first element, so an empty array stops
// the program.
template <typename T>
requires std::is_trivially_copyable_v<T> std::span<const uint8_t> Slice(std::span<const T> s) {
  if (s.empty()) fatal::Fatal("byteslice: empty slice");
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size() * sizeof(s[0])};
}

template <typename T>
requires std::is_trivially_copyable_v<T> std::span<const uint8_t> Slice(const std::vector<T>& v) {
  return Slice(std::span<const T>(v));
}

}  // namespace ruvo::internal::byteslice
