// Weight token-set masks (see weight_token_masks.hpp).
#include "zorvane/runtime/static_finalize/weight_token_masks.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/static_finalize/token_buf_masks.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weighted_automata/dwa_wire.hpp"

namespace zorvane::runtime {
namespace {

using Clock = std::chrono::steady_clock;

bool single_threaded() { return tbb::this_task_arena::max_concurrency() <= 1; }

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Final sets in first-seen order, each key once.
class FinalSetList {
 public:
  void add(const weight::SharedTokenSet& set) {
    const TokenSetKey k = token_set_key_of(set);
    if (seen_.insert(k).second) list_.emplace_back(k, set);
  }
  void add_weight(const weight::Weight& w) {
    for (const weight::Run& r : w.runs()) add(r.tokens);
  }
  std::vector<std::pair<TokenSetKey, weight::SharedTokenSet>> take() { return std::move(list_); }
  bool empty() const { return list_.empty(); }

 private:
  TokenSetKeySet seen_;
  std::vector<std::pair<TokenSetKey, weight::SharedTokenSet>> list_;
};

struct InventoryBatch {
  TokenSetMap transition_sets;
  std::vector<weight::SharedTokenSet> final_sets;  // in state order

  void add_state(const weighted_automata::DWAState& state) {
    auto entries = state.transitions.entries();
    while (auto e = entries.next()) {
      for (const weight::Run& r : e->weight->runs()) transition_sets.emplace(token_set_key_of(r.tokens), r.tokens);
    }
    if (state.final_weight && !state.final_weight->is_full() && !state.final_weight->is_empty()) {
      for (const weight::Run& r : state.final_weight->runs()) final_sets.push_back(r.tokens);
    }
  }
  void merge_from(InventoryBatch&& o) {
    transition_sets.merge(o.transition_sets);
    final_sets.insert(final_sets.end(), std::make_move_iterator(o.final_sets.begin()),
                      std::make_move_iterator(o.final_sets.end()));
  }
};

}  // namespace

WeightTokenSetInventory weight_token_set_inventory_with_packed(
    const Constraint& constraint, std::optional<weighted_automata::PackedDwaTokenSetInventory> packed) {
  const auto& f = constraint.static_road();
  WeightTokenSetInventory inv;
  const auto* packed_dwa = f.packed_parser_dwa.get();
  if (f.packed_non_dwa_weights && packed_dwa &&
      (!packed_dwa->materialized_token_sets || !packed_dwa->materialized_token_word_spans)) {
    return inv;
  }
  const bool profiling = util::switches::profile_compile();
  const Clock::time_point total_start = profiling ? Clock::now() : Clock::time_point{};
  FinalSetList finals;
  if (packed_dwa) {
    if (packed_dwa->materialized_token_sets && packed_dwa->materialized_token_word_spans) {
      const auto& sets = *packed_dwa->materialized_token_sets;
      const auto& spans = *packed_dwa->materialized_token_word_spans;
      inv.word_spans.emplace();
      for (size_t i = 0; i < std::min(sets.size(), spans.size()); ++i) {
        const TokenSetKey k = token_set_key_of(sets[i]);
        inv.transition_sets.emplace(k, sets[i]);
        inv.word_spans->emplace(k, spans[i]);
      }
    }
  } else if (packed) {
    // The loader's inventory: re-keyed by the set itself, so that every key
    // is the address of the shared set.
    for (auto& [id, set] : packed->transition_sets) inv.transition_sets.emplace(token_set_key_of(set), set);
    for (auto& [id, set] : packed->final_sets) finals.add(set);
    inv.word_spans.emplace();
    for (auto& [id, spans] : packed->word_spans) {
      if (auto it = packed->transition_sets.find(id); it != packed->transition_sets.end()) {
        inv.word_spans->emplace(token_set_key_of(it->second), spans);
      }
    }
  } else {
    const auto& states = f.parser_dwa.states();
    InventoryBatch all;
    if (states.size() < 4096 || single_threaded()) {
      for (const auto& s : states) all.add_state(s);
    } else {
      const size_t chunks = std::min<size_t>(static_cast<size_t>(tbb::this_task_arena::max_concurrency()) * 4,
                                             (states.size() + 1023) / 1024);
      std::vector<InventoryBatch> batches(chunks);
      tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
        const size_t lo = states.size() * c / chunks;
        const size_t hi = states.size() * (c + 1) / chunks;
        for (size_t i = lo; i < hi; ++i) batches[c].add_state(states[i]);
      });
      for (auto& b : batches) all.merge_from(std::move(b));
    }
    inv.transition_sets = std::move(all.transition_sets);
    for (const auto& s : all.final_sets) finals.add(s);
  }
  std::unordered_set<uintptr_t> visited;
  auto add_family_weight = [&](const weight::Weight& w) {
    if (w.is_full() || w.is_empty()) return;
    if (!visited.insert(w.identity()).second) return;
    finals.add_weight(w);
  };
  Clock::time_point t = profiling ? Clock::now() : Clock::time_point{};
  for (const auto& [state, w] : f.parser_top_accept) add_family_weight(w);
  const double top_ms = profiling ? ms_since(t) : 0.0;
  t = profiling ? Clock::now() : Clock::time_point{};
  size_t part_weights = 0;
  for (const auto& [state, ws] : f.parser_top_accept_parts) {
    part_weights += ws.size();
    for (const auto& w : ws) add_family_weight(w);
  }
  const double parts_ms = profiling ? ms_since(t) : 0.0;
  t = profiling ? Clock::now() : Clock::time_point{};
  for (const auto& [terminal, w] : f.direct_regular_l1_complete_by_terminal) add_family_weight(w);
  const double direct_ms = profiling ? ms_since(t) : 0.0;
  inv.final_sets = finals.take();
  if (profiling) {
    std::fputs(fmt::format("[zorvane/profile][weight_token_inventory] top_ms={:.3} parts_ms={:.3} direct_ms={:.3} "
                           "top_weights={} part_weights={} direct_weights={} final_sets={} transition_sets={} "
                           "total_ms={:.3}\n",
                           top_ms, parts_ms, direct_ms, f.parser_top_accept.size(), part_weights,
                           f.direct_regular_l1_complete_by_terminal.size(), inv.final_sets.size(),
                           inv.transition_sets.size(), ms_since(total_start))
                   .c_str(),
               stderr);
  }
  return inv;
}

