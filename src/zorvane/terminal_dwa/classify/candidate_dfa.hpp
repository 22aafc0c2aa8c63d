// Candidate-DFA terminal-path classifier: the exact two-plus terminals among
// a set of candidate terminals, for any lexer (with or without epsilon
// edges) and any terminal languages.
//
// A candidate is two-plus when some token, lexed from some lexer state,
// completes a first candidate part-way through the token and the remaining
// bytes, lexed from the initial configuration, complete or stay inside a
// second candidate allowed after the first; chains are followed: a second
// terminal completed inside the token is a first terminal at its own
// boundary ("continuation runs").
//
// Work is in candidate space (C candidates, masks of ceil(C / 64) words).
// Token prefixes run through a lazily determinised powerset of the lexer
// restricted to states from which a candidate is still possible, starting
// from every such state at once; the bytes after each feasible split run
// through the same powerset from the initial configuration. A split between
// bytes x and y is feasible when x can complete one candidate and y begin
// one allowed after it; no other split can be a boundary.
//
// Single-threaded, one call at a time per result; reads the shared byte
// sets without locking.
#pragma once

#include <cstdint>
#include <functional>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/terminal_dwa/classify/classify_bytesets.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::terminal_dwa::classify {

// Receives terminals that a probe found two-plus early (never called by the
// exact form built here; kept so callers can pass one).
using TerminalPathProbe = std::function<void(const lexer::BitSet&)>;

// The result has `candidates.len()` witness slots and a two-plus set of that
// length; every two-plus terminal gets the witness of its first boundary.
ExactTerminalPathTwoPlus exact_terminal_path_two_plus_candidate_dfa(const lexer::Tokenizer& tokenizer,
                                                                    const vocab::Vocab& vocab,
                                                                    const DisallowedFollowMap* disallowed,
                                                                    const lexer::BitSet& candidates,
                                                                    const SharedClassifyBytesets& bytesets,
                                                                    const TerminalPathProbe* probe = nullptr);

}  // namespace zorvane::terminal_dwa::classify
