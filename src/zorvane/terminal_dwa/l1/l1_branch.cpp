#include "zorvane/terminal_dwa/l1/l1_branch.hpp"

#include "zorvane/terminal_dwa/l1/implementations/plan.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/vocab_equivalence.hpp"

namespace zorvane::terminal_dwa::l1 {

void complete_with_continuation_singletons(artifact::ManyToOneIdMap& map) {
  for (uint32_t id = 0; id < map.original_to_internal.size(); ++id) {
    if (map.original_to_internal[id] != artifact::kUnmapped) continue;
    map.original_to_internal[id] = map.num_internal();
    map.internal_to_originals.push_back({id});
    map.representative_original_ids.push_back(id);
  }
}

std::optional<LocalIdMapTerminalDwa> build_l1_id_map_and_terminal_dwa_mode(const L1BuildInput& request,
                                                                           bool complete_continuation_singletons) {
  if (!request.vocab_only) {
    const Plan plan = Plan::from_env(request.partition);
    auto result = build_with_plan(request, plan.implementation, plan.check_against);
    if (result && complete_continuation_singletons) {
      complete_with_continuation_singletons(result->id_map.tokenizer_states);
    }
    return result;
  }
  auto vocab = projected::build_projected_vocab_equivalence(request);
  if (!vocab) return std::nullopt;
  LocalIdMapTerminalDwa out;
  if (request.tokenizer_state_map != nullptr) {
    out.id_map.tokenizer_states = *request.tokenizer_state_map;
  } else {
    const uint32_t n = request.num_states();
    std::vector<uint32_t> ids(n);
    for (uint32_t s = 0; s < n; ++s) ids[s] = s;
    out.id_map.tokenizer_states =
        artifact::ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(ids, ids);
  }
  out.id_map.vocab_tokens = std::move(vocab->token_map);
  if (complete_continuation_singletons) complete_with_continuation_singletons(out.id_map.tokenizer_states);
  // A start state and no transitions; the DWA's sizes are not recorded.
  out.dwa = weighted_automata::DWA();
  out.profile = {vocab->total_ms, 0.0, vocab->compact_ms, 0, 0, 0, 0};
  return out;
}

}  // namespace zorvane::terminal_dwa::l1
