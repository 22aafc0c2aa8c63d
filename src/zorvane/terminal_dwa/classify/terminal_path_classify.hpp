// Terminal-path classification of one vocabulary partition: the public
// entry that the terminal DWA builders read (the L1 builder takes the
// class-1 terminals, the L2P build and the exact boundary filter the class-2
// ones).
//
// Every grammar terminal gets one class:
//   0  untouched: no byte that occurs in a token of the partition can occur
//      inside the terminal;
//   1  single: tokens touch it, but no token crosses a terminal boundary into
//      or out of it (every token that touches it stays inside one terminal);
//   2  two-plus: some token, lexed from some lexer state, completes a terminal
//      strictly inside its bytes and goes on lexing an allowed next terminal,
//      and this terminal is on one side of such a boundary (chains of
//      boundaries inside one token included).
//
// The work is a cheap over-approximation (the heuristic set: terminals that
// can stand on either side of a boundary judged by byte adjacency alone)
// followed by the first exact stage that applies: the finite-literal stage,
// the finite-follower-empty certificate (switch), else the candidate-DFA
// classifier. Under ZORVANE_TERMINAL_PATH_STRICT_REFERENCE the result is
// checked against a direct reference.
//
// Thread-safety: partitions may be classified concurrently; they share the
// byte-set slot (once-initialised) and the vocabulary's derived-data cache.
// Failures are internal invariants (unwinding), never user errors.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/terminal_dwa/classify/candidate_dfa.hpp"
#include "zorvane/terminal_dwa/classify/classify_bytesets.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path.hpp"
#include "zorvane/terminal_dwa/classify/vocab_classification_cache.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::terminal_dwa::classify {

inline constexpr uint8_t kTerminalPathUntouched = 0;
inline constexpr uint8_t kTerminalPathSingle = 1;
inline constexpr uint8_t kTerminalPathTwoPlus = 2;

// One class (0, 1 or 2) per terminal id below `terminals`. `label` names the
// partition in the dump and in the reference-check message. `slot` (may be
// null) shares the lexer digest between partitions; `probe` is handed to the
// candidate-DFA classifier.
std::vector<uint8_t> classify_terminal_path_lengths_with_probe(std::string_view label,
                                                               const lexer::Tokenizer& tokenizer,
                                                               const vocab::Vocab& vocab,
                                                               const DisallowedFollowMap* disallowed,
                                                               uint32_t terminals, ClassifyBytesetsSlot* slot,
                                                               const TerminalPathProbe* probe = nullptr);

// One flag per terminal: its class equals `cls` (class 1: the L1 terminals;
// class 2: the active L2P terminals).
std::vector<bool> terminal_path_flags(const std::vector<uint8_t>& classes, uint8_t cls);

// The heuristic set over T terminals: every terminal i with a last byte x that
// some token follows by y, and every allowed k (k = i included) with y among
// its first bytes, adds both i and k.
lexer::BitSet heuristic_terminal_path_two_plus(const VocabClassificationFacts& facts,
                                               const SharedClassifyBytesets& bytesets,
                                               const DisallowedFollowMap* disallowed, uint32_t terminals);

// Fills `out` (cleared first, its length kept) with the terminals of `filter`
// that `bytes`, lexed from the initial configuration, complete at some prefix
// or are still inside after the last byte; stops early when no reached state
// can still lead to a filtered terminal.
void suffix_terminal_candidates_nfa(const lexer::Tokenizer& tokenizer, std::span<const uint8_t> bytes,
                                    const lexer::BitSet& filter, lexer::BitSet& out);

// The direct-boundary reference: the terminals of H on either side of a
// boundary whose prefix is read from a state with a future in H, found by
// stepping the tokenizer itself on every token (no shared machinery with
// the exact stages). Chains are not followed.
ExactTerminalPathTwoPlus exact_terminal_path_two_plus(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                      const DisallowedFollowMap* disallowed,
                                                      const lexer::BitSet& heuristic);

}  // namespace zorvane::terminal_dwa::classify
