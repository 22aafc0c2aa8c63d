#include "zorvane/weight/multiway_merge.hpp"

#include <algorithm>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/fx_hash.hpp"

namespace zorvane::weight {

namespace {

constexpr size_t kIncrementalFrom = 64;
constexpr size_t kCoalesceFrom = 2048;
constexpr size_t kCoalesceRatio = 32;

thread_local int t_last_strategy = 0;
thread_local size_t t_last_entry_count = 0;

struct GroupRange {
  uint32_t first;
  uint32_t last;
};

std::vector<WeightRangeEntry> coalesce_repeated_token_body_ranges(
    const std::vector<WeightRangeEntry>& entries) {
  struct TokenBodyGroup {
    SharedTokenSet tokens;
    std::vector<GroupRange> ranges;
  };
  std::vector<TokenBodyGroup> groups;
  absl::flat_hash_map<uintptr_t, size_t> index;
  for (const WeightRangeEntry& e : entries) {
    auto [it, fresh] = index.try_emplace(e.tokens.identity(), groups.size());
    if (fresh) groups.push_back({e.tokens, {}});
    groups[it->second].ranges.push_back({e.first, e.last});
  }
  std::vector<WeightRangeEntry> out;
  for (TokenBodyGroup& g : groups) {
    std::sort(g.ranges.begin(), g.ranges.end(), [](const GroupRange& a, const GroupRange& b) {
      return a.first != b.first ? a.first < b.first : a.last < b.last;
    });
    std::vector<GroupRange> merged;
    for (const GroupRange& r : g.ranges) {
      if (!merged.empty() && uint64_t{r.first} <= uint64_t{merged.back().last} + 1) {
        merged.back().last = std::max(merged.back().last, r.last);
      } else {
        merged.push_back(r);
      }
    }
    for (const GroupRange& r : merged) out.push_back({g.tokens, r.first, r.last});
  }
  return out;
}

Weight union_all_multiway_rescan_with_cache(const std::vector<WeightRangeEntry>& entries,
                                            TokenUnionCache& cache) {
  std::vector<uint64_t> bounds;
  bounds.reserve(entries.size() * 2);
  for (const WeightRangeEntry& e : entries) {
    bounds.push_back(e.first);
    bounds.push_back(uint64_t{e.last} + 1);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  CompactRangeBuilder builder;
  size_t skip = 0;
  std::vector<const SharedTokenSet*> active;
  for (size_t k = 0; k + 1 < bounds.size(); ++k) {
    uint64_t p = bounds[k];
    uint64_t q = bounds[k + 1];
    while (skip < entries.size() && entries[skip].last < p) ++skip;
    active.clear();
    for (size_t i = skip; i < entries.size() && entries[i].first <= p; ++i)
      if (uint64_t{entries[i].last} >= q - 1) active.push_back(&entries[i].tokens);
    std::sort(active.begin(), active.end(), [](const SharedTokenSet* a, const SharedTokenSet* b) {
      return a->identity() < b->identity();
    });
    active.erase(std::unique(active.begin(), active.end(),
                             [](const SharedTokenSet* a, const SharedTokenSet* b) {
                               return a->identity() == b->identity();
                             }),
                 active.end());
    std::optional<SharedTokenSet> u = union_active_token_sets(active, cache);
    if (!u) continue;
    builder.push(static_cast<uint32_t>(p), static_cast<uint32_t>(q - 1), *std::move(u));
  }
  return std::move(builder).finish();
}

Weight union_all_multiway_incremental_with_cache(const std::vector<WeightRangeEntry>& entries,
                                                TokenUnionCache& cache) {
  struct EndEvent {
    uint64_t at;
    const SharedTokenSet* tokens;
  };
  std::vector<EndEvent> ends;
  ends.reserve(entries.size());
  for (const WeightRangeEntry& e : entries) ends.push_back({uint64_t{e.last} + 1, &e.tokens});
  std::stable_sort(ends.begin(), ends.end(),
                   [](const EndEvent& a, const EndEvent& b) { return a.at < b.at; });

  // Active sets ordered by identity (so each segment's key comes out
  // ascending), with the number of active entries carrying each. Usually a
  // handful, so a sorted inline vector beats a node map.
  struct Active {
    uintptr_t id;
    const SharedTokenSet* tokens;
    size_t count;
  };
  absl::InlinedVector<Active, 16> active;
  auto find = [&active](uintptr_t id) {
    return std::lower_bound(active.begin(), active.end(), id,
                            [](const Active& a, uintptr_t v) { return a.id < v; });
  };
  std::vector<const SharedTokenSet*> sets;
  CompactRangeBuilder builder;
  size_t ei = 0, ee = 0;
  const size_t n = entries.size();
  while (ei < n || ee < n) {
    uint64_t cur = UINT64_MAX;
    if (ei < n) cur = entries[ei].first;
    if (ee < n) cur = std::min(cur, ends[ee].at);
    for (; ee < n && ends[ee].at == cur; ++ee) {
      auto it = find(ends[ee].tokens->identity());
      if (it != active.end() && it->id == ends[ee].tokens->identity() && --it->count == 0)
        active.erase(it);
    }
    for (; ei < n && entries[ei].first == cur; ++ei) {
      uintptr_t id = entries[ei].tokens.identity();
      auto it = find(id);
      if (it == active.end() || it->id != id) it = active.insert(it, Active{id, &entries[ei].tokens, 0});
      ++it->count;
    }
    uint64_t next = UINT64_MAX;
    if (ei < n) next = entries[ei].first;
    if (ee < n) next = std::min(next, ends[ee].at);
    if (next == UINT64_MAX) break;
    if (active.empty()) continue;
    sets.clear();
    for (const Active& a : active) sets.push_back(a.tokens);
    std::optional<SharedTokenSet> u = union_active_token_sets(sets, cache);
    ZORVANE_ASSERT(u.has_value(), "non-empty active set has a token union");
    builder.push(static_cast<uint32_t>(cur), static_cast<uint32_t>(next - 1), *std::move(u));
  }
  return std::move(builder).finish();
}

}  // namespace

// ---- TokenUnionCache ----

size_t TokenUnionCache::KeyHash::operator()(std::span<const uintptr_t> key) const {
  util::FxHasher h;
  h.add(key.size());
  for (uintptr_t id : key) h.add(id);
  return static_cast<size_t>(h.finish());
}

std::optional<SharedTokenSet> TokenUnionCache::lookup(
    std::span<const SharedTokenSet* const> sets) const {
  scratch_.clear();
  for (const SharedTokenSet* s : sets) scratch_.push_back(s->identity());
  auto it = table_.find(std::span<const uintptr_t>(scratch_));
  if (it == table_.end()) return std::nullopt;
  // Pinned addresses: a live pin at a key identity is that very set.
  for (const WeakTokenSet& pin : it->second.pins)
    if (!pin.alive()) return std::nullopt;
  return it->second.result;
}

void TokenUnionCache::store(std::span<const SharedTokenSet* const> sets, SharedTokenSet result) {
  std::vector<uintptr_t> key;
  Entry entry;
  key.reserve(sets.size());
  entry.pins.reserve(sets.size());
  for (const SharedTokenSet* s : sets) {
    key.push_back(s->identity());
    entry.pins.push_back(s->downgrade());
  }
  entry.result = std::move(result);
  table_.insert_or_assign(std::move(key), std::move(entry));
}

// ---- merge ----

std::optional<SharedTokenSet> union_active_token_sets(std::span<const SharedTokenSet* const> sets,
                                                      TokenUnionCache& cache) {
  if (sets.empty()) return std::nullopt;
  if (sets.size() == 1) return *sets[0];
  if (sets.size() == 2) return shared_token_union(*sets[0], *sets[1]);
  if (auto hit = cache.lookup(sets)) return hit;
  std::vector<TokenRange> all;
  for (const SharedTokenSet* s : sets) all.insert(all.end(), (*s)->ranges().begin(), (*s)->ranges().end());
  if (all.empty()) return std::nullopt;
  std::sort(all.begin(), all.end(), [](const TokenRange& a, const TokenRange& b) {
    return a.first != b.first ? a.first < b.first : a.last < b.last;
  });
  SharedTokenSet out = shared_rangeset(RangeSet::from_sorted_disjoint(all));
  cache.store(sets, out);
  return out;
}

Weight union_all_multiway_impl_with_token_cache(std::span<const Weight* const> inputs,
                                                bool coalesce, TokenUnionCache& cache) {
  size_t total = 0;
  for (const Weight* w : inputs) total += w->run_count();
  std::vector<WeightRangeEntry> entries;
  entries.reserve(total);
  for (const Weight* w : inputs)
    for (const Run& r : w->runs()) entries.push_back({r.tokens, r.first, r.last});
  t_last_strategy = 0;
  t_last_entry_count = entries.size();
  if (entries.empty()) return Weight::empty();

  if (coalesce && entries.size() >= kCoalesceFrom) {
    absl::flat_hash_map<uintptr_t, bool> distinct;
    for (const WeightRangeEntry& e : entries) distinct.emplace(e.tokens.identity(), true);
    if (entries.size() >= kCoalesceRatio * distinct.size()) {
      std::vector<WeightRangeEntry> merged = coalesce_repeated_token_body_ranges(entries);
      if (merged.size() * kCoalesceRatio <= entries.size()) entries = std::move(merged);
    }
  }
  t_last_entry_count = entries.size();

  std::sort(entries.begin(), entries.end(),
            [](const WeightRangeEntry& a, const WeightRangeEntry& b) { return a.first < b.first; });
  bool overlap = false;
  for (size_t i = 1; i < entries.size() && !overlap; ++i)
    overlap = entries[i - 1].last >= entries[i].first;
  if (entries.size() < 2 || !overlap) {
    t_last_strategy = 1;
    CompactRangeBuilder builder;
    for (WeightRangeEntry& e : entries) builder.push(e.first, e.last, std::move(e.tokens));
    return std::move(builder).finish();
  }
  if (entries.size() < kIncrementalFrom) {
    t_last_strategy = 2;
    return union_all_multiway_rescan_with_cache(entries, cache);
  }
  t_last_strategy = 3;
  return union_all_multiway_incremental_with_cache(entries, cache);
}

Weight union_all_multiway(std::span<const Weight* const> inputs) {
  TokenUnionCache cache;
  return union_all_multiway_impl_with_token_cache(inputs, false, cache);
}

Weight union_all_multiway_impl(std::span<const Weight* const> inputs, bool coalesce) {
  TokenUnionCache cache;
  return union_all_multiway_impl_with_token_cache(inputs, coalesce, cache);
}

Weight union_all_multiway_with_token_cache(std::span<const Weight* const> inputs,
                                           TokenUnionCache& cache) {
  return union_all_multiway_impl_with_token_cache(inputs, false, cache);
}

int detail::last_multiway_strategy_for_testing() { return t_last_strategy; }
size_t detail::last_multiway_entry_count_for_testing() { return t_last_entry_count; }

}  // namespace zorvane::weight