bool direct_sparse_weight_buf_cache_enabled() { return util::switches::direct_sparse_weight_buf_cache(); }

DirectSparseClassification compute_direct_sparse_weight_token_buf_masks(
    const Constraint& constraint, const std::vector<std::pair<TokenSetKey, weight::SharedTokenSet>>& final_sets) {
  DirectSparseClassification out;
  if (final_sets.empty()) return out;
  const bool timing = util::switches::profile_compile();
  const bool print = timing || util::switches::profile_compile_summary();
  const Clock::time_point total_start = timing ? Clock::now() : Clock::time_point{};
  const size_t width = token_mask_width(constraint);
  const bool possible = width >= 1 && width <= 0xFFFF && direct_sparse_weight_buf_cache_enabled() &&
                        !constraint.static_road().final_mask_mapping.is_populated();
  const uint64_t limit = std::min<uint64_t>(width / 2, 2048);
  Clock::time_point t = timing ? Clock::now() : Clock::time_point{};
  std::vector<uint64_t> prefix;
  if (possible) prefix = constraint.direct_sparse_work_prefix_current(width);
  const double prefix_ms = timing ? ms_since(t) : 0.0;
  t = timing ? Clock::now() : Clock::time_point{};
  // Per set: 0 not work-tested, 1 direct, 2 over the limit; and its work.
  std::vector<std::pair<uint8_t, uint64_t>> verdicts(final_sets.size(), {0, 0});
  auto classify = [&](size_t i) {
    const weight::TokenSet& set = *final_sets[i].second;
    if (!possible || set.len() > limit) return;
    const auto [within, work] = Constraint::direct_sparse_expanded_work_at_most(set, prefix, limit);
    verdicts[i] = within ? std::pair<uint8_t, uint64_t>{1, work} : std::pair<uint8_t, uint64_t>{2, limit + 1};
  };
  if (single_threaded()) {
    for (size_t i = 0; i < final_sets.size(); ++i) classify(i);
  } else {
    tbb::parallel_for(size_t{0}, final_sets.size(), classify);
  }
  size_t cardinality_fallback = 0, work_fallback = 0;
  uint64_t work_max = 0;
  for (size_t i = 0; i < final_sets.size(); ++i) {
    const auto [verdict, work] = verdicts[i];
    if (verdict == 1) {
      out.direct.insert(final_sets[i].first);
    } else {
      out.fallback.push_back(final_sets[i]);
      (verdict == 0 ? cardinality_fallback : work_fallback) += 1;
    }
    if (verdict != 0) work_max = std::max(work_max, work);
  }
  const double classify_ms = timing ? ms_since(t) : 0.0;
  if (print) {
    size_t ranges = 0;
    for (const auto& [k, s] : final_sets) ranges += s->range_count();
    std::fputs(fmt::format("[zorvane/profile][runtime_direct_sparse] final_sets={} total_ranges={} direct_sets={} "
                           "fallback_sets={} cardinality_fallback_sets={} expanded_work_fallback_sets={} "
                           "expanded_work_max={} prefix_ms={:.3} classify_ms={:.3} total_ms={:.3}\n",
                           out.direct.size() + out.fallback.size(), ranges, out.direct.size(), out.fallback.size(),
                           cardinality_fallback, work_fallback, work_max, prefix_ms, classify_ms,
                           timing ? ms_since(total_start) : 0.0)
                   .c_str(),
               stderr);
  }
  return out;
}

