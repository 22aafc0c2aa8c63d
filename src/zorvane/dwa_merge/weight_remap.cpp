#include "zorvane/dwa_merge/weight_remap.hpp"

#include <algorithm>
#include <cstdio>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::dwa_merge {

using weight::CompactRangeBuilder;
using weight::RangeSetBuilder;
using weight::same_shared_token_set;
using weight::shared_rangeset;

namespace {

uint32_t checked_offset_add(uint32_t value, uint32_t offset) {
  const uint64_t sum = uint64_t{value} + offset;
  ZORVANE_ASSERT(sum <= 0xFFFFFFFFull, "global token offset overflow");
  return static_cast<uint32_t>(sum);
}

Weight remap_full_weight(const TokenRemap& tokens, uint32_t num_global_tsids) {
  if (num_global_tsids == 0) return Weight::empty();
  TokenSet all = tokens.all_global_tokens();
  if (all.is_empty()) return Weight::empty();
  return Weight::from_uniform(0, num_global_tsids - 1, std::move(all));
}

bool profile_compile_enabled() {
  return util::switches::profile_compile() || util::switches::profile_compile_summary();
}

}  // namespace

SharedTokenSet TokenRemap::map_tokens(uintptr_t key, const SharedTokenSet& local,
                                      TokenSetCache& cache) const {
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  TokenSet out;
  if (table_ != nullptr) {
    std::vector<uint32_t> values;
    for (const auto& r : local->ranges()) {
      for (uint64_t t = r.first; t <= r.last && t < table_->size(); ++t) {
        const auto& entry = (*table_)[t];
        values.insert(values.end(), entry.begin(), entry.end());
      }
    }
    out = TokenSet::from_values(values);
  } else {
    RangeSetBuilder builder;
    for (const auto& r : local->ranges())
      builder.add(checked_offset_add(r.first, offset_), checked_offset_add(r.last, offset_));
    out = std::move(builder).finish();
  }
  // Interned, so that remapped weights built over equal sets intern to one
  // value and compare by identity downstream.
  SharedTokenSet shared = shared_rangeset(std::move(out));
  cache.emplace(key, shared);
  return shared;
}

TokenSet TokenRemap::all_global_tokens() const {
  if (table_ != nullptr) {
    std::vector<uint32_t> values;
    for (const auto& entry : *table_) values.insert(values.end(), entry.begin(), entry.end());
    return TokenSet::from_values(values);
  }
  if (len_ == 0) return TokenSet();
  return TokenSet::range(offset_, checked_offset_add(len_ - 1, offset_));
}

TsidRuns build_local_to_global_tsid_runs(const LocalToGlobalMap& tsid_map) {
  TsidRuns out(tsid_map.size());
  for (size_t i = 0; i < tsid_map.size(); ++i) {
    auto& runs = out[i];
    for (uint32_t g : tsid_map[i]) {
      if (!runs.empty()) {
        const uint32_t next = runs.back().second == 0xFFFFFFFFu ? 0xFFFFFFFFu : runs.back().second + 1;
        if (g == next) {
          runs.back().second = g;
          continue;
        }
      }
      runs.emplace_back(g, g);
    }
  }
  return out;
}

Weight remap_weight_with_token_remap(const Weight& w, const LocalToGlobalMap& tsid_map,
                                     const TokenRemap& tokens, uint32_t num_global_tsids,
                                     TokenSetCache& token_cache) {
  if (w.is_empty()) return w;
  if (w.is_full()) return remap_full_weight(tokens, num_global_tsids);
  std::vector<std::pair<uint32_t, SharedTokenSet>> pairs;
  for (const auto& run : w.runs()) {
    SharedTokenSet mapped = tokens.map_tokens(run.tokens.identity(), run.tokens, token_cache);
    // Runs with no global token add nothing to the relation.
    if (mapped->is_empty()) continue;
    for (uint64_t j = run.first; j <= run.last && j < tsid_map.size(); ++j)
      for (uint32_t g : tsid_map[j])
        if (g < num_global_tsids) pairs.emplace_back(g, mapped);
  }
  if (pairs.empty()) return Weight::empty();
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  CompactRangeBuilder builder;
  size_t i = 0;
  while (i < pairs.size()) {
    const uint32_t g = pairs[i].first;
    SharedTokenSet set = pairs[i].second;
    size_t k = i + 1;
    for (; k < pairs.size() && pairs[k].first == g; ++k) {
      if (!same_shared_token_set(set, pairs[k].second))
        set = shared_rangeset(TokenSet::set_union(*set, *pairs[k].second));
    }
    builder.push(g, g, std::move(set));
    i = k;
  }
  return std::move(builder).finish();
}

Weight remap_weight_cached(const Weight& w, const LocalToGlobalMap& tsid_map,
                           const TokenRemap& tokens, uint32_t num_global_tsids,
                           WeightCache& weight_cache, TokenSetCache& token_cache) {
  if (auto it = weight_cache.find(w.identity()); it != weight_cache.end()) return it->second;
  Weight out = remap_weight_with_token_remap(w, tsid_map, tokens, num_global_tsids, token_cache);
  weight_cache.emplace(w.identity(), out);
  return out;
}

