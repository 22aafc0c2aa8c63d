// JSON-string slice data of an ordered vocabulary: the bytes used by "safe"
// tokens (one or more characters allowed unescaped in a JSON string: no '"',
// no '\\', nothing in U+0000..U+001F or U+007F), the largest safe character
// count, and the slice records installed into a dynamic-mask vocabulary:
// the safe slice (cache id 0), the whitespace slice (3), the slice master
// (512: every token in a trie partitioned by key = safe character count, bit
// 15 for whitespace) and the optional-space word slice (64: " ?" then 1..N
// non-space safe characters), plus the master's cumulative admitted masks.
//
// Token masks have as many words as the target vocabulary's
// `all_original_token_words`; ids past them are left out.
//
// Settings, read on every preparation: ZORVANE_EXPERIMENT_DIRECT_RESIDUAL_
// ASCII_WORD_SLICE_MAX_BYTES (N = min(value, L), 0 counting as 16; default
// min(16, L), L the longest token) and ZORVANE_DISABLE_DIRECT_RESIDUAL_WORD_
// SLICE (presence: no word slice).
//
// Failures are internal invariant stops (unwinding): a pattern that does not
// compile, and a safe token of more than 65535 characters ("model token
// exceeds u16 Unicode-scalar count"). A slot whose builder stops stays empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zorvane/compiler/dynamic_road/ordered_vocab.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::compiler {

lexer::U8Set qlp_safe_slice_token_bytes_for_ordered_vocab(const OrderedVocab& ordered_vocab);
lexer::U8Set qlp_safe_slice_token_bytes_for_artifacts(const OrderedVocabTrieArtifacts& artifacts);
lexer::U8Set qlp_safe_slice_token_bytes_for_vocab(const vocab::Vocab& vocab);
uint16_t qlp_master_max_safe_chars_for_artifacts(const OrderedVocabTrieArtifacts& artifacts);

// Installs admitted words and slice records into `dynamic_vocab` (held
// exclusively); does nothing when it already holds slices.
void prepare_qlp_slice_leftovers_for_ordered_vocab(const OrderedVocab& ordered_vocab, const lexer::U8Set& safe_bytes,
                                                   runtime::DynamicMaskVocab& dynamic_vocab);

// N for a longest token of `longest` bytes and a setting value (nullopt: unset).
uint64_t word_slice_max_chars(uint64_t longest, const std::optional<std::string>& setting);

}  // namespace zorvane::compiler
