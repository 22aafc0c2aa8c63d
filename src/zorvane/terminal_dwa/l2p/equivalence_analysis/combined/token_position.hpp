// The combined analysis from a token-position partition: a raw quotient of
// the tokenizer's states (numbered by smallest member, each class
// represented by it) whose classes are known to behave alike at every token
// position. Only the raw representatives are analysed (through a bounded
// view for a lexer with epsilon edges, else the flat view), refined into
// exact classes by the token-based state pass, and the exact classes are
// composed with the raw quotient onto every state; the token classes come
// from the surviving representatives.
//
// With a bounded view and every deduplicated token at least two bytes long
// and starting with one byte b, the state pass runs on the distinct targets
// on b with the tokens' suffixes (the first byte factored out): two source
// states with one target on b cannot be told apart by any token.
//
// Declines (nothing, no effect) without a group filter, with a quotient that
// does not cover the tokenizer or has no class, with an empty token, with an
// empty vocabulary or with a representative outside the tokenizer. Broken
// invariants unwind as internal invariant failures. Profile line under
// ZORVANE_PROFILE_L2P_TIMING (presence, per call). Runs on the calling
// thread; the passes use the data-parallel pool.
#pragma once

#include <optional>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/combined.hpp"

namespace zorvane::terminal_dwa::equivalence {

std::optional<CombinedEquivalenceResult> try_analyze_equivalences_with_token_position_partition(
    const CombinedEquivalenceRequest& request, const DisallowedFollows& follows, double follows_ms,
    const artifact::ManyToOneIdMap& token_position_partition, const std::vector<lexer::BitSet>* dense_follow_rows);

}  // namespace zorvane::terminal_dwa::equivalence
