// Behaviour and region interning, region building and overlays.
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/regions.hpp"

#include <absl/hash/hash.h>

#include <algorithm>
#include <bit>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"

namespace zorvane::weighted_automata {

uint32_t PointwiseBehaviorInterner::intern(const PointwiseBehavior& behavior) {
  auto [it, inserted] = ids.try_emplace(behavior, static_cast<uint32_t>(behaviors.size()));
  if (inserted) behaviors.push_back(behavior);
  return it->second;
}

size_t direct_overlay_slots_from(const std::optional<std::string>& value) {
  if (!value) return 0;
  const auto v = util::parse_u64(*value);
  if (!v || *v == 0) return 0;
  if (*v > (uint64_t{1} << 62)) return 0;  // no power of two above it fits a size
  return static_cast<size_t>(std::bit_ceil(*v));
}

PointwiseRegionInterner PointwiseRegionInterner::with_direct_overlay_slots(size_t slots) {
  PointwiseRegionInterner out;
  if (slots > 0) {
    out.direct_overlay_.emplace();
    out.direct_overlay_->slots.resize(slots);
  }
  return out;
}

PointwiseRegionInterner PointwiseRegionInterner::from_environment() {
  return with_direct_overlay_slots(
      direct_overlay_slots_from(util::switches::weighted_minimize_direct_overlay_slots()));
}

namespace {

uint64_t ranges_hash(const std::vector<TokenBehaviorRange>& ranges) {
  uint64_t h = ranges.size();
  for (const TokenBehaviorRange& r : ranges)
    h = absl::HashOf(h, r.start, r.end, r.behavior);
  return h;
}

// Appends with coalescing: a range touching the last one with the same
// behaviour extends it, unless the last one already ends at the top id.
void emit(std::vector<TokenBehaviorRange>& out, uint64_t start, uint64_t end, uint32_t behavior) {
  if (start > end) return;
  if (!out.empty()) {
    TokenBehaviorRange& last = out.back();
    if (last.behavior == behavior && last.end != 0xFFFFFFFFu && uint64_t{last.end} + 1 == start) {
      last.end = static_cast<uint32_t>(end);
      return;
    }
  }
  out.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(end), behavior});
}

}  // namespace

PointwiseRegion PointwiseRegionInterner::intern(std::vector<TokenBehaviorRange>&& ranges) {
  auto& bucket = regions_[ranges_hash(ranges)];
  for (const PointwiseRegion& r : bucket)
    if (*r == ranges) return r;
  auto region = std::make_shared<const std::vector<TokenBehaviorRange>>(std::move(ranges));
  bucket.push_back(region);
  ++region_count_;
  if (direct_overlay_) {
    direct_overlay_->region_ids.emplace(region.get(),
                                        static_cast<uint32_t>(direct_overlay_->regions_by_id.size()));
    direct_overlay_->regions_by_id.push_back(region);
  }
  return region;
}

std::vector<TokenBehaviorRange> overlay_compatible_token_behavior_ranges(
    std::span<const TokenBehaviorRange> left, std::span<const TokenBehaviorRange> right) {
  std::vector<TokenBehaviorRange> out;
  out.reserve(left.size() + right.size());
  size_t i = 0, j = 0;
  uint64_t ls = 0, rs = 0;  // current starts, possibly advanced
  if (!left.empty()) ls = left[0].start;
  if (!right.empty()) rs = right[0].start;
  auto next_left = [&] {
    if (++i < left.size()) ls = left[i].start;
  };
  auto next_right = [&] {
    if (++j < right.size()) rs = right[j].start;
  };
  while (i < left.size() && j < right.size()) {
    const uint64_t le = left[i].end, re = right[j].end;
    const uint32_t lb = left[i].behavior, rb = right[j].behavior;
    if (re < ls) {
      emit(out, rs, re, rb);
      next_right();
    } else if (le < rs) {
      emit(out, ls, le, lb);
      next_left();
    } else {
      if (ls < rs) emit(out, ls, rs - 1, lb);
      if (rs < ls) emit(out, rs, ls - 1, rb);
      const uint64_t m = std::min(le, re);
      emit(out, std::max(ls, rs), m, lb);
      if (re < le) {
        ls = m + 1;
        next_right();
      } else if (le < re) {
        rs = m + 1;
        next_left();
      } else {
        next_left();
        next_right();
      }
    }
  }
  for (; i < left.size(); next_left()) emit(out, ls, left[i].end, left[i].behavior);
  for (; j < right.size(); next_right()) emit(out, rs, right[j].end, right[j].behavior);
  return out;
}

PointwiseRegion PointwiseRegionInterner::overlay_compatible(const PointwiseRegion& a,
                                                            const PointwiseRegion& b) {
  if (a.get() == b.get()) return a;
  if (direct_overlay_ && !direct_overlay_->region_ids.empty()) {
    DirectOverlayCache& cache = *direct_overlay_;
    auto ia = cache.region_ids.find(a.get());
    auto ib = cache.region_ids.find(b.get());
    if (ia != cache.region_ids.end() && ib != cache.region_ids.end()) {
      const uint64_t lo = std::max(ia->second, ib->second);
      const uint64_t hi = std::min(ia->second, ib->second);
      const uint64_t key = lo + (hi << 32);
      const uint64_t index = (std::rotl(key * 0x9E3779B97F4A7C15ull, 23) ^ std::rotl(key, 47)) &
                             (cache.slots.size() - 1);
      DirectOverlaySlot& slot = cache.slots[index];
      if (slot.occupied && slot.pair_key == key) {
        ++cache.hits;
        return cache.regions_by_id[slot.region_id];
      }
      if (slot.occupied) ++cache.replacements;
      ++cache.misses;
      PointwiseRegion result = intern(overlay_compatible_token_behavior_ranges(*a, *b));
      ZORVANE_ASSERT(direct_overlay_.has_value(), "direct overlay cache must remain enabled");
      auto id = direct_overlay_->region_ids.find(result.get());
      ZORVANE_ASSERT(id != direct_overlay_->region_ids.end(),
                     "newly interned pointwise region must have a compact ID");
      DirectOverlaySlot& fresh = direct_overlay_->slots[index];
      fresh = {true, key, id->second};
      return result;
    }
  }
  return intern(overlay_compatible_token_behavior_ranges(*a, *b));
}

