// Smaller state spaces for one build branch ("p0.l1", "p1.l2p", ...), which
// observes only the terminals flagged active (one bool per terminal id).
//
// - `inactive_dispatch_component_state_map`: every state of a dispatch
//   component that can neither match nor reach an active terminal joins one
//   shared class; all other states keep a class of their own.
// - `inactive_component_branch_state_map`: that map for a branch, behind its
//   switch and filter, kept only when it beats the inherited map.
// - `build_branch_active_state_map`: the max-length state map (structural,
//   stable or k-bounded) behind the automatic size policy or the branch
//   filter, kept when it saves at least 512 classes.
// - `structural_branch_tokenizer_selected`,
//   `materialize_branch_active_tokenizer_selected`: whether a branch should
//   run on a materialised tokenizer.
// - `materialize_active_tokenizer`: that tokenizer, with a certified map from
//   every full state onto its materialised state.
// - `profile_dispatch_component_activity`: which components a branch sees.
//
// Switches are read on every call. Every reason not to build is an absent
// result. Pure functions of their arguments and the environment; called
// concurrently from different branches.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/state_reduction/certified_state_map.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa {

// Active terminal flags, indexed by terminal id; ids past the end are inactive.
using ActiveTerminalFlags = std::span<const bool>;

// A branch's state map and the milliseconds it took to build.
using BranchStateMapResult = std::pair<artifact::ManyToOneIdMap, double>;

struct MaterializedActiveTokenizer {
  lexer::Tokenizer tokenizer;
  CertifiedFullToSynthesizedStateMap state_map;  // one entry per full state
  double build_ms = 0;
};

std::optional<artifact::ManyToOneIdMap> inactive_dispatch_component_state_map(const lexer::Tokenizer& tokenizer,
                                                                              ActiveTerminalFlags active_terminals);

std::optional<BranchStateMapResult> inactive_component_branch_state_map(
    const lexer::Tokenizer& tokenizer, ActiveTerminalFlags active_terminals,
    const artifact::ManyToOneIdMap* inherited_state_map, std::string_view branch_name);

// `bypass_policy`: the caller selected the branch itself; skips the
// automatic size policy (the branch filter, when set, still decides).
// Unwinds (internal invariant) with "invalid ZORVANE_BRANCH_ACTIVE_STATE_MAP_MODE=..."
// for a mode word other than structural, stable or kbounded.
std::optional<BranchStateMapResult> build_branch_active_state_map(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, ActiveTerminalFlags active_terminals,
    const artifact::ManyToOneIdMap* inherited_state_map, std::string_view branch_name, bool bypass_policy);

bool structural_branch_tokenizer_selected(std::string_view branch_name, uint64_t vocab_tokens,
                                          uint64_t active_terminals, uint64_t source_states);

bool materialize_branch_active_tokenizer_selected(std::string_view branch_name);

// `state_map` covers every state of `tokenizer` and has fewer classes than
// it has states; it is consumed.
std::optional<MaterializedActiveTokenizer> materialize_active_tokenizer(const lexer::Tokenizer& tokenizer,
                                                                        const vocab::Vocab& vocab,
                                                                        ActiveTerminalFlags active_terminals,
                                                                        artifact::ManyToOneIdMap state_map);

// Prints only, and only when ZORVANE_PROFILE_INACTIVE_COMPONENTS is set.
void profile_dispatch_component_activity(const lexer::Tokenizer& tokenizer, ActiveTerminalFlags active_terminals,
                                         std::string_view branch_name);

// The acceptance test of a materialised tokenizer of `local_states` against
// a full tokenizer of `full_states` whose branch map has `map_classes`.
bool materialized_tokenizer_accepted(uint64_t full_states, uint64_t local_states, uint64_t map_classes);

}  // namespace zorvane::terminal_dwa
