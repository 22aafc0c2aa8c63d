#include "zorvane/runtime/dynamic_mask/full_walk_dense/dense_master.hpp"

#include <algorithm>
#include <deque>
#include <tuple>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_switches.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime::full_walk_dense {

using dynamic_kernel::FullWalkConfigTransitions;
using dynamic_kernel::kNoCellTarget;

namespace {

// Whether `t` may be proven for the root: among its futures, or matched there.
bool root_may_hold(FullWalkConfigTransitions& table, uint32_t root, uint32_t t) {
  if (table.future_contains(root, t)) return true;
  const auto matched = table.matched_terminals(root);
  return std::find(matched.begin(), matched.end(), t) != matched.end();
}

}  // namespace

std::optional<uint16_t> prepared_safe_radius(const DynamicMaskVocab& vocab, uint32_t source, uint32_t terminal) {
  const auto& ids = vocab.prepared_safe_radius_row_ids;
  const auto& offsets = vocab.prepared_safe_radius_offsets;
  const auto& entries = vocab.prepared_safe_radius_entries;
  if (!ids || !offsets || !entries || source >= ids->size()) return std::nullopt;
  const uint32_t row = (*ids)[source];
  if (static_cast<size_t>(row) + 1 >= offsets->size()) return std::nullopt;
  const uint32_t a = (*offsets)[row];
  const uint32_t b = (*offsets)[row + 1];
  if (a >= b || b > entries->size()) return std::nullopt;
  const auto first = entries->begin() + a;
  const auto last = entries->begin() + b;
  const auto it = std::lower_bound(first, last, terminal, [](const auto& e, uint32_t t) { return e.first < t; });
  if (it == last || it->first != terminal) return std::nullopt;
  return it->second;
}

// A length-limited string lives in a lexer state expanded at run time, where
// the raw radius search has no state to start from and the virtual-residual
// radius is not built yet; this runs the same safe-repeat search over the
// walk's own transition table from the root's coordinate, so such strings
// still get a master of the radius they can hold.
uint32_t config_safe_repeat_radius(const DynamicMaskSliceTrie& slice, uint32_t terminal, uint32_t root,
                                   FullWalkConfigTransitions& table, DenseMasterMemo& memo, uint32_t max_radius) {
  const auto key = std::tuple{terminal, root, max_radius};
  if (auto it = memo.radius.find(key); it != memo.radius.end()) return it->second;
  const VocabPartitionDfa& dfa = *slice.dfa;
  const size_t n = dfa.state_count();
  const size_t k = dfa.class_count;
  uint32_t radius = 0;
  if (max_radius > 0 && n > 0 && k > 0 && !dfa.accepting[0] && dfa.transitions.size() == n * k &&
      dfa.can_reach_accepting.size() == n) {
    constexpr uint32_t kFar = 0xFFFFFFFFu;
    // Fewest further completions from each slice state to the end of its
    // token (0-1 search backward from the accepting states).
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> preds(n);
    for (size_t p = 0; p < n; ++p) {
      for (size_t c = 0; c < k; ++c) {
        const uint32_t o = dfa.transitions[p * k + c];
        if (o < n) preds[o].emplace_back(static_cast<uint32_t>(p), dfa.accepting[o] ? 1u : 0u);
      }
    }
    std::vector<uint32_t> dist(n, kFar);
    std::deque<uint32_t> back;
    for (size_t o = 0; o < n; ++o) {
      if (dfa.accepting[o]) {
        dist[o] = 0;
        back.push_back(static_cast<uint32_t>(o));
      }
    }
    while (!back.empty()) {
      const uint32_t o = back.front();
      back.pop_front();
      for (const auto& [p, w] : preds[o]) {
        if (dist[o] + w >= dist[p]) continue;
        dist[p] = dist[o] + w;
        if (w == 0) {
          back.push_front(p);
        } else {
          back.push_back(p);
        }
      }
    }
    std::vector<absl::InlinedVector<uint8_t, 8>> by_class(k);
    for (uint32_t b = 0; b < 256; ++b) {
      if (dfa.byte_to_class[b] < k) by_class[dfa.byte_to_class[b]].push_back(static_cast<uint8_t>(b));
    }
    // Forward 0-1 search over (slice state, lexer coordinate) pairs ordered
    // by completed tokens; a byte that leaves the terminal after c
    // completions into slice state o costs c + acc[o] + dist[o].
    uint32_t bound = max_radius + 1;
    uint32_t work = 0;
    bool complete = true;
    absl::flat_hash_map<std::pair<uint32_t, uint32_t>, uint32_t> best;
    std::deque<std::tuple<uint32_t, uint32_t, uint32_t>> queue;
    best[{0u, root}] = 0;
    queue.emplace_back(0u, root, 0u);
    while (complete && !queue.empty()) {
      const auto [o, s, c] = queue.front();
      queue.pop_front();
      if (best[{o, s}] != c || c >= bound) continue;
      for (size_t cls = 0; cls < k && complete; ++cls) {
        const uint32_t next_o = dfa.transitions[o * k + cls];
        if (next_o >= n || !dfa.can_reach_accepting[next_o] || dist[next_o] == kFar) continue;
        const uint32_t q = c + (dfa.accepting[next_o] ? 1 : 0);
        const uint32_t v = q + dist[next_o];
        if (v >= bound) continue;
        for (const uint8_t b : by_class[cls]) {
          if (++work > kRawRadiusWork) {
            complete = false;
            break;
          }
          const auto cell = table.cell(s, b);
          if (cell.target == kNoCellTarget || !root_may_hold(table, cell.target, terminal)) {
            bound = std::min(bound, v);
            break;
          }
          auto [it, fresh] = best.try_emplace(std::pair{next_o, cell.target}, q);
          if (!fresh) {
            if (q >= it->second) continue;
            it->second = q;
          }
          if (dfa.accepting[next_o]) {
            queue.emplace_back(next_o, cell.target, q);
          } else {
            queue.emplace_front(next_o, cell.target, q);
          }
        }
      }
    }
    radius = complete && bound > 0 ? std::min(max_radius, bound - 1) : 0;
  }
  memo.radius.emplace(key, radius);
  return radius;
}

