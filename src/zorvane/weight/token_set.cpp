#include "zorvane/util/switches.hpp"
#include "zorvane/weight/token_set.hpp"

#include <cstdlib>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/weight/op_memo.hpp"
#include "zorvane/weight/weight_internal.hpp"

namespace zorvane::weight {

namespace {

std::atomic<uint64_t> g_token_inserts_since_cleanup{0};
std::atomic<bool> g_token_cleanup_in_progress{false};


}  // namespace

namespace detail {

std::atomic<uint64_t>& interner_cleanup_deferral_depth() {
  static std::atomic<uint64_t> depth{0};
  return depth;
}

WeakInterner<TokenSet>& token_set_interner() {
  // Leaked on purpose: thread-exit destructors may still drop handles.
  static WeakInterner<TokenSet>* interner = new WeakInterner<TokenSet>();
  return *interner;
}

void prune_token_sets() { token_set_interner().prune_dead_token_sets(); }

void reset_token_cleanup_state() {
  g_token_inserts_since_cleanup.store(0, std::memory_order_relaxed);
  g_token_cleanup_in_progress.store(false, std::memory_order_release);
}

uint64_t token_inserts_since_cleanup_for_testing() {
  return g_token_inserts_since_cleanup.load(std::memory_order_relaxed);
}

}  // namespace detail

const SharedTokenSet& empty_rangeset() {
  static const SharedTokenSet* empty = new SharedTokenSet(SharedTokenSet::make());
  return *empty;
}

uint64_t token_set_key(const TokenSet& set) {
  util::FxHasher h;
  for (const TokenRange& r : set.ranges()) {
    h.add(r.first);
    h.add(r.last);
  }
  return h.finish();
}

SharedTokenSet shared_rangeset(TokenSet set) {
  if (set.is_empty()) return empty_rangeset();
  bool inserted = false;
  SharedTokenSet out = detail::token_set_interner().intern(
      token_set_key(set), [&](const TokenSet& live) { return live == set; },
      [&] { return SharedTokenSet::make(std::move(set)); }, &inserted);
  if (inserted &&
      detail::interner_cleanup_deferral_depth().load(std::memory_order_acquire) == 0) {
    uint64_t n = g_token_inserts_since_cleanup.fetch_add(1, std::memory_order_relaxed) + 1;
    bool expected = false;
    if (n >= detail::inserts_before_prune(detail::token_set_interner()) &&
        g_token_cleanup_in_progress.compare_exchange_strong(expected, true,
                                                            std::memory_order_acq_rel)) {
      g_token_inserts_since_cleanup.store(0, std::memory_order_relaxed);
      detail::prune_token_sets();
      g_token_cleanup_in_progress.store(false, std::memory_order_release);
    }
  }
  return out;
}

SharedTokenSet shared_rangeset_artifact_local(TokenSet set) {
  return SharedTokenSet::make(std::move(set));
}

bool same_shared_token_set(const SharedTokenSet& a, const SharedTokenSet& b) {
  return a.same(b) || *a == *b;
}

SharedTokenSet shared_token_union(const SharedTokenSet& a, const SharedTokenSet& b) {
  if (a.same(b)) return a;
  if (*a == *b) return b;
  if (a->len() <= b->len() && a->is_subset_of(*b)) return b;
  if (b->len() <= a->len() && b->is_subset_of(*a)) return a;
  if (auto hit = lookup_memoized_token_set_op(OpKind::kUnion, a, b)) return *std::move(hit);
  SharedTokenSet out = shared_rangeset(RangeSet::set_union(*a, *b));
  store_memoized_token_set_op(OpKind::kUnion, a, b, out);
  return out;
}

// ---- intersection ----

uint8_t parse_token_intersection_mode(const std::optional<std::string>& value) {
  if (!value) return 2;
  if (*value == "memo") return 1;
  if (*value == "sweep") return 2;
  return 0;
}

uint8_t token_intersection_mode() {
  static const uint8_t mode =
      parse_token_intersection_mode(util::switches::experiment_token_intersection());
  return mode;
}

namespace {

std::optional<SharedTokenSet> none_if_empty(SharedTokenSet s) {
  if (s->is_empty()) return std::nullopt;
  return s;
}

}  // namespace

std::optional<SharedTokenSet> detail::shared_token_intersection_direct(const SharedTokenSet& a,
                                                                       const SharedTokenSet& b) {
  // An operand equal to the intersection comes back as itself, an empty
  // operand included.
  if (a.same(b) || *a == *b) return a;
  if (a->len() <= b->len() && a->is_subset_of(*b)) return a;
  if (b->len() <= a->len() && b->is_subset_of(*a)) return b;
  if (auto hit = lookup_memoized_token_set_op(OpKind::kIntersection, a, b))
    return none_if_empty(*std::move(hit));
  SharedTokenSet out = shared_rangeset(RangeSet::set_intersection(*a, *b));
  store_memoized_token_set_op(OpKind::kIntersection, a, b, out);
  return none_if_empty(std::move(out));
}

std::optional<SharedTokenSet> shared_token_intersection(const SharedTokenSet& a,
                                                        const SharedTokenSet& b) {
  switch (token_intersection_mode()) {
    case 1:
      return shared_token_intersection_cached(a, b, false);
    case 2:
      return shared_token_intersection_cached(a, b, true);
    default:
      return detail::shared_token_intersection_direct(a, b);
  }
}

std::optional<SharedTokenSet> shared_token_intersection_cached(const SharedTokenSet& a,
                                                               const SharedTokenSet& b,
                                                               bool sweep) {
  // An empty operand comes back as itself, not as nullopt.
  if (a.same(b) || a->is_empty()) return a;
  if (b->is_empty()) return b;
  if (auto hit = lookup_memoized_token_set_op(OpKind::kIntersection, a, b)) {
    if ((*hit)->len() == a->len()) return a;
    if ((*hit)->len() == b->len()) return b;
    return none_if_empty(*std::move(hit));
  }
  SharedTokenSet result;
  if (sweep) {
    absl::InlinedVector<TokenRange, 8> overlap;
    uint64_t total = 0;
    auto ar = a->ranges();
    auto br = b->ranges();
    size_t i = 0, j = 0;
    while (i < ar.size() && j < br.size()) {
      uint32_t lo = std::max(ar[i].first, br[j].first);
      uint32_t hi = std::min(ar[i].last, br[j].last);
      if (lo <= hi) {
        overlap.push_back({lo, hi});
        total += uint64_t{hi} - lo + 1;
      }
      uint32_t al = ar[i].last, bl = br[j].last;
      if (al <= bl) ++i;
      if (bl <= al) ++j;
    }
    if (total == a->len())
      result = a;
    else if (total == b->len())
      result = b;
    else if (total == 0)
      result = empty_rangeset();
    else
      result = shared_rangeset(RangeSet::from_sorted_disjoint(overlap));
  } else {
    if (a->len() <= b->len() && a->is_subset_of(*b))
      result = a;
    else if (b->len() <= a->len() && b->is_subset_of(*a))
      result = b;
    else
      result = shared_rangeset(RangeSet::set_intersection(*a, *b));
  }
  store_memoized_token_set_op(OpKind::kIntersection, a, b, result);
  return none_if_empty(std::move(result));
}

void insert_boundary(BoundaryList& list, uint64_t v) {
  size_t i = 0;
  while (i < list.count && list.values[i] < v) ++i;
  if (i < list.count && list.values[i] == v) return;
  ZORVANE_ASSERT(list.count < list.values.size(),
                 "index out of bounds: the len is {} but the index is {}", list.values.size(),
                 list.count);
  for (size_t k = list.count; k > i; --k) list.values[k] = list.values[k - 1];
  list.values[i] = v;
  ++list.count;
}

}  // namespace zorvane::weight
