// Counts the bytes a benchmark binary holds, through a replacement of the
// global operator new and delete, so a benchmark can report the peak it
// allocated during one stage (`reset_peak` at the start, `peak - start` at the
// end). Include from exactly one source file of a benchmark binary: the
// replacement operators may be defined once per program.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_alloc {
inline std::atomic<int64_t> live{0};
inline std::atomic<int64_t> peak{0};

inline void note_alloc(void* p) {
  if (p == nullptr) return;
  const auto size = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = live.fetch_add(size) + size;
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}
}  // namespace bench_alloc

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  bench_alloc::note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr) bench_alloc::live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
