// ScopedWeightOpCache: a caller-owned memo of weight union, intersection,
// difference and many-weight union for the length of one job.
//
// Unlike the per-thread memos it holds results strongly, so repeated pairs
// within one job hit even when nobody else keeps the result; operands are
// held weakly, which keeps their addresses allocated so a key's identities
// cannot be reused by other values while the entry lives, and `matches`
// rejects entries whose operands died. The multiway token-union cache rides
// along for the job.
//
// Ownership and threads: owned and used by one thread at a time; parallel
// loops give each worker its own. Dropping the cache releases its results.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <span>
#include <utility>

#include "zorvane/weight/multiway_merge.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::weight {

struct ScopedWeightOpEntry {
  WeakWeight first;
  WeakWeight second;
  Weight result;

  // Both operands alive and exactly `a` and `b`, in order.
  bool matches(const Weight& a, const Weight& b) const;
};

class ScopedWeightOpCache {
 public:
  ScopedWeightOpCache() = default;

  Weight union_(const Weight& a, const Weight& b);
  Weight intersection(const Weight& a, const Weight& b);
  Weight difference(const Weight& a, const Weight& b);

  Weight union_all(std::span<const Weight> weights);
  Weight union_all(std::span<const Weight* const> weights);
  // A sequence of caller records mapped to weights.
  template <class R, class F>
  Weight union_all_mapped(const R& records, F&& to_weight) {
    absl::InlinedVector<const Weight*, 8> ptrs;
    for (const auto& rec : records) ptrs.push_back(&static_cast<const Weight&>(to_weight(rec)));
    return union_all(std::span<const Weight* const>(ptrs.data(), ptrs.size()));
  }

  // Intersection results held (profile lines report it).
  size_t intersection_entries() const { return intersections_.size(); }

  size_t union_entries_for_testing() const { return unions_.size(); }
  size_t intersection_entries_for_testing() const { return intersections_.size(); }
  size_t difference_entries_for_testing() const { return differences_.size(); }
  const TokenUnionCache& token_cache() const { return token_cache_; }

 private:
  using Key = std::pair<uint64_t, uint64_t>;
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  using Table = absl::flat_hash_map<Key, ScopedWeightOpEntry, KeyHash>;

  template <class Compute>
  Weight lookup_or_compute(Table& table, const Weight& first, const Weight& second,
                           Compute&& compute);

  Table unions_;
  Table intersections_;
  Table differences_;
  TokenUnionCache token_cache_;
};

}  // namespace zorvane::weight
