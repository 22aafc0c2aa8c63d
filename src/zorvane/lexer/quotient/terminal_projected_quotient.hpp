// TerminalProjectedQuotient: a small automaton that stands in for the
// tokenizer restricted to one terminal t. The dynamic mask engine follows one
// terminal through the lexer while ignoring every other; many tokenizer
// states behave alike for t, so the quotient maps a set of tokenizer states
// onto its own states, groups the 256 bytes into classes that behave alike,
// and gives one target per (state, class).
//
// Projection onto t: a tokenizer state is live for t when t is in its
// finalizers or futures; the projected step of s on b is step(s, b) when that
// target exists and is live for t, else none.
//
// Invariants of a valid quotient (`validate_exact_projection` checks them
// all): the terminal is group 0 of `dfa` and its only group; `full_states` is
// strictly ascending and parallel to `projected_states`; every covered state
// is live; observations agree (matched / future); for every byte the
// projected step of a covered state exists exactly when the class target of
// its quotient state does, and then lands on a covered state whose quotient
// state is that target. The class table is the quotient's transition
// function: validation never reads the `dfa`'s own transitions (quotients
// built from a tokenizer component carry none).
//
// Cost: building from a mapping refines byte classes in one pass per
// quotient state (stopping at 256 classes); `projected_state` is one binary
// search. Immutable once built; share it through a shared pointer. All
// functions here read the tokenizer shared and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {

class Tokenizer;

// A class target or mapping entry without a state.
inline constexpr uint32_t kNoQuotientState = 0xFFFFFFFFu;

struct TerminalProjectedQuotient {
  DFA dfa;                                     // one group (the terminal); no epsilon edges
  std::vector<uint32_t> full_states;           // covered tokenizer states, strictly ascending
  std::vector<uint32_t> projected_states;      // quotient state of each covered state
  std::vector<uint8_t> byte_to_class;          // 256 entries
  std::vector<uint8_t> class_representatives;  // smallest byte of each class, ascending
  std::vector<uint32_t> class_targets;         // row-major (state, class); kNoQuotientState: none

  size_t class_count() const { return class_representatives.size(); }
  size_t state_count() const { return dfa.num_states(); }

  // The quotient state of a tokenizer state; none when it is not covered.
  std::optional<uint32_t> projected_state(uint32_t state) const;
  // The class target of quotient state q on byte b; none for no target or an
  // index outside the tables.
  std::optional<uint32_t> class_target(uint32_t q, uint8_t byte) const;

  // mapping[s]: the quotient state of tokenizer state s, or kNoQuotientState.
  // Byte classes and class targets come from the `dfa`'s own transitions
  // (a target that is not live for group 0 counts as none). Cannot fail.
  static TerminalProjectedQuotient from_dense_mapping(DFA dfa, std::vector<uint32_t> mapping);

  // The live part of a set of tokenizer states, one quotient state per live
  // state, no merging. Nothing when no listed state is live, or when the
  // list is not strictly ascending or names a state past the tokenizer (the
  // builder refuses rather than reading outside its maps).
  static std::optional<TerminalProjectedQuotient> from_source_terminal_subautomaton(
      const Tokenizer& tokenizer, uint32_t terminal, std::span<const uint32_t> source_states);

  // Nothing when the quotient reproduces the tokenizer's projection onto the
  // terminal exactly; otherwise the text of the first failed check, e.g.
  // "projected-terminal quotient transition mismatch at tokenizer state 4 on
  // byte 97".
  std::optional<std::string> validate_exact_projection(const Tokenizer& tokenizer,
                                                       uint32_t terminal) const;

  // "TerminalProjectedQuotient { dfa: DFA { .. }, full_states: [..], ... }":
  // the six fields by name in declaration order.
  std::string debug() const;

  friend bool operator==(const TerminalProjectedQuotient&, const TerminalProjectedQuotient&) = default;
};

using SharedTerminalProjectedQuotient = std::shared_ptr<const TerminalProjectedQuotient>;
// (terminal, quotient) pairs, at most one per terminal, ascending by terminal.
using TerminalQuotientList = std::vector<std::pair<uint32_t, SharedTerminalProjectedQuotient>>;

// Whether the terminal is in the state's finalizers or futures.
bool state_live_for_terminal(const Tokenizer& tokenizer, uint32_t state, uint32_t terminal);

// One step, answered only when the target is live for the terminal.
std::optional<uint32_t> terminal_projected_scalar_step(const Tokenizer& tokenizer, uint32_t state,
                                                       uint32_t terminal, uint8_t byte);

// The epsilon closure of the states, kept to those live for the terminal;
// ascending, no duplicates.
std::vector<uint32_t> terminal_projected_epsilon_closure(const Tokenizer& tokenizer,
                                                         std::span<const uint32_t> states,
                                                         uint32_t terminal);

// The projected successor set of a state set on one byte: every state steps
// (one unit of work each, saturating; past `work_limit` the answer is none
// and `work` keeps the increment), the targets are closed under epsilon and
// then kept to the live ones, so a dead target still contributes the live
// states of its closure. An empty list answers the empty set untouched.
std::optional<std::vector<uint32_t>> terminal_projected_step(const Tokenizer& tokenizer,
                                                             std::span<const uint32_t> states,
                                                             uint32_t terminal, uint8_t byte,
                                                             size_t& work, size_t work_limit);

}  // namespace zorvane::lexer
