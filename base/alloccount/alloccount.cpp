/*
 * Replaces the global new and delete operators with forms built on malloc and free, and counts
 * allocations while a flag is set. The flag and the count are shared by the whole process, so
 * allocations from any thread add to it. AllocCounter objects hold no state of their own: making
 * one resets the count, and destroying one stops the counting for all.
 */
#include "base/alloccount/alloccount.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocs{0};

void* counted(size_t n) noexcept {
  if (counting.load(std::memory_order_relaxed)) allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which operator new would report as bad_alloc, so a zero-byte
  // request asks for one byte.
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

// g++ takes the replaced delete's free for a mismatch with new wherever it
// inlines the two; they are this file's own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace base::testing {

AllocCounter::AllocCounter(bool start) {
  allocs = 0;
  counting = start;
}
AllocCounter::~AllocCounter() { counting = false; }
void AllocCounter::Start() { counting = true; }
void AllocCounter::Stop() { counting = false; }
long AllocCounter::Allocs() const { return allocs.load(); }

}  // namespace base::testing
