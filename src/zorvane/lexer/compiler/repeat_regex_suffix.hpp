// A bounded repeat followed by an arbitrary expression (a regex suffix),
// compiled in one breadth-first construction over (body state, suffix state,
// completed count) triples, for the product-component compiler.
//
// A body word ends at the first byte its DFA cannot take while it is in an
// accepting state (longest match per copy); the next copy and the suffix
// both start on that byte. Where continuing the word and starting the
// suffix (or a next copy) would compete, the construction declines. Bounded
// before it starts: at most 500000 triples. Declining is an ordinary answer
// (none); the caller takes another construction. Pure; profile lines under
// ZORVANE_PROFILE_TOKENIZER_TIMING (presence, read per call).
#pragma once

#include <optional>
#include <span>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/compiler/bounded_repeat.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {

inline constexpr uint64_t kRepeatRegexSuffixMaxTriples = 500000;

// `parts` is a sequence's item list; `option` goes to the zero-minimum
// dominance construction; `cache` is the product's repeat base cache.
std::optional<DFA> build_bounded_repeat_with_regex_suffix_with_options_and_cache(
    std::span<const Expr> parts, bool option, const RepeatBaseCache* cache);

}  // namespace zorvane::lexer
