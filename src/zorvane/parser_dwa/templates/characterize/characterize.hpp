// The characterisation engine: computes a terminal's `TerminalCharacterization`
// from a GLR table alone (action rows, goto rows, forwarded shifts).
//
// The search runs over configurations, each a relation between the stack as
// it was when the terminal arrived and the stack now: `pop` (matchers over
// the incoming stack, top first) and `stack` (the states that now stand in
// their place, bottom first; never empty). From every state with an action
// for the terminal (initial mode) and from every goto into such a state
// (continuation mode, for a nonterminal pending below the visible part) it
// follows reductions breadth-first until the terminal is consumed (an
// escape) or a reduction reaches below the known part (a reduce or
// re-reduce). A visited set per seed expands each configuration once.
//
// Failure: a re-reduction cycle in the result ("terminal characterization for
// terminal {} contains a reduction cycle: {}") and a search that exceeds its
// work budget are returned as texts. A revealed guard position that
// is still `Any` is a broken invariant and unwinds.
//
// The index and the table are read-only and shared; each search owns its
// state, so characterisations of different terminals run in parallel.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/parser_dwa/templates/characterize/terminal_characterization.hpp"

namespace zorvane::parser_dwa::templates::characterize {

struct IncomingGoto {
  uint32_t source = 0;
  uint32_t nonterminal = 0;
  bool replace = false;
  bool operator==(const IncomingGoto&) const = default;
};

// Built once per table and terminal count; read-only afterwards.
struct CharacterizationIndex {
  // Per terminal below the count: ascending states whose row has an action for it.
  std::vector<std::vector<uint32_t>> action_states;
  // Per terminal: ascending states s < num_states with (s, t) forwarded but no action.
  std::vector<std::vector<uint32_t>> forwarded_only_states;
  // Per state below num_states: the gotos into it, by source state, then row order.
  std::vector<std::vector<IncomingGoto>> incoming_gotos;
};

CharacterizationIndex build_characterization_index_for_terminal_count(const glr::GLRTable& table,
                                                                      uint32_t terminal_count);

// The four output sets of one search, ordered by the record order.
struct CharacterizationOutput {
  std::set<InitialEscape> escapes;
  std::set<InitialReduce> reduces;
  std::set<NtEscape> nt_escapes;
  std::set<NtRereduce> nt_rereduces;

  // The record in canonical form (sorted lists, `all_nts` from the entries).
  TerminalCharacterization into_characterization() &&;
  // Moves every entry of `other` into this output.
  void merge(CharacterizationOutput&& other);
};

// Where one search's records go: the initial phase, or the continuation
// phase of a pending source nonterminal.
struct OutputSink {
  CharacterizationOutput& out;
  bool continuation = false;
  uint32_t source = 0;

  void escape(MatcherList pop, std::vector<uint32_t> pushes) {
    if (continuation) {
      out.nt_escapes.insert({source, std::move(pop), std::move(pushes)});
    } else {
      out.escapes.insert({std::move(pop), std::move(pushes)});
    }
  }
  void reduction(MatcherList pop, uint32_t nonterminal) {
    if (continuation) {
      out.nt_rereduces.insert({source, std::move(pop), nonterminal});
    } else {
      out.reduces.insert({std::move(pop), nonterminal});
    }
  }
};

// Work budget of the search from one seed, in stack entries of the explored
// configurations (matchers plus known states). Chains of empty reductions
// through push gotos can grow the known stack without end; past the budget
// the characterisation fails instead of running out of memory.
inline constexpr size_t kMaxCharacterizationWork = 4'000'000;

// The whole characterisation of one terminal, or the refusal text.
std::expected<TerminalCharacterization, std::string> try_characterize_terminal(const glr::GLRTable& table,
                                                                               const CharacterizationIndex& index,
                                                                               uint32_t terminal);

// The two halves of the search, for callers that assemble records of their own.
// Both return false when the work budget ran out.
bool characterize_initial_actions_for_terminal(const glr::GLRTable& table,
                                               const std::vector<std::vector<uint32_t>>& action_states,
                                               uint32_t terminal, CharacterizationOutput& out);
bool characterize_nt_continuations_for_terminal(const glr::GLRTable& table, const CharacterizationIndex& index,
                                                uint32_t terminal, CharacterizationOutput& out);

// A child table that finishes inside a parent: its end-of-input reactions,
// ending in popping `return_pop` entries (Accept) or, from a nullable
// `start`, one entry. The flag is true when some end-of-input action is not
// a Reduce, an Accept or a shift-free Split with reductions. Errors:
// "finish transfer requires canonical return_pop 1|2, got {}", "finish
// transfer nullable child start {} outside {} states", "finish transfer
// unsupported: child state {} has a mixed accepting EOF Split", "finish
// transfer unsupported: forwarded shift involving EOF needs
// provider-conformance audit", "finish transfer has a nonterminal
// re-reduction cycle (boundedness not certified): {}".
struct FinishSpec {
  bool nullable = false;
  uint32_t start = 0;
  uint32_t return_pop = 1;
};
std::expected<std::pair<TerminalCharacterization, bool>, std::string> characterize_finish_transfer(
    const glr::GLRTable& table, const FinishSpec& spec);

// "terminal characterization for terminal {} contains a reduction cycle: {}".
std::string reduction_cycle_message(uint32_t terminal, const std::vector<uint32_t>& cycle);

}  // namespace zorvane::parser_dwa::templates::characterize
