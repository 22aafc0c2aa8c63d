#include "zorvane/compiler/static_road/family_helpers.hpp"

#include <algorithm>

#include "zorvane/artifact/compaction/compaction_plan.hpp"
#include "zorvane/artifact/mapped_artifact_compaction.hpp"
#include "zorvane/artifact/reconcile.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler::static_road {

namespace {

void append_family_refs(const TerminalDwaFamilies& families, artifact::WeightRefList& out) {
  for (const auto* f : {&families.l1_family, &families.l2p_family, &families.extra_family}) {
    if (*f) artifact::append_weight_refs((*f)->artifact, out);
  }
}

}  // namespace

uint32_t family_presence_flags(const TerminalDwaFamilies& families) {
  return (families.l1_family ? kL1Present : 0u) | (families.l2p_family ? kL2pPresent : 0u) |
         (families.extra_family ? kSpecialPresent : 0u);
}

artifact::InternalIdMap common_terminal_family_id_map(const TerminalDwaFamilies& families) {
  std::optional<artifact::InternalIdMap> acc;
  for (const auto* f : {&families.l1_family, &families.l2p_family, &families.extra_family}) {
    if (!*f) continue;
    if (!acc) {
      acc = (*f)->id_map;
      continue;
    }
    const artifact::InternalIdMap* maps[] = {&*acc, &(*f)->id_map};
    acc = artifact::build_common_internal_id_map_impl(maps, false);
  }
  ZORVANE_ASSERT(acc.has_value(), "terminal families are non-empty when parser construction starts");
  return std::move(*acc);
}

TerminalDwaFamilies restore_terminal_dwa_families(
    const artifact::MappedArtifact<std::vector<weighted_automata::TerminalAutomaton>>& reconciled, uint32_t flags) {
  TerminalDwaFamilies out;
  size_t next = 0;
  auto take = [&](const char* missing) -> MappedTerminalAutomaton {
    ZORVANE_ASSERT(next < reconciled.artifact.size(), "{}", missing);
    return MappedTerminalAutomaton{reconciled.artifact[next++], reconciled.id_map};
  };
  if (flags & kL1Present) out.l1_family = take("L1 terminal family missing after reconciliation");
  if (flags & kL2pPresent) out.l2p_family = take("L2P terminal family missing after reconciliation");
  if (flags & kSpecialPresent) out.extra_family = take("special-token terminal family missing after reconciliation");
  ZORVANE_ASSERT(next == reconciled.artifact.size(), "unexpected extra terminal family after reconciliation");
  return out;
}

uint64_t interned_range_count(std::span<const weight::Weight* const> refs) {
  const auto counts = artifact::compaction::count_interned_ranges_for_weight_refs(refs);
  return counts.entries + counts.token_ranges;
}

uint64_t terminal_family_interned_range_count(const TerminalDwaFamilies& families) {
  artifact::WeightRefList refs;
  append_family_refs(families, refs);
  return interned_range_count(refs);
}

uint64_t interned_range_count_for_artifact(const MappedPossibleMatches& table) {
  return interned_range_count(table.weight_refs());
}

uint64_t joint_interned_range_count_for_artifacts(const MappedParser& parser, const MappedPossibleMatches& table) {
  artifact::WeightRefList refs = parser.weight_refs();
  artifact::append_weight_refs(table.artifact, refs);
  return interned_range_count(refs);
}

uint64_t terminal_family_joint_interned_range_count(const TerminalDwaFamilies& families,
                                                    const MappedPossibleMatches& table) {
  artifact::WeightRefList refs;
  append_family_refs(families, refs);
  artifact::append_weight_refs(table.artifact, refs);
  return interned_range_count(refs);
}

std::optional<MappedTerminalAutomaton> special_token_family(std::span<const runtime::SpecialTokenTerminal> specials,
                                                            uint32_t tokenizer_states) {
  if (specials.empty()) return std::nullopt;
  // Distinct token ids in ascending order become internal tokens 0, 1, ...
  std::vector<uint32_t> tokens;
  for (const auto& s : specials) tokens.push_back(s.token_id);
  std::ranges::sort(tokens);
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  std::vector<uint32_t> token_o2i(size_t{tokens.back()} + 1, artifact::kUnmapped);
  for (uint32_t k = 0; k < tokens.size(); ++k) token_o2i[tokens[k]] = k;
  std::vector<uint32_t> state_o2i(tokenizer_states, artifact::kUnmapped);
  if (!state_o2i.empty()) state_o2i[0] = 0;
  artifact::InternalIdMap id_map;
  id_map.vocab_tokens = artifact::ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(
      std::move(token_o2i), tokens);
  id_map.tokenizer_states = artifact::ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(
      std::move(state_o2i), std::vector<uint32_t>{0});
  weighted_automata::DWA dwa;
  dwa.set_final_weight(0, weight::Weight::all());
  for (const auto& s : specials) {
    const auto k = static_cast<uint32_t>(std::ranges::lower_bound(tokens, s.token_id) - tokens.begin());
    dwa.add_transition(0, static_cast<int32_t>(s.terminal_id), 0,
                       weight::Weight::from_uniform(0, 0, weight::RangeSet::single(k)));
  }
  return MappedTerminalAutomaton{weighted_automata::TerminalAutomaton(std::move(dwa)), std::move(id_map)};
}

artifact::InternalIdMap compacted_possible_matches_id_map(const PossibleMatchesResult& possible_matches) {
  MappedPossibleMatches copy = possible_matches.weights;
  if (util::switches::compact_possible_matches_before_reconcile()) (void)artifact::compact_dimensions_fast(copy);
  return std::move(copy.id_map);
}

}  // namespace zorvane::compiler::static_road
