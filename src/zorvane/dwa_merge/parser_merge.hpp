// Merging parser-family DWAs onto one id map.
//
// The static road may build the parser DWA in several families, each a
// parser DWA with the id map its weights are stated in. The merge gives one
// parser DWA over one common id map whose weight of every label word is the
// union of the families' weights (read through their own maps).
//
//   one family    returned unchanged;
//   two families  reconciled onto one map, then either the determinised raw
//                 union of the two, or the direct pair product (states are
//                 pairs of input states with the guard weight each side has
//                 accumulated; a path only one side continues may jump into
//                 that side's own states);
//   three or more the disjoint token-domain union over the unified global
//                 map, else the mapped DWA merge (minimised and compacted).
//
// The top-accept variant keeps immediate families (start --label-->
// accepting, one label deep) apart as an overlay, label -> the weight with
// which that one label is accepted, and merges only the other families.
//
// Switches (read per call): ZORVANE_DISABLE_DIRECT_TWO_PARSER_UNION,
// ZORVANE_EXPERIMENTAL_DIRECT_TWO_PARSER_UNION,
// ZORVANE_VALIDATE_DIRECT_TWO_PARSER_UNION, and the singleton-normalisation
// switches of weighted determinisation (the jump rule and the size rule).
// Profile lines go to standard error under ZORVANE_PROFILE_COMPILE or
// ZORVANE_PROFILE_COMPILE_SUMMARY.
//
// Failures are broken invariants and unwind with fixed messages: an empty
// family list, a union that fails to determinise, a failed validation.
//
// Runs on the calling thread; inputs are consumed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "zorvane/artifact/mapped_artifact.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::dwa_merge {

using weighted_automata::DWA;

using ParserTopAcceptOverlay = std::map<int32_t, weighted_automata::Weight>;

artifact::MappedArtifact<DWA> merge_mapped_parser_dwas(std::vector<artifact::MappedArtifact<DWA>> families,
                                                       uint64_t tokenizer_state_count, uint32_t largest_token_id);

// Both DWAs over one id map; the result's weight of every word is the union
// of the two. Unreachable states are dropped.
DWA union_two_parser_dwas_direct(DWA left, DWA right);

// The merged primary families and, when some but not all families are
// immediate (or one of two is), the overlay; both over the result's map.
std::pair<artifact::MappedArtifact<DWA>, std::optional<ParserTopAcceptOverlay>>
merge_mapped_parser_dwas_with_top_accept(std::vector<artifact::MappedArtifact<DWA>> families,
                                         uint64_t tokenizer_state_count, uint32_t largest_token_id);

}  // namespace zorvane::dwa_merge
