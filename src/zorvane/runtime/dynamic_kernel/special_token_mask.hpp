// Special-token bits of a dynamic mask: tokens that stand directly for a
// terminal get their bit when the state's parse can take that token.
//
// `update_special_token_mask` only sets bits (never clears one and never
// touches other tokens); a pair whose terminal is a late grammar slot (a
// placeholder of a late-bound subgrammar) is skipped, and consecutive pairs
// naming the same token evaluate it once. `clear_skipped_special_tokens`
// then clears the bit of every token named by a skipped pair, so a token
// named by several pairs stays clear when any of them is skipped.
// Token ids whose word lies outside the output are ignored.
//
// `or_blocked_internal_tokens_for_exclusions` answers, for the exclusions a
// parser accumulator carries (terminals refused after a lexer state), which
// internal tokens could complete such a refused terminal: the vocabulary
// trie is walked from each exclusion's lexer state, and every token below
// the first byte that completes the terminal is blocked. It only ORs bits
// in (bit i of u64 word i / 64 is internal token i; ids past the words or
// the internal token count are ignored).
//
// The test for a token is a commit of that token on a copy of the state map,
// so the bit agrees with what committing the token would do. Cost: one
// commit per distinct special token. Threads: caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "zorvane/error/error.hpp"
#include "zorvane/glr/gss/terminals_disallowed.hpp"

namespace zorvane::runtime {
class Constraint;
class ParserStateMap;
}  // namespace zorvane::runtime

namespace zorvane::runtime::dynamic_kernel {

// Whether the pair's terminal is the terminal of a late grammar slot.
bool special_terminal_is_late_slot(const Constraint& constraint, uint32_t terminal);

void update_special_token_mask(const Constraint& constraint, const ParserStateMap& state_map,
                               std::span<uint32_t> words);
void clear_skipped_special_tokens(const Constraint& constraint, std::span<uint32_t> words);

// Errors: the lexer-configuration cache's (none without a deadline).
[[nodiscard]] Result<void> or_blocked_internal_tokens_for_exclusions(
    const Constraint& constraint, const glr::TerminalsDisallowed& exclusions, std::span<uint64_t> blocked);

}  // namespace zorvane::runtime::dynamic_kernel
