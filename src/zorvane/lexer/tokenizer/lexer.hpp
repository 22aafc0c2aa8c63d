// Lexer: the operations through which the compile pipeline, the vocabulary
// analyses, the terminal automaton builders and the decoding engines read a
// byte lexer. `Tokenizer` is the only implementation and callers are
// compiled against it directly, so the interface is a compile-time concept,
// not a dispatch table: generic code states `template <Lexer L>` and pays
// nothing per call.
//
// Every operation takes the lexer shared and never changes it (apart from
// filling its once-initialised caches), so a lexer may serve many threads.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {

template <class L>
concept Lexer = requires(const L& l, uint32_t s, uint8_t b, std::span<const uint8_t> bytes,
                         std::span<const uint32_t> states, TransitionRow& row) {
  { l.num_states() } -> std::same_as<uint32_t>;
  { l.get_transition(s, b) } -> std::same_as<uint32_t>;
  { l.transition_count() } -> std::same_as<uint64_t>;
  { l.has_epsilon_transitions() } -> std::same_as<bool>;
  { l.is_end(s) } -> std::same_as<bool>;
  { l.transition_row(s) } -> std::same_as<TransitionRow>;
  { l.self_loop_bytes(s) } -> std::same_as<U8Set>;
  { l.transitions_from(s) } -> std::same_as<TokenizerTransitionsIter>;
  { l.execute_from_state(bytes, s) } -> std::same_as<TokenizerExecResult>;
  { l.fill_transition_row(s, row) } -> std::same_as<void>;
  { l.matched_terminals_iter(s) } -> std::same_as<BitSetOnes>;
  { l.matched_terminal_bitset(s) } -> std::same_as<const BitSet&>;
  { l.possible_future_terminals(s) } -> std::same_as<const BitSet&>;
  { l.execute_from_state_end_only(bytes, s) } -> std::same_as<StateIdList>;
  { l.possible_future_terminals_iter(s) } -> std::same_as<BitSetOnes>;
  { l.step(s, b) } -> std::same_as<std::optional<uint32_t>>;
  { l.step_all(states, b) } -> std::same_as<StateIdList>;
};

static_assert(Lexer<Tokenizer>);

}  // namespace zorvane::lexer
