// Default specialisation: rewrites a template automaton whose DEFAULT edges
// read as a wildcard (they also apply to symbols that have their own edge)
// into one whose DEFAULT edges read as a fallback (only symbols without an
// explicit edge), accepting the same concrete words.
//
// Templates that already have scalar default semantics (every explicit pop
// edge of a state with DEFAULT goes where DEFAULT goes) are copied: their
// reachable part, renumbered breadth-first. Every other template takes a
// subset construction in which each pop symbol's target set also holds the
// DEFAULT targets; new states are numbered in breadth-first discovery order,
// labels ascending. With validation on (template_labels.hpp) the result is
// checked by the mismatch search, and a witness unwinds as an internal
// invariant ("commit DEFAULT specialization changed concrete action
// semantics; witness: [..]").
//
// States and targets at or past the state count are non-accepting states
// without edges. No budget; pure functions; thread-safe.
#pragma once

#include <optional>
#include <vector>

#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/language_checks.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa {

finite_automata::unweighted_u32::dfa::DFA specialize_template_dfa_defaults_for_commit_split_input(
    const finite_automata::unweighted_u32::dfa::DFA& template_dfa);

finite_automata::unweighted_u32::dfa::DFA specialize_template_dfa_defaults_for_commit_determinized(
    const finite_automata::unweighted_u32::dfa::DFA& template_dfa);

bool template_has_scalar_default_semantics(
    const std::vector<finite_automata::unweighted_u32::dfa::DFAState>& states);

// A shortest word accepted by exactly one side: the template under the
// wildcard reading, the specialised automaton under the fallback reading.
std::optional<Witness> find_default_specialization_mismatch(
    const finite_automata::unweighted_u32::dfa::DFA& template_dfa,
    const finite_automata::unweighted_u32::dfa::DFA& specialised);

std::optional<Witness> find_default_specialization_mismatch_with_wildcards(
    const finite_automata::unweighted_u32::dfa::DFA& template_dfa,
    const finite_automata::unweighted_u32::dfa::DFA& specialised);

}  // namespace zorvane::parser_dwa::templates::compile_dfa
