// The commit-template split: one template automaton cut into the POP, READ
// and PUSH automata of a commit program plus the hand-over tables between
// them (`artifact::CommitTemplateDfas`).
//
// Along every accepted word pops (DEFAULT included) come first, then at most
// one READ, then pushes only. A READ of s is a pop of s into a non-accepting
// state whose only edge pushes s back. DEFAULT is read as a fallback (it
// applies only to symbols without an explicit edge); a state that has both a
// DEFAULT edge and a READ of s gets an explicit POP edge on s into one shared
// dead POP state, so DEFAULT no longer covers s in the POP phase.
//
// State numbering is fixed (whole splits are compared for equality): every
// automaton numbers its states in creation order, driven by a breadth-first
// walk over (template state, phase) pairs with edges in ascending signed
// label order. Template states at or past the state count are tolerated:
// they have no edges and are not accepting.
//
// Cost: linear in the template's edges times ordered-map lookups; no budget.
// Pure functions; thread-safe.
#pragma once

#include <optional>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/finite_automata/nfa.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa {

using artifact::CommitTemplateDfas;

// The phase in which a template state is visited.
enum class CommitTemplatePhase : uint8_t {
  Pop,          // pop and READ edges are followed
  PushFromPop,  // a state reached while popping, visited again for its pushes
  Push,         // reached by a push or a READ: only pushes may leave it
};

// Absent when the template breaks the phase discipline or, with validation on,
// when the recombined split's language differs from the template's. Says
// nothing either way; callers report their own outcome.
std::optional<CommitTemplateDfas> try_split_commit_template_dfas(
    const finite_automata::unweighted_u32::dfa::DFA& template_dfa);

// The label NFA whose language the split stands for (a READ of s becomes pop
// s then push s). A READ label that is negative or DEFAULT, or a PUSH label
// that is not a push, unwinds as an internal invariant.
finite_automata::unweighted_u32::nfa::NFA recombine_split_commit_template_language(
    const CommitTemplateDfas& split);

namespace detail {
// The split walk without input checks and without validation; absent on a
// phase violation. Shared by the checked dense split of the native compiler.
std::optional<CommitTemplateDfas> split_walk(
    const finite_automata::unweighted_u32::dfa::DFA& template_dfa);
}  // namespace detail

}  // namespace zorvane::parser_dwa::templates::compile_dfa
