// The weight value: sentinels, equality, interning, structural hashing,
// cleanup deferral and cache statistics.
#include "zorvane/weight/weight.hpp"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/weight/op_memo.hpp"
#include "zorvane/weight/weight_internal.hpp"

namespace zorvane::weight {

namespace {

std::atomic<uint64_t> g_weight_inserts_since_cleanup{0};
std::atomic<bool> g_weight_cleanup_in_progress{false};
std::atomic<uint64_t> g_weight_hash_memo_generation{0};

detail::WeakInterner<RunMap>& weight_interner() {
  // Leaked on purpose: thread-exit destructors may still drop handles.
  static detail::WeakInterner<RunMap>* interner = new detail::WeakInterner<RunMap>();
  return *interner;
}

const Weight& empty_weight() {
  static const Weight* w = new Weight(Rc<RunMap>::make());
  return *w;
}

const Weight& all_weight() {
  static const Weight* w = [] {
    RunMap map;
    map.runs.push_back(Run{kReservedId, kReservedId, detail::full_sentinel_set()});
    map.covered = 1;
    return new Weight(finalize_weight_map(std::move(map)));
  }();
  return *w;
}

bool same_runs(const RunMap& a, const RunMap& b) {
  if (a.runs.size() != b.runs.size()) return false;
  for (size_t i = 0; i < a.runs.size(); ++i) {
    const Run& x = a.runs[i];
    const Run& y = b.runs[i];
    if (x.first != y.first || x.last != y.last) return false;
    if (!x.tokens.same(y.tokens) && !(*x.tokens == *y.tokens)) return false;
  }
  return true;
}

void prune_weights() { weight_interner().prune_dead_token_sets(); }

// The structural-hash memo of one thread (WeightHashMemo).
struct WeightHashMemo {
  struct WeightHashMemoEntry {
    WeakWeight weight;
    uint64_t hash;
  };
  absl::flat_hash_map<uintptr_t, WeightHashMemoEntry> entries;
  uint64_t inserts = 0;
  uint64_t generation = 0;
  // Inserts before the next prune: at least 1024, and at least the entries
  // the last prune kept. A prune scans every entry, so with a fixed period a
  // memo holding many live weights (a large automaton) was rescanned over
  // and over, quadratic in its size; this way each prune is paid for by as
  // many inserts as it scans, and dead entries stay at most about as many as
  // live ones (plus 1024).
  uint64_t prune_after = detail::kCleanupEveryInserts;

  uint64_t get_or_insert(const Weight& w) {
    uint64_t g = g_weight_hash_memo_generation.load(std::memory_order_acquire);
    if (g != generation) {
      entries.clear();
      inserts = 0;
      prune_after = detail::kCleanupEveryInserts;
      generation = g;
    } else if (inserts >= prune_after) {
      absl::erase_if(entries, [](const auto& kv) { return !kv.second.weight.alive(); });
      inserts = 0;
      prune_after = std::max<uint64_t>(detail::kCleanupEveryInserts, entries.size());
    }
    // An entry naming w's own handle is live, since w holds it; its liveness
    // need not be read, which spares a cold load of w's reference counts.
    auto it = entries.find(w.identity());
    if (it != entries.end() && it->second.weight.refers_to(w.handle())) return it->second.hash;
    uint64_t h = structural_weight_hash(w);
    entries.insert_or_assign(w.identity(), WeightHashMemoEntry{w.downgrade(), h});
    ++inserts;
    return h;
  }
};

WeightHashMemo& weight_hash_memo() {
  thread_local WeightHashMemo memo;
  return memo;
}

}  // namespace

namespace detail {

const SharedTokenSet& full_sentinel_set() {
  static const SharedTokenSet* s =
      new SharedTokenSet(shared_rangeset(RangeSet::single(kReservedId)));
  return *s;
}

uint64_t weight_interner_key(const RunMap& map) {
  util::FxHasher h;
  for (const Run& r : map.runs) {
    h.add(r.first);
    h.add(r.last);
    h.add(r.tokens.identity());
  }
  return h.finish();
}

uint64_t weight_inserts_since_cleanup_for_testing() {
  return g_weight_inserts_since_cleanup.load(std::memory_order_relaxed);
}

}  // namespace detail

// ---- RunMap ----

void RunMap::recount() {
  covered = 0;
  for (const Run& r : runs) covered += uint64_t{r.last} - r.first + 1;
}

std::string RunMap::debug() const {
  std::string out = "{";
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}..={}: {}", runs[i].first, runs[i].last, runs[i].tokens->debug());
  }
  out += "}";
  return out;
}

// ---- Weight basics ----

Weight::Weight() : map_(empty_weight().map_) {}
Weight Weight::empty() { return empty_weight(); }
Weight Weight::all() { return all_weight(); }

bool Weight::is_full() const {
  if (map_->runs.size() != 1) return false;
  const Run& r = map_->runs[0];
  if (r.first != kReservedId || r.last != kReservedId) return false;
  auto ranges = r.tokens->ranges();
  return ranges.size() == 1 && ranges[0].first == kReservedId && ranges[0].last == kReservedId;
}

