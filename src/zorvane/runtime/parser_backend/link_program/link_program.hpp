// Link programs: combining a commit program (`CommitTemplateDfas`) with other
// stack relations and bringing the result back into POP/READ/PUSH form.
//
// Three steps. `action_nfa` turns a program into an action automaton (an NFA
// over template labels whose words are sequences of stack actions), with
// chains of READs of one symbol collapsed so that determinising never meets a
// READ that leads into another READ. `compile` takes the union of several
// action automata, determinises it (DEFAULT read as the fallback for pops
// without an edge of their own) into one acyclic label DFA and splits that
// again. `closure` is the epsilon closure both use.
//
// Budgets (fixed): 131,072 states and 1,048,576 edges in every automaton
// built, and 32,000,000 work steps per call (READ chains in `action_nfa`,
// closures and subset steps in `compile`). Every step refuses with a plain
// message instead of running away on large, cyclic or malformed input;
// callers wrap the message in an Error of their own kind. A refusal leaves
// the inputs unchanged.
//
// Determinism: only ordered containers; DFA states are numbered in order of
// discovery (breadth first), which is what the split sees.
//
// Pure functions, no shared state: safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/finite_automata/nfa.hpp"

namespace zorvane::runtime::parser_backend::link_program {

using ActionNfa = finite_automata::unweighted_u32::nfa::NFA;
using finite_automata::unweighted_u32::Label;
using finite_automata::unweighted_u32::StateId;

inline constexpr uint32_t kStateBudget = 0x20000;     // 131,072
inline constexpr uint32_t kEdgeBudget = 0x100000;     // 1,048,576
inline constexpr uint64_t kWorkBudget = 32'000'000;

// The program's action automaton: POP states first, then READ, then PUSH,
// then the helper states of READ edges. Errors: "template READ normalization
// exceeds state budget", "invalid READ-to-PUSH link", "READ requires a
// concrete stack symbol", "cyclic READ relation", "READ edge leaves its
// graph", "template READ normalization exceeds graph budget", "template link
// program exceeds its work budget".
[[nodiscard]] std::expected<ActionNfa, std::string> action_nfa(const artifact::CommitTemplateDfas& program);

// The automaton accepting exactly the one-action word `label`.
ActionNfa nullable_return(uint32_t label);

// The epsilon closure of `seeds` in ascending order. One work unit per
// popped state, taken from `budget`. Errors: "template link program exceeds
// its work budget", "template link epsilon leaves its graph" (a reached state
// at or past `bound`).
[[nodiscard]] std::expected<std::vector<StateId>, std::string> closure(
    std::span<const finite_automata::unweighted_u32::nfa::NFAState> states, uint32_t bound,
    std::span<const StateId> seeds, uint64_t& budget);

// The split program of the union of `automata`. Errors: "template union state
// overflow", "template union exceeds state budget", "template union exceeds
// edge budget", the closure errors, "template determinization exceeds state
// budget", "template determinization exceeds edge budget", "template link
// produced a cyclic stack relation", "linked relation is not a finite
// POP/READ/PUSH program", and the displayed Error of an invalid admission
// domain ("Compilation error: ...").
[[nodiscard]] std::expected<artifact::CommitTemplateDfas, std::string> compile(std::span<const ActionNfa> automata);

}  // namespace zorvane::runtime::parser_backend::link_program
