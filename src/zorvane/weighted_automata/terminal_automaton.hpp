// TerminalAutomaton: a terminal automaton (reading terminal ids, weights
// relating tokenizer states to tokens) that is either deterministic (a DWA)
// or not (an NWA). The compile pipeline carries both kinds through
// reconciliation, merging and parser construction under this one type.
//
// Cost: `start_states` copies a short list; `stats` walks every edge once and
// keeps identity sets only (it is for profile lines, not hot paths; packed DWA
// rows get their maps built).
//
// Ownership and threads: a plain value owning its automaton; copying copies
// the automaton (shared DWA rows stay shared). Same thread rules as the held
// automaton.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::weighted_automata {

struct AutomatonStats {
  uint64_t states = 0;
  uint64_t transitions = 0;
  // Sum over states of the distinct targets among the state's edges
  // (labelled and epsilon together).
  uint64_t distinct_targets = 0;
  // Runs of every distinct weight plus ranges of every distinct token set,
  // distinct by identity, over all edges and final weights.
  uint64_t interned_ranges = 0;
  bool operator==(const AutomatonStats&) const = default;
};

// The same four counts for an NWA.
AutomatonStats nwa_stats(const NWA& nwa);

class TerminalAutomaton {
 public:
  enum class Kind : uint8_t { Dwa, Nwa };

  explicit TerminalAutomaton(DWA dwa) : automaton_(std::move(dwa)) {}
  explicit TerminalAutomaton(NWA nwa) : automaton_(std::move(nwa)) {}

  Kind kind() const { return static_cast<Kind>(automaton_.index()); }
  bool is_dwa() const { return kind() == Kind::Dwa; }
  // nullptr when the automaton is of the other kind.
  const DWA* dwa() const { return std::get_if<DWA>(&automaton_); }
  DWA* dwa() { return std::get_if<DWA>(&automaton_); }
  const NWA* nwa() const { return std::get_if<NWA>(&automaton_); }
  NWA* nwa() { return std::get_if<NWA>(&automaton_); }

  // [start state] for a DWA; a copy of the start list for an NWA.
  std::vector<StateId> start_states() const;
  AutomatonStats stats() const;

 private:
  std::variant<DWA, NWA> automaton_;
};

}  // namespace zorvane::weighted_automata
