// Terminal residual coordinates: for each physical tokenizer state, where each
// tracked terminal's own small automaton (its residual DFA) stands. A
// tokenizer compiled as a product of per-terminal components loses this in
// its merged states; the dynamic mask engine wants it back to step, accept
// and prune on the small automaton, and the queries below answer from it.
//
// Layout. Row s (physical state s) is entries[offsets[s] .. offsets[s+1]):
// (terminal, residual state) pairs sorted by terminal, one per terminal at
// most; a terminal missing from a row has no coordinate there. Terminal t
// accepts in residual state r when terminal_groups[t] is in the finalizer
// set of state r of terminal_dfas[t], and may still match when it is in the
// future set. An exclusion certificate (left language minus right language)
// tells for every residual state of its terminal where the left automaton
// and the excluded right language stand.
//
// Immutable once built, shared by reference count (tokenizer copies share
// it), read from any thread without locks. The builders guarantee sorted
// rows, one row per physical state and one DFA and group per terminal; the
// queries still check every index before use and answer none past it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {

inline constexpr uint32_t kNoRightState = 0xFFFFFFFFu;

struct TerminalExclusionResidualState {
  uint32_t left_state = 0;                    // always live in the left DFA
  uint32_t right_state = kNoRightState;       // kNoRightState: the right language is dead
  uint32_t right_max_remaining = kNoRightState;  // bytes the right language may still read
  friend bool operator==(const TerminalExclusionResidualState&, const TerminalExclusionResidualState&) = default;
  std::string debug() const;
};

struct TerminalExclusionCertificate {
  std::shared_ptr<const DFA> left_dfa;
  // Indexed by the terminal's residual state.
  std::shared_ptr<const std::vector<TerminalExclusionResidualState>> states;

  // None for an empty state list.
  static std::optional<std::shared_ptr<const TerminalExclusionCertificate>> new_(
      std::shared_ptr<const DFA> left_dfa, std::vector<TerminalExclusionResidualState> states);
  std::string debug() const;
};

struct TerminalResidualCoordinates {
  using Pair = std::pair<uint32_t, uint32_t>;  // (terminal, residual state)

  std::shared_ptr<const std::vector<uint32_t>> offsets;
  std::shared_ptr<const std::vector<Pair>> entries;
  std::shared_ptr<const std::vector<std::shared_ptr<const DFA>>> terminal_dfas;
  std::shared_ptr<const std::vector<uint32_t>> terminal_groups;
  std::shared_ptr<const std::vector<std::shared_ptr<const TerminalExclusionCertificate>>> exclusion_certificates;

  // Every residual DFA uses group 0 for its terminal.
  static TerminalResidualCoordinates from_rows_and_dfas(std::vector<std::vector<Pair>> rows,
                                                        std::vector<std::shared_ptr<const DFA>> dfas);
  static TerminalResidualCoordinates from_rows_and_dfa_groups(std::vector<std::vector<Pair>> rows,
                                                              std::vector<std::shared_ptr<const DFA>> dfas,
                                                              std::vector<uint32_t> groups);
  // None when the list's length differs from terminal_dfas'.
  std::optional<TerminalResidualCoordinates> with_exclusion_certificates(
      std::vector<std::shared_ptr<const TerminalExclusionCertificate>> certificates) &&;

  // The row of a state; none past the offsets (or for offsets that do not
  // describe a valid slice of the entries).
  std::optional<std::span<const Pair>> row(uint32_t state) const;
  // The residual state the row of `state` records for `terminal`.
  std::optional<uint32_t> residual_in_row(uint32_t state, uint32_t terminal) const;

  std::string debug() const;
};

// (physical state, terminal, residual state of the terminal's DFA).
struct TerminalResidualDirectCoordinate {
  uint32_t state = 0;
  uint32_t terminal = 0;
  uint32_t residual = 0;
  friend bool operator==(const TerminalResidualDirectCoordinate&, const TerminalResidualDirectCoordinate&) = default;
};

struct TerminalExclusionContinuation {
  std::optional<uint32_t> right_state;
  std::optional<uint32_t> right_max_remaining;  // present exactly with right_state
  uint32_t certificate_state = 0;
  uint32_t left_state = 0;
  friend bool operator==(const TerminalExclusionContinuation&, const TerminalExclusionContinuation&) = default;
};

// ---- Storing on a tokenizer ----

// Replaces the tokenizer's record (released when no copy holds it); derived
// caches are left as they are. Needs exclusive access.
void set_terminal_residual_coordinates(Tokenizer& t, TerminalResidualCoordinates coordinates);
const std::shared_ptr<const TerminalResidualCoordinates>& terminal_residual_coordinates(const Tokenizer& t);

// ---- Direct-coordinate queries (read-only, no allocation) ----

// None unless the state is physical without epsilon edges, the row records
// the terminal and the terminal is final or live in that residual state.
std::optional<TerminalResidualDirectCoordinate> terminal_residual_direct_coordinate(const Tokenizer& t,
                                                                                    uint32_t state,
                                                                                    uint32_t terminal);
// One byte on both the residual DFA and the tokenizer; none unless both move
// and the tokenizer's target records the same residual state.
std::optional<TerminalResidualDirectCoordinate> terminal_residual_direct_coordinate_step(
    const Tokenizer& t, const TerminalResidualDirectCoordinate& c, uint8_t byte);
std::optional<bool> terminal_residual_direct_coordinate_accepting(const Tokenizer& t,
                                                                  const TerminalResidualDirectCoordinate& c);
std::optional<bool> terminal_residual_direct_coordinate_has_future(const Tokenizer& t,
                                                                   const TerminalResidualDirectCoordinate& c);
// The certificate's left automaton of an exclusion terminal.
const DFA* terminal_exclusion_left_dfa(const Tokenizer& t, uint32_t terminal);
std::optional<TerminalExclusionContinuation> terminal_exclusion_continuation(const Tokenizer& t, uint32_t state,
                                                                             uint32_t terminal);
// Whether every byte of `bytes` leads from the physical state to a target
// where the terminal is final or live; none for virtual-runtime states,
// states with epsilon edges, or a terminal neither final nor live here.
std::optional<bool> physical_terminal_residual_covers_first_bytes(const Tokenizer& t, uint32_t state,
                                                                  uint32_t terminal, U8Set bytes);

}  // namespace zorvane::lexer
