// Replaces the global operator new of the benchmark program it is linked
// into, in every plain form so that each allocation pairs with its release.
#include "bench/router_bench_allocs.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocs{0};

void* counted(size_t n) noexcept {
  if (counting.load(std::memory_order_relaxed)) allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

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

namespace ruvo::bench {

AllocCounter::AllocCounter() { allocs = 0; }
AllocCounter::~AllocCounter() { counting = false; }
void AllocCounter::Start() { counting = true; }
void AllocCounter::Stop() { counting = false; }
long AllocCounter::Allocs() const { return allocs.load(); }

}  // namespace ruvo::bench