std::optional<uint16_t> root_safe_repeat_radius(const DynamicMaskVocab& vocab, const lexer::Tokenizer& tokenizer,
                                                const DynamicMaskSliceTrie& safe,
                                                std::span<const uint32_t> candidates,
                                                std::optional<uint32_t> exact_source,
                                                FullWalkConfigTransitions& table, uint32_t coordinate,
                                                DenseMasterMemo& memo) {
  if (!exact_source || !safe.dfa) return std::nullopt;
  const uint32_t cap = vocab.qlp_master_max_safe_chars;
  // The raw search reads the constraint's own lexer from the exact source,
  // whatever lexer the walk steps: a mask tokenizer reads the same tokens,
  // so the radius it measures holds for the walk too.
  const bool raw = dynamic_kernel::raw_terminal_radius_enabled();
  std::optional<uint32_t> best;
  for (const uint32_t t : candidates) {
    std::optional<uint32_t> r = prepared_safe_radius(vocab, *exact_source, t);
    if (!r && raw && cap > 0) {
      r = vocab.raw_terminal_slice_repeat_radius(tokenizer, t, *exact_source, kSafeSliceCacheId, *safe.dfa,
                                                 std::min<uint32_t>(cap, kRawRadiusCap), kRawRadiusWork);
    }
    // A source the raw search cannot read (a run-time lexer state, as in a
    // length-limited string) is searched over the walk's own lexer table.
    if ((!r || *r == 0) && cap > 0) {
      r = std::max(r.value_or(0),
                   config_safe_repeat_radius(safe, t, coordinate, table, memo, std::min<uint32_t>(cap, kRawRadiusCap)));
    }
    if (r && (!best || *r > *best)) best = r;
  }
  if (!best || *best == 0) return std::nullopt;
  return static_cast<uint16_t>(std::min<uint32_t>(*best, kUnboundedMasterRadius - 1));
}

const DynamicMaskSliceTrie* find_slice(const DynamicMaskVocab& vocab, uint32_t cache_id) {
  if (!vocab.qlp_slice_leftovers) return nullptr;
  for (const auto& s : *vocab.qlp_slice_leftovers) {
    if (s && s->cache_id == cache_id && s->dfa && s->trie) return s.get();
  }
  return nullptr;
}

bool slice_contained(const DynamicMaskSliceTrie& slice, uint32_t terminal, uint32_t root,
                     FullWalkConfigTransitions& table, DenseMasterMemo& memo) {
  const auto key = std::tuple{terminal, root, slice.cache_id};
  if (auto it = memo.contained.find(key); it != memo.contained.end()) return it->second;
  const VocabPartitionDfa& dfa = *slice.dfa;
  const size_t states = dfa.state_count();
  bool contained = states > 0 && dfa.class_count > 0 &&
                   dfa.transitions.size() == states * dfa.class_count && dfa.can_reach_accepting.size() == states;
  if (contained) {
    // Bytes grouped by the slice automaton's class, so each class target is
    // read once per pair.
    std::vector<absl::InlinedVector<uint8_t, 8>> by_class(dfa.class_count);
    for (uint32_t b = 0; b < 256; ++b) {
      if (dfa.byte_to_class[b] < dfa.class_count) by_class[dfa.byte_to_class[b]].push_back(static_cast<uint8_t>(b));
    }
    absl::flat_hash_set<std::pair<uint32_t, uint32_t>> seen;
    std::deque<std::pair<uint32_t, uint32_t>> queue;
    seen.insert({0u, root});
    queue.push_back({0u, root});
    uint32_t steps = 0;
    while (contained && !queue.empty()) {
      const auto [d, s] = queue.front();
      queue.pop_front();
      for (size_t c = 0; c < dfa.class_count && contained; ++c) {
        const uint32_t next_d = dfa.transitions[d * dfa.class_count + c];
        if (next_d >= states || !dfa.can_reach_accepting[next_d]) continue;
        for (const uint8_t b : by_class[c]) {
          if (++steps > kSliceContainmentStepLimit) {
            contained = false;
            break;
          }
          const auto cell = table.cell(s, b);
          if (cell.target == kNoCellTarget || !table.future_contains(cell.target, terminal)) {
            contained = false;
            break;
          }
          if (seen.insert({next_d, cell.target}).second) queue.push_back({next_d, cell.target});
        }
      }
    }
  }
  memo.contained.emplace(key, contained);
  return contained;
}