bool operator==(const Weight& a, const Weight& b) {
  if (a.same(b)) return true;
  bool af = a.is_full(), bf = b.is_full();
  if (af || bf) return af && bf;
  return same_runs(*a.map_, *b.map_);
}

uint64_t Weight::structural_hash() const { return cached_structural_weight_hash(*this); }

std::string Weight::debug() const { return "Weight(" + map_->debug() + ")"; }

// ---- interning ----

// Ascending, disjoint runs with non-empty sets (checked in debug builds).
[[maybe_unused]] static bool runs_well_formed(const RunMap& map) {
  for (size_t i = 0; i < map.runs.size(); ++i) {
    const Run& r = map.runs[i];
    if (!r.tokens || r.tokens->is_empty() || r.first > r.last) return false;
    if (i > 0 && map.runs[i - 1].last >= r.first) return false;
  }
  return true;
}

Weight finalize_weight_map(RunMap map) {
  if (map.runs.empty()) return Weight::empty();
  ZORVANE_DCHECK(runs_well_formed(map));
  map.recount();
  uint64_t key = detail::weight_interner_key(map);
  bool inserted = false;
  Rc<RunMap> out = weight_interner().intern(
      key, [&](const RunMap& live) { return same_runs(live, map); },
      [&] { return Rc<RunMap>::make(std::move(map)); }, &inserted);
  if (inserted &&
      detail::interner_cleanup_deferral_depth().load(std::memory_order_acquire) == 0) {
    uint64_t n = g_weight_inserts_since_cleanup.fetch_add(1, std::memory_order_relaxed) + 1;
    bool expected = false;
    if (n >= detail::inserts_before_prune(weight_interner()) &&
        g_weight_cleanup_in_progress.compare_exchange_strong(expected, true,
                                                             std::memory_order_acq_rel)) {
      g_weight_inserts_since_cleanup.store(0, std::memory_order_relaxed);
      prune_weights();
      g_weight_cleanup_in_progress.store(false, std::memory_order_release);
    }
  }
  return Weight(std::move(out));
}

Weight finalize_weight_map_artifact_local(RunMap map) {
  if (map.runs.empty()) return Weight::empty();
  ZORVANE_DCHECK(runs_well_formed(map));
  map.recount();
  return Weight(Rc<RunMap>::make(std::move(map)));
}

void clear_stale_weights() {
  detail::prune_token_sets();
  prune_weights();
  detail::reset_token_cleanup_state();
  g_weight_inserts_since_cleanup.store(0, std::memory_order_relaxed);
  g_weight_cleanup_in_progress.store(false, std::memory_order_release);
}

void clear_weight_op_caches() {
  weight_op_memo_generation().fetch_add(1, std::memory_order_release);
  g_weight_hash_memo_generation.fetch_add(1, std::memory_order_release);
}

void clear_weight_caches() {
  clear_weight_op_caches();
  clear_stale_weights();
}

WeightInternerCleanupDeferral::WeightInternerCleanupDeferral() {
  detail::interner_cleanup_deferral_depth().fetch_add(1, std::memory_order_acq_rel);
  active = true;
}

void WeightInternerCleanupDeferral::finish() {
  if (!active) return;
  active = false;
  if (detail::interner_cleanup_deferral_depth().fetch_sub(1, std::memory_order_acq_rel) == 1)
    clear_stale_weights();
}

// ---- hashing ----

uint64_t structural_weight_hash(const Weight& w) {
  util::FxHasher h;
  if (w.is_full()) {
    h.add(1);
    return h.finish();
  }
  h.add(0);
  for (const Run& r : w.runs()) {
    h.add(r.first);
    h.add(r.last);
    h.add(0);
    h.add(r.tokens->len());
    h.add(r.tokens->range_count());
    for (const TokenRange& t : r.tokens->ranges()) {
      h.add(t.first);
      h.add(t.last);
    }
  }
  return h.finish();
}

uint64_t cached_structural_weight_hash(const Weight& w) {
  return weight_hash_memo().get_or_insert(w);
}

WeightCacheStats weight_cache_stats() {
  WeightCacheStats s;
  auto tc = detail::token_set_interner().counts();
  s.token_set_entries = tc.entries;
  s.live_token_set_entries = tc.live;
  auto wc = weight_interner().counts();
  s.weight_buckets = wc.buckets;
  s.weight_entries = wc.entries;
  s.live_weight_entries = wc.live;
  WeightOpMemo& memo = detail::this_thread_weight_op_memo();
  s.current_thread_weight_ops = memo.weight_op_entries();
  s.current_thread_token_set_ops = memo.token_set_op_entries();
  s.current_thread_public_intersections = detail::this_thread_public_intersection_memo().size();
  s.current_thread_weight_hashes = weight_hash_memo().entries.size();
  s.weight_op_generation = weight_op_memo_generation().load(std::memory_order_acquire);
  s.weight_hash_generation = g_weight_hash_memo_generation.load(std::memory_order_acquire);
  return s;
}

}  // namespace zorvane::weight