DenseTokenMasks compute_dense_token_masks_excluding_direct_final(const Constraint& constraint,
                                                                  const TokenSetKeySet& direct,
                                                                  WeightTokenSetInventory inventory) {
  DenseTokenMasks out;
  const size_t n = constraint.internal_token_count();
  out.words = (n + 63) / 64;
  if (n == 0) {
    out.words = 0;
    return out;
  }
  if (inventory.final_sets.empty() && inventory.transition_sets.empty()) return out;
  const bool profiling = util::switches::profile_compile();
  const Clock::time_point total_start = profiling ? Clock::now() : Clock::time_point{};
  TokenSetMap candidates = std::move(inventory.transition_sets);
  TokenSetKeySet needed;
  for (auto& [k, set] : inventory.final_sets) {
    if (direct.contains(k)) continue;
    candidates.emplace(k, set);
    needed.insert(k);
  }
  std::vector<std::pair<TokenSetKey, weight::SharedTokenSet>> retained;
  for (auto& [k, set] : candidates) {
    bool keep = needed.contains(k);
    if (!keep) {
      std::optional<uint32_t> known;
      if (inventory.word_spans) {
        if (auto it = inventory.word_spans->find(k); it != inventory.word_spans->end()) known = it->second;
      }
      keep = known ? *known > 15 : Constraint::token_set_dense_word_spans_at_least(*set, out.words, 16);
    }
    if (keep) retained.emplace_back(k, set);
  }
  const double classify_ms = profiling ? ms_since(total_start) : 0.0;
  const Clock::time_point build_start = profiling ? Clock::now() : Clock::time_point{};
  std::vector<DenseWords> words(retained.size());
  auto build = [&](size_t i) {
    words[i] = Constraint::dense_words_from_internal_set_with_words(*retained[i].second, out.words);
  };
  if (single_threaded()) {
    for (size_t i = 0; i < retained.size(); ++i) build(i);
  } else {
    tbb::parallel_for(size_t{0}, retained.size(), build);
  }
  out.masks.reserve(retained.size());
  for (size_t i = 0; i < retained.size(); ++i) out.masks.emplace(retained[i].first, std::move(words[i]));
  if (profiling) {
    std::fputs(fmt::format("[zorvane/profile][dense_weight_masks] sets={} words_per_set={} classify_ms={:.3} "
                           "build_ms={:.3} total_ms={:.3}\n",
                           retained.size(), out.words, classify_ms, ms_since(build_start), ms_since(total_start))
                   .c_str(),
               stderr);
  }
  return out;
}

