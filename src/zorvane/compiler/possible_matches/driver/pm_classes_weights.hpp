// Possible-match token classes and weights from the collectors' interval
// maps. A label is a (state class, terminal) pair; the label signature of an
// ordered position is the sorted set of labels whose ranges cover it.
// Positions with equal signatures form one possible-match token class,
// numbered by first occurrence in ascending position order (a position
// covered by nothing has the empty signature, a class like any other). Every
// terminal gets a Weight from state classes to the token classes that may
// match it there.
//
// The default builder sweeps positions over groups of terminals that share
// ranges and finds a segment's class through an incremental hash of the
// active groups; the legacy builder sweeps single labels. Both give the same
// result. ZORVANE_PM_USE_LEGACY_PMV selects the legacy one,
// ZORVANE_VALIDATE_GROUP_PMV runs it as a check (a difference stops the
// compile as a broken invariant), ZORVANE_PROFILE_PMV_DETAIL prints stages.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "zorvane/compiler/possible_matches/driver/interval_map.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::compiler::constraint_possible_matches {

using PossibleMatchWeights = std::map<uint32_t, weight::Weight>;

struct PossibleMatchVocabMap {
  // original id -> class, kNone for ids not in the vocabulary.
  std::vector<uint32_t> original_to_internal;
  // One ascending member list per class.
  std::vector<std::vector<uint32_t>> internal_to_originals;
  bool operator==(const PossibleMatchVocabMap&) const = default;
};

std::pair<PossibleMatchVocabMap, PossibleMatchWeights> build_possible_match_vocab_and_weights_from_interval_maps(
    const std::vector<SharedIntervalMap>& interval_maps, const std::vector<uint32_t>& state_classes,
    const std::vector<std::vector<uint32_t>>& original_token_ids, uint64_t original_id_bound);

std::pair<PossibleMatchVocabMap, PossibleMatchWeights> build_legacy_possible_match_vocab_and_weights_from_interval_maps(
    const std::vector<SharedIntervalMap>& interval_maps, const std::vector<uint32_t>& state_classes,
    const std::vector<std::vector<uint32_t>>& original_token_ids, uint64_t original_id_bound);

}  // namespace zorvane::compiler::constraint_possible_matches