std::optional<PointwiseRegion> build_token_behavior_region(
    const weight::SharedTokenSet& domain, const weight::SharedTokenSet* final_tokens,
    std::span<const RegionEntry> entries, PointwiseBehaviorInterner& behaviors,
    PointwiseRegionInterner& regions, RegionBuildCache& cache) {
  PointwiseRegionBuildKey key;
  key.domain_tokens = domain.identity();
  if (final_tokens) key.final_tokens = final_tokens->identity();
  for (const RegionEntry& e : entries)
    key.entries.emplace_back(e.label, e.target_class, e.tokens.identity());
  if (auto it = cache.entries.find(key); it != cache.entries.end()) {
    ++cache.hits;
    return it->second.region;
  }
  ++cache.misses;

  std::vector<uint64_t> cuts;
  auto add_cuts = [&](const weight::TokenSet& set) {
    for (const auto& r : set.ranges()) {
      cuts.push_back(r.first);
      cuts.push_back(uint64_t{r.last} + 1);
    }
  };
  add_cuts(*domain);
  if (final_tokens) add_cuts(**final_tokens);
  for (const RegionEntry& e : entries) add_cuts(*e.tokens);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  std::vector<TokenBehaviorRange> ranges;
  PointwiseBehavior behavior;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    const uint64_t a = cuts[k];
    if (a > 0xFFFFFFFFull) break;
    const uint32_t token = static_cast<uint32_t>(a);
    if (!domain->contains(token)) continue;
    behavior.is_final = final_tokens != nullptr && (*final_tokens)->contains(token);
    behavior.transitions.clear();
    for (const RegionEntry& e : entries)
      if (e.tokens->contains(token)) behavior.transitions.emplace_back(e.label, e.target_class);
    // A domain token nothing happens at cannot be described; nothing is
    // cached, so the next build with this key counts another miss.
    if (!behavior.is_final && behavior.transitions.empty()) return std::nullopt;
    emit(ranges, a, cuts[k + 1] - 1, behaviors.intern(behavior));
  }
  std::optional<PointwiseRegion> result;
  if (!ranges.empty()) result = regions.intern(std::move(ranges));
  RegionBuildCache::Entry entry{result, {domain}};
  if (final_tokens) entry.keys_alive.push_back(*final_tokens);
  for (const RegionEntry& e : entries) entry.keys_alive.push_back(e.tokens);
  cache.entries.emplace(std::move(key), std::move(entry));
  return result;
}

void push_pointwise_tsid_range(std::vector<PointwiseTsidRange>& ranges, uint32_t start,
                               uint32_t end, PointwiseRegion region) {
  if (start > end) return;
  if (!ranges.empty()) {
    PointwiseTsidRange& last = ranges.back();
    if (last.region.get() == region.get() && last.end != 0xFFFFFFFFu && last.end + 1 == start) {
      last.end = end;
      return;
    }
  }
  ranges.push_back({start, end, std::move(region)});
}

void PointwiseRangeBehaviorMap::merge_profile(const std::vector<PointwiseTsidRange>& other,
                                              PointwiseRegionInterner& regions) {
  std::vector<PointwiseTsidRange> out;
  out.reserve(ranges.size() + other.size());
  const auto& left = ranges;
  const auto& right = other;
  size_t i = 0, j = 0;
  uint64_t ls = left.empty() ? 0 : left[0].start;
  uint64_t rs = right.empty() ? 0 : right[0].start;
  auto next_left = [&] {
    if (++i < left.size()) ls = left[i].start;
  };
  auto next_right = [&] {
    if (++j < right.size()) rs = right[j].start;
  };
  auto push = [&](uint64_t a, uint64_t b, const PointwiseRegion& r) {
    if (a <= b) push_pointwise_tsid_range(out, static_cast<uint32_t>(a), static_cast<uint32_t>(b), r);
  };
  while (i < left.size() && j < right.size()) {
    const uint64_t le = left[i].end, re = right[j].end;
    if (re < ls) {
      push(rs, re, right[j].region);
      next_right();
    } else if (le < rs) {
      push(ls, le, left[i].region);
      next_left();
    } else {
      if (ls < rs) push(ls, rs - 1, left[i].region);
      if (rs < ls) push(rs, ls - 1, right[j].region);
      const uint64_t m = std::min(le, re);
      const PointwiseRegion& a = left[i].region;
      const PointwiseRegion& b = right[j].region;
      push(std::max(ls, rs), m, a.get() == b.get() ? a : regions.overlay_compatible(a, b));
      if (re < le) {
        ls = m + 1;
        next_right();
      } else if (le < re) {
        rs = m + 1;
        next_left();
      } else {
        next_left();
        next_right();
      }
    }
  }
  for (; i < left.size(); next_left()) push(ls, left[i].end, left[i].region);
  for (; j < right.size(); next_right()) push(rs, right[j].end, right[j].region);
  ranges = std::move(out);
}

}  // namespace zorvane::weighted_automata