WeightBufMasks compute_weight_token_buf_mask_caches_with_prebuilt_sparse(
    const Constraint& constraint, const std::vector<std::pair<TokenSetKey, weight::SharedTokenSet>>& fallback,
    const DenseMaskMap& dense) {
  WeightBufMasks out;
  const size_t width = token_mask_width(constraint);
  if (width == 0) return out;
  const bool sparse_allowed = width <= 0xFFFF;
  // Per set: nothing, a dense buffer, or sparse entries.
  struct Slot {
    uint8_t kind = 0;  // 0 none, 1 dense, 2 sparse
    std::vector<uint32_t> buf;
    std::vector<SparseMaskEntry> sparse;
  };
  std::vector<Slot> slots(fallback.size());
  auto one = [&](size_t i) {
    const auto it = dense.find(fallback[i].first);
    if (it == dense.end() || !it->second) return;
    const std::span<const uint64_t> words(*it->second);
    const size_t cost = constraint.estimate_internal_dense_to_buf_cost(words);
    if (cost == 0) return;
    Slot& s = slots[i];
    s.buf.assign(width, 0);
    constraint.or_internal_dense_to_buf(words, s.buf, true);
    if (sparse_allowed && cost < width / 2) {
      auto entries = dense_buf_to_sparse_entries(s.buf);
      if (entries.size() < width / 2) {
        s.kind = 2;
        s.sparse = std::move(entries);
        std::vector<uint32_t>().swap(s.buf);
        return;
      }
    }
    s.kind = 1;
  };
  if (single_threaded()) {
    for (size_t i = 0; i < fallback.size(); ++i) one(i);
  } else {
    tbb::parallel_for(size_t{0}, fallback.size(), one);
  }
  for (size_t i = 0; i < fallback.size(); ++i) {
    if (slots[i].kind == 1) out.dense.emplace(fallback[i].first, std::move(slots[i].buf));
    if (slots[i].kind == 2) out.sparse.emplace(fallback[i].first, std::move(slots[i].sparse));
  }
  return out;
}

void build_seed_terminal_dense_masks(Constraint& constraint, size_t words) {
  auto& f = constraint.static_road();
  {
    std::lock_guard lock(f.seed_terminal_dense_fallback->mutex);
    f.seed_terminal_dense_fallback->sets.clear();
  }
  f.seed_terminal_dense.clear();
  if (words == 0) {
    f.seed_universe_dense = std::make_shared<const std::vector<uint64_t>>();
    return;
  }
  f.seed_universe_dense = Constraint::dense_words_from_internal_set_with_words(constraint.internal_token_universe(), words);
  const auto& groups = constraint.internal_tsid_groups();
  std::unordered_map<std::pair<uint32_t, uint32_t>, std::vector<uint64_t>, FxU32PairHash> acc;
  std::unordered_map<RuntimeTokenSetKey, DenseWords, RuntimeTokenSetKeyHash> by_set;
  const uint64_t key_bound =
      std::max<uint64_t>({groups.size(), constraint.tokenizer ? constraint.tokenizer->num_states() : 0, 1});
  for (uint32_t t : runtime_possible_match_terminals(constraint)) {
    const std::optional<RuntimeWeightRef> w = constraint.runtime_possible_match_weight_ref(t);
    if (!w) continue;
    w->for_each_entry([&](uint32_t s, uint32_t e, const RuntimeTokenSetRef& set) {
      DenseWords& dw = by_set[set.key()];
      if (!dw) dw = Constraint::dense_words_from_internal_set_with_words(set.to_range_set(), words);
      // Keys past every TSID and every lexer state are never looked up; a
      // run to the top of the id space would otherwise create billions.
      const uint64_t last = std::min<uint64_t>(e, key_bound == 0 ? 0 : key_bound - 1);
      for (uint64_t j = s; j <= last; ++j) {
        if (j < groups.size()) {
          for (uint32_t q : groups[j]) {
            auto& row = acc[{q, t}];
            if (row.size() < dw->size()) row.resize(dw->size(), 0);
            for (size_t i = 0; i < dw->size(); ++i) row[i] |= (*dw)[i];
          }
        } else {
          // A TSID without lexer states keys its entry by the TSID itself.
          acc[{static_cast<uint32_t>(j), t}] = *dw;
        }
      }
    });
  }
  f.seed_terminal_dense.reserve(acc.size());
  for (auto& [k, row] : acc) f.seed_terminal_dense.emplace(k, std::make_shared<const std::vector<uint64_t>>(std::move(row)));
}

}  // namespace zorvane::runtime
