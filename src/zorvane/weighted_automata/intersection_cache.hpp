// A per-call memo of weight intersections keyed by the identities of the two
// operands (an unordered pair, smaller identity first).
//
// The entry keeps both operands alive: a caller that rewrites weights in
// place may drop the last outside handle of an operand, and a freed address
// reused by a new weight must never hit a stale entry.
//
// Internal to the weighted-automata algorithms; one cache per call, one thread.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <utility>

#include "zorvane/weight/weight.hpp"

namespace zorvane::weighted_automata::detail {

class IntersectionCache {
 public:
  // a ∩ b with the empty, full and same-value shortcuts before any lookup.
  weight::Weight intersect(const weight::Weight& a, const weight::Weight& b) {
    using weight::Weight;
    if (a.is_empty() || b.is_empty()) return Weight::empty();
    if (a.is_full()) return b;
    if (b.is_full()) return a;
    if (a.same(b)) return a;
    bool hit = false;
    return lookup(a, b, hit);
  }

  // The memoised intersection alone (no shortcuts); `hit` tells whether the
  // entry was there.
  weight::Weight lookup(const weight::Weight& a, const weight::Weight& b, bool& hit) {
    const uintptr_t x = a.identity();
    const uintptr_t y = b.identity();
    const std::pair<uintptr_t, uintptr_t> key = x < y ? std::pair{x, y} : std::pair{y, x};
    auto it = map_.find(key);
    if (it != map_.end()) {
      hit = true;
      return it->second.result;
    }
    hit = false;
    weight::Weight result = weight::Weight::intersection(a, b);
    map_.emplace(key, Entry{a, b, result});
    return result;
  }

 private:
  struct Entry {
    weight::Weight a;
    weight::Weight b;
    weight::Weight result;
  };
  absl::flat_hash_map<std::pair<uintptr_t, uintptr_t>, Entry> map_;
};

// The intersection used for every restriction of epsilon elimination.
inline weight::Weight intersect_cached(IntersectionCache& cache, const weight::Weight& a,
                                       const weight::Weight& b) {
  return cache.intersect(a, b);
}

}  // namespace zorvane::weighted_automata::detail
