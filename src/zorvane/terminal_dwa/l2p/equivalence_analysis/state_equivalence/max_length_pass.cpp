#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length_pass.hpp"

#include <numeric>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state/max_length.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/refinement.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/state_map.hpp"

namespace zorvane::terminal_dwa::state_equivalence::max_length {

artifact::ManyToOneIdMap compute_state_map(const lexer::Tokenizer& tokenizer, const MaxLengthStatistic& statistic,
                                           const artifact::ManyToOneIdMap* initial_state_map,
                                           equivalence::TerminalMask* active_terminals, bool is_l2p,
                                           const equivalence::TokenizerView* shared_view,
                                           const ByteClasses* byte_classes) {
  if (tokenizer.has_epsilon_transitions()) {
    std::optional<std::vector<bool>> mask;
    if (active_terminals != nullptr) mask.emplace(active_terminals->begin(), active_terminals->end());
    return nfa::compute_state_map(tokenizer, statistic, mask ? &*mask : nullptr, initial_state_map, is_l2p,
                                  statistic.max_token_len);
  }
  const uint32_t n = tokenizer.num_states();
  std::vector<uint32_t> query;
  if (initial_state_map != nullptr) {
    if (initial_state_map->internal_to_originals.empty()) return *initial_state_map;
    query = initial_state_map->representative_original_ids;
  } else {
    if (n == 0) return identity_state_map(0);
    query.resize(n);
    std::iota(query.begin(), query.end(), 0u);
  }
  const ByteClasses classes = byte_classes != nullptr ? *byte_classes : compute_byte_classes(tokenizer);
  const std::vector<uint8_t> active = active_byte_representatives(&statistic.presence, &classes);
  std::vector<uint32_t> reps;
  if (is_l2p) {
    std::optional<equivalence::TokenizerView> own;
    if (shared_view == nullptr) {
      own = active_terminals != nullptr ? equivalence::FlatDfa::from_tokenizer_filtered(tokenizer, *active_terminals)
                                        : equivalence::FlatDfa::from_tokenizer(tokenizer);
    }
    const auto found = state::max_length::find_state_equivalence_classes_kbounded(
        shared_view != nullptr ? *shared_view : *own, query, statistic.max_token_len, active_terminals,
        statistic.presence, classes, "pipeline_kbounded");
    reps.assign(found.begin(), found.end());
  } else {
    // Stable refinement over the raw states.
    const Labels initial = build_initial_label_partition(build_state_keys(tokenizer, active_terminals));
    Labels current = initial;
    if (!active.empty() && initial.count != n) {
      const auto table = build_active_transition_table(tokenizer, active);
      for (;;) {
        Labels next = refine_once_sorted(initial.labels, current.labels, table, active.size());
        const bool same = same_partition(current.labels, current.count, next.labels, next.count);
        current = std::move(next);
        if (same || current.count == n) break;
      }
    }
    reps = build_subset_mapping(query, current.labels);
  }
  return build_state_map_from_subset_representatives(query, reps, n, initial_state_map);
}

}  // namespace zorvane::terminal_dwa::state_equivalence::max_length