Weight remap_weight_cached_with_tsid_runs(const Weight& w, const LocalToGlobalMap& tsid_map,
                                          const TsidRuns& runs, const TokenRemap& tokens,
                                          uint32_t num_global_tsids, WeightCache& weight_cache,
                                          TokenSetCache& token_cache) {
  if (auto it = weight_cache.find(w.identity()); it != weight_cache.end()) return it->second;
  auto store = [&](Weight out) {
    weight_cache.emplace(w.identity(), out);
    return out;
  };
  if (w.is_empty()) return store(w);
  if (w.is_full()) return store(remap_full_weight(tokens, num_global_tsids));
  struct Piece {
    uint32_t first;
    uint32_t last;
    SharedTokenSet tokens;
  };
  absl::InlinedVector<Piece, 16> collected;
  for (const auto& run : w.runs()) {
    SharedTokenSet mapped = tokens.map_tokens(run.tokens.identity(), run.tokens, token_cache);
    if (mapped->is_empty()) continue;
    for (uint64_t j = run.first; j <= run.last && j < runs.size(); ++j) {
      for (auto [rs, re] : runs[j]) {
        // Global TSIDs at or above the count are dropped, as in the general
        // remap.
        if (rs >= num_global_tsids) continue;
        collected.push_back(Piece{rs, std::min(re, num_global_tsids - 1), mapped});
      }
    }
  }
  if (collected.empty()) return store(Weight::empty());
  std::stable_sort(collected.begin(), collected.end(),
                   [](const Piece& a, const Piece& b) { return a.first < b.first; });
  for (size_t k = 0; k + 1 < collected.size(); ++k) {
    if (collected[k].last >= collected[k + 1].first)
      return store(remap_weight_with_token_remap(w, tsid_map, tokens, num_global_tsids, token_cache));
  }
  CompactRangeBuilder builder;
  for (auto& piece : collected) builder.push(piece.first, piece.last, std::move(piece.tokens));
  return store(std::move(builder).finish());
}

Weight remap_weight_with_contiguous_tsid_blocks_cached(const Weight& w, const TsidBlocks& blocks,
                                                       const TokenRemap& tokens,
                                                       WeightCache& weight_cache,
                                                       TokenSetCache& token_cache) {
  if (auto it = weight_cache.find(w.identity()); it != weight_cache.end()) return it->second;
  Weight out;
  if (blocks.empty() || w.is_empty()) {
    out = Weight::empty();
  } else if (w.is_full()) {
    TokenSet all = tokens.all_global_tokens();
    out = all.is_empty() ? Weight::empty()
                         : Weight::from_uniform(blocks.front().first, blocks.back().second, std::move(all));
  } else {
    CompactRangeBuilder builder;
    for (const auto& run : w.runs()) {
      if (run.first >= blocks.size() || run.last >= blocks.size()) continue;
      SharedTokenSet mapped = tokens.map_tokens(run.tokens.identity(), run.tokens, token_cache);
      if (mapped->is_empty()) continue;
      builder.push(blocks[run.first].first, blocks[run.last].second, std::move(mapped));
    }
    out = std::move(builder).finish();
  }
  weight_cache.emplace(w.identity(), out);
  return out;
}

void remap_nwa_with_maps(weighted_automata::NWA& nwa, const LocalToGlobalMap& tsid_map,
                         const TokenRemap& tokens, uint32_t num_global_tsids) {
  WeightCache weight_cache;
  TokenSetCache token_cache;
  auto remap = [&](const Weight& w) {
    return remap_weight_cached(w, tsid_map, tokens, num_global_tsids, weight_cache, token_cache);
  };
  for (auto& state : nwa.states_mut()) {
    if (state.final_weight) {
      Weight f = remap(*state.final_weight);
      if (f.is_empty()) state.final_weight.reset();
      else state.final_weight = std::move(f);
    }
    for (auto it = state.transitions.begin(); it != state.transitions.end();) {
      auto& edges = it->second;
      for (auto& e : edges) e.weight = remap(e.weight);
      std::erase_if(edges, [](const auto& e) { return e.weight.is_empty(); });
      if (edges.empty()) it = state.transitions.erase(it);
      else ++it;
    }
    for (auto& e : state.epsilons) e.weight = remap(e.weight);
    std::erase_if(state.epsilons, [](const auto& e) { return e.weight.is_empty(); });
  }
}

void remap_dwa_with_token_remap(weighted_automata::DWA& dwa, const LocalToGlobalMap& tsid_map,
                                const TokenRemap& tokens, uint32_t num_global_tsids) {
  const bool profile = profile_compile_enabled();
  const TsidRuns runs = build_local_to_global_tsid_runs(tsid_map);
  WeightCache weight_cache;
  TokenSetCache token_cache;
  const size_t transitions_before = profile ? dwa.num_transitions() : 0;
  uint64_t seen = 0;
  auto remap = [&](const Weight& w) {
    ++seen;
    return remap_weight_cached_with_tsid_runs(w, tsid_map, runs, tokens, num_global_tsids,
                                              weight_cache, token_cache);
  };
  for (auto& state : dwa.states_mut()) {
    if (state.final_weight) {
      Weight f = remap(*state.final_weight);
      if (f.is_empty()) state.final_weight.reset();
      else state.final_weight = std::move(f);
    }
    auto& row = state.transitions.deref_mut();
    for (auto& [label, target] : row) target.weight = remap(target.weight);
    absl::erase_if(row, [](const auto& entry) { return entry.second.weight.is_empty(); });
  }
  if (profile) {
    const uint64_t unique = weight_cache.size();
    util::ProfileLine("terminal_weight_remap")
        .kv("states", dwa.num_states())
        .kv("transitions", transitions_before)
        .kv("weights_seen", seen)
        .kv("unique_weights", unique)
        .kv("weight_cache_hits", seen > unique ? seen - unique : 0)
        .kv("unique_token_sets", token_cache.size())
        .emit();
  }
}

}  // namespace zorvane::dwa_merge
