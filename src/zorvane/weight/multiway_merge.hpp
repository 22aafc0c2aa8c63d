// The multiway weight merge: the union of many weights in one pass.
//
// All runs of all inputs are poured into one list and sorted by first TSID;
// then they are concatenated (no overlap), rescanned per elementary TSID
// segment (fewer than 64 runs), or swept once over start and end events with
// a multiset of active token sets (64 runs or more). The union of the sets
// active on a segment comes from a TokenUnionCache keyed by the list of those
// sets' identities, so each combination of three or more sets is united once
// per cache owner.
//
// The cache pins the identities in its keys with weak handles, so a key can
// never be answered for a different set that reuses a freed address (this
// matters for caches that outlive one call, such as a scoped cache).
//
// Inputs are expected to be neither empty nor full. One call runs on one
// thread; a cache is used by one thread at a time.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/weight/weight.hpp"

namespace zorvane::weight {

class TokenUnionCache {
 public:
  // The cached union for the identities of `sets` (in the given order).
  std::optional<SharedTokenSet> lookup(std::span<const SharedTokenSet* const> sets) const;
  void store(std::span<const SharedTokenSet* const> sets, SharedTokenSet result);
  size_t size() const { return table_.size(); }

 private:
  // Transparent over spans so lookups need no key allocation.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::span<const uintptr_t> key) const;
    size_t operator()(const std::vector<uintptr_t>& key) const {
      return (*this)(std::span<const uintptr_t>(key));
    }
  };
  struct KeyEq {
    using is_transparent = void;
    static std::span<const uintptr_t> view(const std::vector<uintptr_t>& v) { return v; }
    static std::span<const uintptr_t> view(std::span<const uintptr_t> v) { return v; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      auto x = view(a);
      auto y = view(b);
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }
  };
  struct Entry {
    std::vector<WeakTokenSet> pins;  // keep the key's identities allocated
    SharedTokenSet result;
  };
  absl::flat_hash_map<std::vector<uintptr_t>, Entry, KeyHash, KeyEq> table_;
  mutable std::vector<uintptr_t> scratch_;
};

Weight union_all_multiway(std::span<const Weight* const> inputs);
Weight union_all_multiway_impl(std::span<const Weight* const> inputs, bool coalesce);
Weight union_all_multiway_with_token_cache(std::span<const Weight* const> inputs,
                                           TokenUnionCache& cache);
Weight union_all_multiway_impl_with_token_cache(std::span<const Weight* const> inputs,
                                                bool coalesce, TokenUnionCache& cache);

// The union of the sets, or nullopt for an empty list. Two sets go through
// shared_token_union; three or more through the cache.
std::optional<SharedTokenSet> union_active_token_sets(std::span<const SharedTokenSet* const> sets,
                                                      TokenUnionCache& cache);

namespace detail {
// Which strategy the merge picked last on this thread (for tests):
// 0 none/empty, 1 concatenation, 2 rescan, 3 incremental.
int last_multiway_strategy_for_testing();
// Entries after coalescing on this thread's last merge (for tests).
size_t last_multiway_entry_count_for_testing();
}  // namespace detail

}  // namespace zorvane::weight
