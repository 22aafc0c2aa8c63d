// Quotients of the raw tokenizer by a state map over raw states, with an
// observation cache: the filtered group lists are computed once per
// observation label (states with equal labels have equal filtered lists; the
// label is trusted, not verified) instead of once per class.
//
// The plain form builds a full quotient table from each class's
// representative row; a target the map leaves unmapped loses its transition.
// It unwinds (internal invariant) with "invalid raw transition table",
// "invalid state map", "invalid observation IDs", "invalid observation
// representative", "invalid observation class" or "quotient start state must
// be mapped". The relevant-base form builds no table: it hands the raw table
// and the map to a compact analysis base and reports every failed check as
// nothing, leaving the fallback to its caller.
//
// Both report their build time in milliseconds when ZORVANE_PROFILE_L2P_TIMING
// is present (read on every call), else 0. Inputs are only read; no pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/shared_vocab_dfa_base.hpp"

namespace zorvane::terminal_dwa::equivalence {

struct ObservationQuotient {
  TokenizerView view;
  double build_ms = 0;
};

// Quotient state i is class i of `map`; the start state is the class of raw
// state 0.
ObservationQuotient new_filtered_quotient_from_flat_trans_with_observation_cache(
    std::span<const uint32_t> flat, const lexer::Tokenizer& tokenizer, TerminalMask filter,
    const artifact::ManyToOneIdMap& map, std::span<const uint32_t> observation_ids,
    std::span<const uint32_t> observation_representatives);

struct ObservationQuotientWithBase {
  TokenizerView view;  // group lists and start only; an empty table
  SharedVocabDfaBase base;
  double build_ms = 0;
};

std::optional<ObservationQuotientWithBase> new_filtered_quotient_from_flat_trans_with_observation_cache_and_relevant_base(
    std::span<const uint32_t> flat, const lexer::Tokenizer& tokenizer, TerminalMask filter,
    const artifact::ManyToOneIdMap& map, std::span<const uint32_t> observation_ids,
    std::span<const uint32_t> observation_representatives, const std::array<bool, 256>& relevant);

}  // namespace zorvane::terminal_dwa::equivalence
