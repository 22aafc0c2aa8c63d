// The max-length pass: merges lexer states that the bytes of vocabulary
// tokens cannot tell apart. For L2P callers it runs the k-bounded
// refinement with k = the longest token's length; for other callers the
// stable (Moore) refinement to a fixed point over one byte per byte class
// that occurs in the vocabulary. Either way the result is a new state map in
// which, given an initial map, every raw state follows its initial class's
// representative.
//
// A lexer with epsilon edges takes the configuration refinement instead,
// bounded to as many rounds as the longest token has bytes for L2P callers
// and run to the fixed point otherwise.
#pragma once

#include <optional>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length_statistic.hpp"

namespace zorvane::terminal_dwa::state_equivalence::max_length {

artifact::ManyToOneIdMap compute_state_map(const lexer::Tokenizer& tokenizer, const MaxLengthStatistic& statistic,
                                           const artifact::ManyToOneIdMap* initial_state_map,
                                           equivalence::TerminalMask* active_terminals, bool is_l2p,
                                           const equivalence::TokenizerView* shared_view,
                                           const ByteClasses* byte_classes);

}  // namespace zorvane::terminal_dwa::state_equivalence::max_length
