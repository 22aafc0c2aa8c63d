// JSON-string slice leftovers: every canonical token class of the
// dynamic-mask vocabulary is classified, through its representative's bytes,
// against two fixed byte languages: the characters allowed unescaped inside
// a JSON string ("safe": one or more UTF-8 scalars other than '"', '\\',
// U+0000..U+001F and U+007F) and JSON whitespace (one or more of space, LF,
// CR, tab). The vocabulary receives one slice per language (cache ids 0 and
// 3: the language's automaton and its tokens as an original-token mask), the
// master slice (cache id 512: all classified tokens in a trie partitioned by
// key = safe scalar count, bit 15 set for whitespace) and the cumulative
// admitted masks per safe character count.
//
// The optional-space nonspace experiment slice (cache id 64) is not built.
//
// Cost: one automaton run per class and language; the masks fan the result
// out to the class's original tokens. Runs on a vocabulary held exclusively.
#pragma once

#include "zorvane/error/error.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/constraint/constraint_fwd.hpp"

namespace zorvane::runtime {

// The two fixed automata, byte-indexed (class = byte), start state 0.
std::shared_ptr<const VocabPartitionDfa> json_safe_string_dfa();
std::shared_ptr<const VocabPartitionDfa> json_whitespace_dfa();

// Does nothing when the vocabulary already holds slices. Errors: a safe
// token of more than 65535 scalars is refused with the Compilation error
// "model token exceeds u16 Unicode-scalar count" (the key holds 15 bits of
// count) and leaves the vocabulary unchanged; trie construction errors pass
// through.
[[nodiscard]] Result<void> prepare_qlp_slice_leftovers(const Constraint& constraint, DynamicMaskVocab& vocab);

}  // namespace zorvane::runtime