Result<std::optional<DenseMaster>> decide_dense_master(const Constraint& constraint, const DynamicMaskVocab& vocab,
                                                       const lexer::Tokenizer& tokenizer,
                                                       FullWalkConfigTransitions& table,
                                                       dynamic_kernel::FullWalkParserCache& cache, uint32_t root,
                                                       uint32_t node, std::optional<uint32_t> exact_source,
                                                       DenseMasterMemo& memo) {
  if (util::switches::disable_generic_master_proof() || vocab.grammar_quotiented) return std::nullopt;
  const DynamicMaskSliceTrie* master = find_slice(vocab, kSliceMasterCacheId);
  const DynamicMaskSliceTrie* safe = find_slice(vocab, kSafeSliceCacheId);
  if (!master || !safe) return std::nullopt;

  // Candidates: admitted terminals the root can still complete whose byte
  // support holds every byte of the safe slice. Without an exact source
  // state of the root, at most two are tried.
  constexpr size_t kCandidateLimit = 2;
  const auto admitted = cache.admitted(constraint, node);  // a copy: the cache may grow below
  absl::InlinedVector<uint32_t, 4> candidates;
  std::vector<uint32_t> admitted_terminals;
  for (const uint64_t t64 : admitted.iter_ones()) {
    const uint32_t t = static_cast<uint32_t>(t64);
    if (t >= tokenizer.num_terminals()) continue;
    admitted_terminals.push_back(t);
    if (!root_may_hold(table, root, t)) continue;
    const auto support = tokenizer.terminal_byte_support(t);
    if (!support || !safe->slice_token_bytes.is_subset(*support)) continue;
    candidates.push_back(t);
    if (candidates.size() > kCandidateLimit) return std::nullopt;
  }
  if (candidates.empty()) return std::nullopt;

  // The radius: unbounded when a candidate holds the whole safe slice;
  // otherwise how many safe characters the root's source state can still
  // read inside a candidate (a length-limited string), 0 when unknown.
  uint16_t radius = 0;
  for (const uint32_t t : candidates) {
    if (slice_contained(*safe, t, root, table, memo)) {
      radius = kUnboundedMasterRadius;
      break;
    }
  }
  if (radius == 0 && constraint.tokenizer) {
    if (const auto r = root_safe_repeat_radius(vocab, *constraint.tokenizer, *safe, candidates, exact_source,
                                                 table, root, memo)) {
      radius = *r;
    }
  }
  // The whitespace flag: an admitted terminal holds the whole whitespace slice.
  bool whitespace = false;
  if (const DynamicMaskSliceTrie* ws = find_slice(vocab, kWhitespaceSliceCacheId)) {
    for (const uint32_t t : admitted_terminals) {
      const auto support = tokenizer.terminal_byte_support(t);
      if (!support || !ws->slice_token_bytes.is_subset(*support)) continue;
      if (!root_may_hold(table, root, t)) continue;
      if (slice_contained(*ws, t, root, table, memo)) {
        whitespace = true;
        break;
      }
    }
  }
  return gated_master(vocab, master, radius, whitespace);
}

Result<std::optional<DenseMaster>> gated_master(const DynamicMaskVocab& vocab, const DynamicMaskSliceTrie* master,
                                                uint16_t radius, bool whitespace) {
  if (radius == 0 && !whitespace) return std::nullopt;

  // The gate: the master pays when the walk it leaves is no longer than the
  // ordinary walk (scaled by the permille setting).
  const uint64_t top = vocab.qlp_master_max_safe_chars;
  const size_t index = 2 * std::min<uint64_t>(radius, top) + (whitespace ? 1 : 0);
  const auto& residuals = vocab.qlp_master_residual_ops;
  if (!residuals || index >= residuals->size()) return std::nullopt;
  const uint64_t ordinary = vocab.trie ? vocab.trie->full_walk_ops.size() : 0;
  const uint64_t permille = util::switches::experiment_config_master_max_residual_permille();
  const unsigned __int128 allowed = static_cast<unsigned __int128>(ordinary) * permille;
  const unsigned __int128 needed = static_cast<unsigned __int128>((*residuals)[index]) * 1000;
  if (allowed < needed) return std::nullopt;
  if (!vocab.qlp_master_admitted_words || index >= vocab.qlp_master_admitted_words->size()) {
    return std::unexpected(Error::internal_invariant("dynamic-radius QLP master trie is missing admitted-token words"));
  }
  return DenseMaster{radius, whitespace, master, &(*vocab.qlp_master_admitted_words)[index]};
}

