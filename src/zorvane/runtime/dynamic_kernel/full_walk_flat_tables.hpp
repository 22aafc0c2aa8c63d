// The configuration walk's transition tables over flat rows: when the walk's
// lexer is a plain DFA held by the vocabulary as a flat 16- or 32-bit
// full-walk record, every lexer question of the walk is answered by indexing
// the record instead of interning lexer configurations.
//
// A lexer state of these tables is a raw state of the walk tokenizer (no
// configurations, no hot ids, no virtual states): a cell is one load from
// the state's row, a finaliser code and a continue flag one load each, and
// the tokenizer is asked only for the matched terminals of states that match
// several and for possible future terminals.
//
// Differences from `FullWalkConfigTransitions`, all of which keep the mask:
//   - restarts after a terminal use the walk's restart state unchanged (no
//     per-parser-node narrowing: the lexer has no epsilon edges to narrow);
//   - unions of lexer states exist only where the vocabulary's source
//     subsets already name a state (`merge_states`), else the branches stay
//     apart;
//   - no direct prune coordinates: prune memories are (state, terminal);
//   - the token-boundary test keeps its answers in the parser cache's
//     per-node byte memo indexed by state (the cache is built dense, one
//     byte per tokenizer state), and a continuing branch at a terminal match
//     is kept only when some admitted terminal (or the ignore terminal) can
//     still be reached from its state: any other branch can never end a
//     token, so dropping it loses no mask bit;
//   - nothing can fail: no budgets, no deadline, no latched error.
//
// The tables borrow everything (record arrays, tokenizer, vocabulary) for
// one walk on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "absl/container/inlined_vector.h"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_config_transitions.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_parser_cache.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/runtime/dynamic_mask/full_walk_dense/flat_tables.hpp"

namespace zorvane::runtime::dynamic_kernel {

template <class Rows>
class FullWalkFlatConfigTable {
 public:
  FullWalkFlatConfigTable(Rows rows, full_walk_dense::FullWalkFlatFinalizers meta, const lexer::Tokenizer& tokenizer,
                          const DynamicMaskVocab& vocab, uint32_t restart_state)
      : rows_(rows), meta_(meta), tokenizer_(&tokenizer), vocab_(&vocab), restart_(restart_state) {}

  // ---- FullWalkTransitionTable ----
  ScanResult<uint32_t> root_state(uint32_t lexer_state) { return lexer_state; }
  uint32_t root_state_for_parser(uint32_t coordinate) { return coordinate; }
  uint32_t parser_initial_state(uint32_t default_state, const BitSet&) { return default_state; }
  FullWalkCell cell(uint32_t state, uint8_t byte) {
    const auto e = rows_.entry(state, byte);
    if (Rows::dead(e)) return {};
    return {Rows::target(e), Rows::flagged(e)};
  }
  std::optional<uint32_t> merge_states(std::span<const uint32_t> states) {
    const auto u = vocab_->mask_projection_state_for_projection_states(states);
    // A union is only used when it is a row of this table.
    if (u && *u < rows_.state_count()) return u;
    return std::nullopt;
  }
  uint32_t finalizer_code(uint32_t state) { return meta_.finalizer_code[state]; }
  SmallTerminals matched_terminals(uint32_t state) {
    const auto m = full_walk_dense::flat_matched_terminals(*tokenizer_, meta_, state);
    return SmallTerminals(m.begin(), m.end());
  }
  bool future_contains(uint32_t state, uint32_t terminal) {
    return full_walk_dense::flat_future_contains(*tokenizer_, state, terminal);
  }
  bool future_intersects(uint32_t state, const BitSet& terminals) {
    return full_walk_dense::flat_future_intersects(*tokenizer_, state, terminals);
  }
  std::optional<SmallTerminals> small_future_terminals(uint32_t) const { return std::nullopt; }
  bool single_finalizer_continues(uint32_t state) { return meta_.single_finalizer_continues[state] != 0; }
  std::optional<DirectCoordinates> direct_prune_coordinates(uint32_t, uint32_t) { return std::nullopt; }
  std::optional<ResetPairs> scoped_reset_branches(FullWalkParserCache&, const Constraint&, uint32_t, uint32_t) {
    return std::nullopt;
  }
  bool token_boundary_allowed(FullWalkParserCache& cache, const Constraint& constraint, uint32_t state,
                              uint32_t parser) {
    return state == restart_ || cache.token_boundary_allowed_hot(constraint, *this, state, parser);
  }
  ScanResult<void> validate_mask_result() const { return {}; }
  U8Set next_bytes(uint32_t state) const { return rows_.next_bytes(state); }

  // ---- own ----
  uint32_t restart_state() const { return restart_; }
  uint32_t state_count() const { return rows_.state_count(); }
  const lexer::Tokenizer& tokenizer() const { return *tokenizer_; }

 private:
  Rows rows_;
  full_walk_dense::FullWalkFlatFinalizers meta_;
  const lexer::Tokenizer* tokenizer_;
  const DynamicMaskVocab* vocab_;
  uint32_t restart_;
};

using FullWalkFlat16 = FullWalkFlatConfigTable<full_walk_dense::FullWalkFlat16>;
using FullWalkFlat32 = FullWalkFlatConfigTable<full_walk_dense::FullWalkFlat32>;

static_assert(FullWalkTransitionTable<FullWalkFlat16>);
static_assert(FullWalkTransitionTable<FullWalkFlat32>);

}  // namespace zorvane::runtime::dynamic_kernel
