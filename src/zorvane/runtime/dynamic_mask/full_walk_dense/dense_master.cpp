#include "zorvane/runtime/dynamic_mask/full_walk_dense/dense_master.hpp"

#include <algorithm>
#include <deque>
#include <tuple>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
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
                                                       uint32_t node, DenseMasterMemo& memo) {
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

  // The radius: unbounded when a candidate holds the whole safe slice. Radii
  // of bounded terminals need a proof from the root's source state, which
  // these roots do not carry: they give no radius.
  uint16_t radius = 0;
  for (const uint32_t t : candidates) {
    if (slice_contained(*safe, t, root, table, memo)) {
      radius = kUnboundedMasterRadius;
      break;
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

}  // namespace zorvane::runtime::full_walk_dense