Result<std::optional<DenseMaster>> decide_several_root_master(
    const Constraint& constraint, const DynamicMaskVocab& vocab, FullWalkConfigTransitions& table,
    dynamic_kernel::FullWalkParserCache& cache, std::span<const DenseMasterRoot> roots, DenseMasterMemo& memo) {
  if (roots.empty() || util::switches::disable_generic_master_proof() || vocab.grammar_quotiented ||
      !constraint.tokenizer) {
    return std::nullopt;
  }
  // Exact sources are states of the constraint's own lexer, whatever lexer
  // the walk steps.
  const lexer::Tokenizer& own = *constraint.tokenizer;
  for (const DenseMasterRoot& r : roots) {
    if (!r.exact) return std::nullopt;
  }
  const DynamicMaskSliceTrie* master = find_slice(vocab, kSliceMasterCacheId);
  const DynamicMaskSliceTrie* safe = find_slice(vocab, kSafeSliceCacheId);
  const DynamicMaskSliceTrie* ws = find_slice(vocab, kWhitespaceSliceCacheId);
  if (!master || !safe || !ws) return std::nullopt;

  // A terminal is live from a source state when the source matches it or may
  // still complete it.
  auto live = [&](uint32_t s, uint32_t t) {
    return own.possible_future_terminals(s).contains(t) || own.matched_terminal_bitset(s).contains(t);
  };
  auto supports = [&](uint32_t t, const DynamicMaskSliceTrie& slice) {
    if (t >= own.num_terminals()) return false;
    const auto support = own.terminal_byte_support(t);
    return support && slice.slice_token_bytes.is_subset(*support);
  };
  // Cheap gate first: some root's source must hold a terminal whose bytes
  // cover one of the two slices.
  auto some_root_supports = [&](const DynamicMaskSliceTrie& slice) {
    for (const DenseMasterRoot& r : roots) {
      for (const uint64_t t : own.matched_terminal_bitset(*r.exact).iter_ones()) {
        if (supports(static_cast<uint32_t>(t), slice)) return true;
      }
      for (const uint64_t t : own.possible_future_terminals(*r.exact).iter_ones()) {
        if (supports(static_cast<uint32_t>(t), slice)) return true;
      }
    }
    return false;
  };
  if (!some_root_supports(*safe) && !some_root_supports(*ws)) return std::nullopt;

  // The mask of several roots is the union of theirs: one root whose lexer
  // keeps a slice inside an admitted terminal proves the slice for all.
  bool proven[2] = {false, false};
  std::vector<std::tuple<uint32_t, uint32_t, std::vector<uint32_t>>> safe_candidates;
  const DynamicMaskSliceTrie* slices[2] = {safe, ws};
  for (int k = 0; k < 2; ++k) {
    const DynamicMaskSliceTrie& slice = *slices[k];
    for (const DenseMasterRoot& r : roots) {
      const auto admitted = cache.admitted(constraint, r.node);  // a copy: the cache may grow below
      std::vector<uint32_t> candidates;
      for (const uint64_t t64 : admitted.iter_ones()) {
        const uint32_t t = static_cast<uint32_t>(t64);
        if (live(*r.exact, t) && supports(t, slice)) candidates.push_back(t);
      }
      for (const uint32_t t : candidates) {
        if (root_may_hold(table, r.coordinate, t) && slice_contained(slice, t, r.coordinate, table, memo)) {
          proven[k] = true;
          break;
        }
      }
      if (k == 0) safe_candidates.emplace_back(*r.exact, r.coordinate, std::move(candidates));
      if (proven[k]) break;
    }
  }
  if (proven[0]) return gated_master(vocab, master, kUnboundedMasterRadius, proven[1]);
  uint16_t radius = 0;
  for (const auto& [source, coordinate, candidates] : safe_candidates) {
    if (const auto r = root_safe_repeat_radius(vocab, own, *safe, candidates, source, table, coordinate, memo)) {
      radius = std::max(radius, *r);
    }
  }
  return gated_master(vocab, master, radius, proven[1]);
}

}  // namespace zorvane::runtime::full_walk_dense
