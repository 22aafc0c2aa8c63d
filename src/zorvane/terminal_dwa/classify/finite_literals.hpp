// Finite-literal terminal-path stages: when every heuristic terminal has a
// small finite language of literal strings, whether a token crosses a
// boundary between two of them is decided by matching token bytes against
// the literals, without running the lexer.
//
// `collect_finite_literal_strings` lists the strings of an expression built
// only from byte sequences, empty strings, sequences, choices and shared
// subexpressions, within the budgets (256 leaves, 16384 leaf bytes, 256
// strings per intermediate list); absent otherwise.
//
// Both stages take the heuristic terminals (1 to 64 of them, one bit each of
// a 64-bit mask) and are pure functions of their inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/terminal_dwa/classify/classify_bytesets.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::terminal_dwa::classify {

using LiteralList = std::vector<std::vector<uint8_t>>;

// The raw walk: fills `out` (unsorted per the walk's own order) and updates
// the shared counters; false when the language is not a finite literal set
// within the limits.
bool collect_finite_literal_strings_walk(LiteralList& out, const lexer::Expr& expr, uint64_t& leaf_count,
                                         uint64_t& byte_count);
// Sorted, duplicate-free; absent when the walk fails, the list is empty, or
// it holds the empty string.
std::optional<LiteralList> collect_finite_literal_strings(const lexer::Expr& expr);

// The exact two-plus set when every terminal of `heuristic` has a literal
// list; absent when one lacks it or a literal trie would pass 65535 nodes.
std::optional<ExactTerminalPathTwoPlus> exact_terminal_path_two_plus_finite_literals(
    const lexer::BitSet& heuristic, const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
    const DisallowedFollowMap* disallowed, uint32_t terminals);

// True (certified) when, after every byte pair that can straddle a boundary
// between heuristic terminals and occurs in a token, no follower literal is
// compatible with the rest of the token.
bool finite_follower_empty_certificate(const lexer::BitSet& heuristic, const lexer::Tokenizer& tokenizer,
                                       const vocab::Vocab& vocab, const DisallowedFollowMap* disallowed,
                                       const SharedClassifyBytesets& bytesets, uint32_t terminals);

}  // namespace zorvane::terminal_dwa::classify
