#include "zorvane/compiler/possible_matches/driver/constraint_possible_matches.hpp"

#include <algorithm>

#include "zorvane/invariant/check.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::compiler::constraint_possible_matches {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;

void complete_empty_possible_matches_computation(ConstraintPossibleMatchesComputation& out,
                                                 const lexer::Tokenizer& tokenizer, uint64_t vocab_token_count,
                                                 runtime::DynamicMaskVocab dynamic_mask_vocab, double collect_ms) {
  out.dynamic_mask_vocab = std::move(dynamic_mask_vocab);
  out.possible_matches.artifact.clear();
  out.possible_matches.id_map.tokenizer_states = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      std::vector<uint32_t>(tokenizer.num_states(), kUnmapped), 0);
  out.possible_matches.id_map.vocab_tokens = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      std::vector<uint32_t>(vocab_token_count, kUnmapped), 0);
  out.possible_matches.id_map.deferred_vocab_singleton_original_ids = nullptr;
  out.pm_vocab_equiv_ms = 0;
  out.collect_ms = collect_ms;
  out.weights_ms = 0;
  out.possible_matches_complete = true;
}

std::vector<uint32_t> used_state_class_ids(const std::vector<uint32_t>& state_classes) {
  std::vector<uint32_t> out;
  for (uint32_t c : state_classes) {
    if (c != kUnmapped) out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void normalize_token_ranges(std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  size_t kept = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (kept > 0) {
      auto& last = ranges[kept - 1];
      const uint32_t reach = last.second == UINT32_MAX ? UINT32_MAX : last.second + 1;
      if (ranges[i].first <= reach) {
        last.second = std::max(last.second, ranges[i].second);
        continue;
      }
    }
    ranges[kept++] = ranges[i];
  }
  ranges.resize(kept);
}

void compute_constraint_possible_matches_with_artifacts(
    ConstraintPossibleMatchesComputation& out, const lexer::Tokenizer& tokenizer, uint64_t vocab_token_count,
    std::pair<OrderedVocabTrieArtifacts, OrderedVocabCacheProfile> artifacts,
    const std::optional<artifact::ManyToOneIdMap>& equivalence_map, const ByteClassTable* byte_classes) {
  (void)out, (void)tokenizer, (void)vocab_token_count, (void)artifacts, (void)equivalence_map, (void)byte_classes;
  invariant::fail_internal_invariant("possible matches are not available yet");
}

void compute_constraint_possible_matches_for_vocab_impl(ConstraintPossibleMatchesComputation& out,
                                                        const lexer::Tokenizer& tokenizer,
                                                        const vocab::Vocab& vocab, bool dynamic_only,
                                                        const ByteClassTable* byte_classes) {
  (void)out, (void)tokenizer, (void)vocab, (void)dynamic_only, (void)byte_classes;
  invariant::fail_internal_invariant("possible matches are not available yet");
}

std::optional<ConstraintPossibleMatchesComputation> complete_single_use_terminal_possible_matches_from_l1(
    const std::optional<MappedTerminalAutomaton>& first, const std::optional<MappedTerminalAutomaton>& second,
    const std::optional<MappedTerminalAutomaton>& third, ConstraintPossibleMatchesComputation computation) {
  if (computation.possible_matches_complete) return std::nullopt;
  if (second.has_value() || third.has_value() || !first.has_value()) return std::nullopt;
  const weighted_automata::DWA* dwa = first->artifact.dwa();
  if (dwa == nullptr) return std::nullopt;
  const auto start = dwa->start_state();
  if (start >= dwa->num_states()) return std::nullopt;
  const auto& row = dwa->states()[start].transitions;
  if (row.len() != 1) return std::nullopt;
  auto entries = row.entries();
  auto entry = entries.next();
  if (!entry.has_value()) return std::nullopt;
  const auto label = static_cast<int32_t>(entry->label);
  if (label < 0) return std::nullopt;
  PossibleMatchWeights weights;
  weights.emplace(static_cast<uint32_t>(label), *entry->weight);
  computation.possible_matches.artifact = std::move(weights);
  computation.possible_matches.id_map = first->id_map;
  computation.pm_vocab_equiv_ms = 0;
  computation.collect_ms = 0;
  computation.weights_ms = 0;
  computation.possible_matches_complete = true;
  return computation;
}

}  // namespace zorvane::compiler::constraint_possible_matches
