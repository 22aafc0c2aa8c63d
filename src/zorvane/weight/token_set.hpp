// Shared token sets: immutable RangeSets of internal token ids behind an
// intrusive reference count, one shared value per content.
//
// Identity: the address of the shared value (`SharedTokenSet::identity`).
// `shared_rangeset` interns into a process-wide weak interner, so equal sets
// built anywhere in the process share one value while any handle lives; the
// weak handles in the interner keep addresses from being reused while an
// entry for them exists (see rc.hpp). `EMPTY_RANGESET` (`empty_rangeset()`)
// is a process-lifetime value that is never interned.
//
// Union and intersection return an operand itself whenever the result equals
// it, which keeps identities stable for the weight interner and the builder's
// run merging. Both consult this thread's operation memo (op_memo.hpp).
//
// Thread-safety: everything here may be called from any thread. The interner
// shards take a writer lock for one bucket scan-and-append, so two threads
// interning equal sets get the same value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "zorvane/weight/range_set.hpp"
#include "zorvane/weight/rc.hpp"

namespace zorvane::weight {

using TokenSet = RangeSet;
using SharedTokenSet = Rc<TokenSet>;
using WeakTokenSet = WeakRc<TokenSet>;

// TSID and token id 4294967295 are never real ids: they mark the full weight.
inline constexpr uint32_t kReservedId = 0xFFFFFFFFu;

// The shared empty token set (EMPTY_RANGESET): allocated once, never freed.
const SharedTokenSet& empty_rangeset();

// The interned shared set equal to `set`; an empty set gives EMPTY_RANGESET.
SharedTokenSet shared_rangeset(TokenSet set);
// A new shared set outside the interner (used for sets read from saved data);
// no emptiness test.
SharedTokenSet shared_rangeset_artifact_local(TokenSet set);

// Same identity, or same element count and same ranges.
bool same_shared_token_set(const SharedTokenSet& a, const SharedTokenSet& b);

// a ∪ b; an operand itself when the union equals it.
SharedTokenSet shared_token_union(const SharedTokenSet& a, const SharedTokenSet& b);

// a ∩ b, or nullopt when empty; an operand itself when the intersection
// equals it. An empty operand may come back as itself rather than nullopt.
// Dispatches on token_intersection_mode().
std::optional<SharedTokenSet> shared_token_intersection(const SharedTokenSet& a,
                                                        const SharedTokenSet& b);
// Modes 1 (sweep false: memo first, then subset tests) and 2 (sweep true).
std::optional<SharedTokenSet> shared_token_intersection_cached(const SharedTokenSet& a,
                                                               const SharedTokenSet& b,
                                                               bool sweep);

// The intersection strategy, read once per process from
// ZORVANE_EXPERIMENT_TOKEN_INTERSECTION: 0 direct, 1 memo first, 2 sweep.
uint8_t token_intersection_mode();
// The mapping from the variable's value (nullopt: unset or not valid
// Unicode) to the mode, exact and case-sensitive.
uint8_t parse_token_intersection_mode(const std::optional<std::string>& value);

// Interner key of a set: the multiply-rotate hash of first, last per range.
uint64_t token_set_key(const TokenSet& set);

// Up to four distinct u64 boundaries in ascending order, on the stack.
struct BoundaryList {
  std::array<uint64_t, 4> values{};
  uint8_t count = 0;
};
// Inserts `v` at its sorted place unless present; a fifth distinct value is a
// broken caller invariant.
void insert_boundary(BoundaryList& list, uint64_t v);

namespace detail {
// Mode 0 (direct): subset tests first, then the memo, then a range merge.
std::optional<SharedTokenSet> shared_token_intersection_direct(const SharedTokenSet& a,
                                                               const SharedTokenSet& b);
// Interner counters, for tests.
uint64_t token_inserts_since_cleanup_for_testing();
}  // namespace detail

}  // namespace zorvane::weight
