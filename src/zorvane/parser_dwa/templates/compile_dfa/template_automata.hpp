// Template automata: for each terminal, a label DFA whose words are the stack
// effects of committing it (pops topmost first, DEFAULT popping any symbol
// as a wildcard, then pushes bottom first), with one NWA skeleton per
// automaton. Three roads build `Templates`:
//   1. from terminal characterizations: each characterization is laid out as
//      a label NFA of pattern paths, determinised and (unless
//      ZORVANE_SKIP_TEMPLATE_MINIMIZE) minimised; equal characterizations
//      share one compilation, copied to every member terminal;
//   2. from a direct-regular table, whose actions all replace the top state;
//   3. from given per-terminal automata (only the skeletons are added).
//
// With validation on (template_labels.hpp) determinisation, minimisation and
// the quotient fan-out are checked by language comparison; a difference is a
// broken invariant and unwinds with a fixed message.
//
// Threads: groups compile in parallel on the data-parallel pool unless
// ZORVANE_DISABLE_MACRO_PARALLELISM is on; results keep group order, so the
// output never depends on scheduling. The NFA is acyclic for every
// characterization without a re-reduction cycle (those are refused earlier);
// a cyclic one would unwind in the determinisation as an internal invariant.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/finite_automata/nfa.hpp"
#include "zorvane/glr/table/row.hpp"
#include "zorvane/parser_dwa/templates/characterize/terminal_characterization.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_labels.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa {

using LabelDfa = finite_automata::unweighted_u32::dfa::DFA;
using LabelNfa = finite_automata::unweighted_u32::nfa::NFA;
using characterize::MatcherList;
using characterize::TerminalCharacterization;
using CharacterizationMap = std::map<uint32_t, TerminalCharacterization>;

// Measurements of compiling one characterization.
struct TemplateCompilationSample {
  double build_nfa_ms = 0;
  double determinize_ms = 0;
  double minimize_ms = 0;  // 0 when minimisation was skipped
  uint64_t nfa_states = 0;
  uint64_t nfa_transitions = 0;  // labelled targets plus epsilon edges
  uint64_t final_states = 0;
  uint64_t final_edges = 0;
  uint64_t determinized_states = 0;
  uint64_t determinized_edges = 0;
};

struct TemplateBuildProfile {
  double build_nfa_ms = 0, determinize_ms = 0, minimize_ms = 0;
  double fanout_ms = 0, validation_ms = 0, total_ms = 0, wall_ms = 0;
  uint64_t terminals = 0, unique_characterizations = 0, compiled_characterizations = 0;
  uint64_t quotient_hits = 0, largest_group = 0;
  // Member-weighted sum over groups, then the maximum over groups.
  struct Stat {
    uint64_t weighted_sum = 0, max = 0;
  };
  Stat nfa_states, nfa_transitions, final_states, final_edges, determinized_states, determinized_edges;
  bool minimize_skipped = false;
};

struct Templates {
  std::map<uint32_t, LabelDfa> dfas;
  std::map<uint32_t, weighted_automata::NWA> nwa_skeletons;

  static Templates from_characterizations(const CharacterizationMap& characterizations);
  static std::pair<Templates, TemplateBuildProfile> from_characterizations_profiled(
      const CharacterizationMap& characterizations);
  static std::map<uint32_t, LabelDfa> dfas_from_characterizations(
      const CharacterizationMap& characterizations);
  static std::pair<Templates, TemplateBuildProfile> from_characterizations_with_outputs(
      const CharacterizationMap& characterizations, bool build_skeletons);
  // Absent when some action of a terminal below `terminal_count` is not a
  // top-replacing shift.
  static std::optional<Templates> from_direct_regular_table(std::span<const glr::ActionRow> rows,
                                                            uint32_t terminal_count);
  static Templates from_terminal_dfas(std::map<uint32_t, LabelDfa> dfas);
};

// One NWA state per DFA state (same numbering), the empty weight on every
// edge and as the final weight of accepting states, the DFA's start alone.
weighted_automata::NWA dfa_to_nwa_skeleton(const LabelDfa& dfa);

struct CharacterizationGroupResult {
  std::vector<uint32_t> members;
  LabelDfa dfa;
  std::optional<weighted_automata::NWA> skeleton;
  TemplateCompilationSample sample;
};

struct CharacterizationGroups {
  // (characterization, ascending members), in the characterizations' order.
  std::vector<std::pair<const TerminalCharacterization*, std::vector<uint32_t>>> groups;
  std::vector<CharacterizationGroupResult> results;
  uint64_t group_count = 0;
  uint64_t quotient_hits = 0;
  uint64_t largest_group = 0;
  bool minimize_skipped = false;
};

CharacterizationGroups compile_characterization_groups(const CharacterizationMap& characterizations,
                                                       bool build_skeletons);

std::pair<LabelDfa, TemplateCompilationSample> compile_template_dfa_with_profile(
    const TerminalCharacterization& characterization, bool skip_minimize);

// Working maps of one compilation (pattern-path sharing).
struct PushSequenceMap : std::map<std::vector<uint32_t>, StateId> {};
struct PushEdgeMap : std::map<std::pair<StateId, uint32_t>, StateId> {};
struct EscapeKeySet : std::set<std::tuple<StateId, MatcherList, std::vector<uint32_t>>> {};
// Nonterminal -> states from which k + 1 DEFAULT pops reach its state.
struct PopChainPool : std::map<uint32_t, std::vector<StateId>> {};

void add_pop_pattern_path(LabelNfa& nfa, StateId from, const MatcherList& pop, StateId to);
void add_escape_pattern_path(LabelNfa& nfa, PushSequenceMap& push_sequences, PushEdgeMap& push_edges,
                             EscapeKeySet& escape_keys, StateId accept, StateId from,
                             const MatcherList& pop, const std::vector<uint32_t>& pushes);
void add_reduce_pattern_path(LabelNfa& nfa, PopChainPool& chains, StateId from, const MatcherList& pop,
                             uint32_t nonterminal, StateId to);

void validate_template_quotient_representative(const TerminalCharacterization& characterization,
                                               const LabelDfa& representative, uint32_t terminal);

}  // namespace zorvane::parser_dwa::templates::compile_dfa
