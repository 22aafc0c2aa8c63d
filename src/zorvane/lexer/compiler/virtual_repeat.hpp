// Virtual repeat descriptors: the rule that decides when a bounded repeat is
// too large to expand (an upper bound of 4096 or more), and the descriptors
// that hand such terminals to the virtual runtimes that count at run time.
//
//  - unit repeat (one byte of a set, repeated) -> zero-minimum unit-repeat runtime;
//  - intersection of two bounded repeats, or one large repeat of a general
//    body (run as the intersection with itself) -> binary repeat-intersection
//    runtime.
//
// Descriptors are plain values rebuilt on demand; their specs share the base
// DFA by reference count. An unsuitable expression gives an absent answer.
// Pure functions, safe on any thread. Nothing here ever expands a repeat:
// only bodies are compiled (to find their base DFA).
//
// The file also holds the process-wide exact-state certifier slot
// (VOCABULARY_EXACT_STATE_CERTIFIER): the compile pipeline lends the lexer
// compiler a certifier that lives in a higher layer. The slot is empty at
// start, filled once (an atomic pointer, lock-free), never changed after.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/lexer/runtime_repeat_product/repeat_intersection_descriptor.hpp"

namespace zorvane::vocab {
class Vocab;
}  // namespace zorvane::vocab

namespace zorvane::lexer {

class Tokenizer;

// Repeats whose upper bound exceeds this are large.
inline constexpr uint64_t kLargeBoundedRepeatThreshold = 4095;

struct VirtualUnitRepeatDescriptor {
  U8Set bytes;  // never empty
  uint64_t min = 0;
  uint64_t max = 0;
};

bool expression_contains_large_bounded_repeat(const Expr& expr);
std::optional<VirtualBoundedRepeatSpec> virtual_bounded_repeat_spec_with_minimum(
    const Expr& expr, uint64_t minimum_upper_bound);
std::optional<VirtualBinaryRepeatIntersectionDescriptor> virtual_large_bounded_repeat_descriptor(
    const Expr& expr);
std::optional<VirtualBinaryRepeatIntersectionDescriptor>
virtual_binary_bounded_repeat_intersection_descriptor(const Expr& expr);
std::optional<VirtualUnitRepeatDescriptor> virtual_unit_repeat_descriptor(const Expr& expr);

// Defined by the terminal automaton layer that provides the certifier.
struct CertifiedVocabularyExactStateCandidates;
// (two one-terminal tokenizers, the vocabulary, an optional boolean array)
// -> the certified candidates, or null for none.
using VocabularyExactStateCertifier =
    std::shared_ptr<const CertifiedVocabularyExactStateCandidates> (*)(
        const Tokenizer&, const Tokenizer&, const vocab::Vocab&,
        std::optional<std::span<const bool>>);

// Fills the slot with `f`. Installing the function the slot already holds
// does nothing; installing a different one unwinds as an internal invariant
// violation ("vocabulary exact-state certifier installed more than once with
// different implementations"). Of several threads installing into an empty
// slot at once, one sets it and the others return without comparing.
void install_vocabulary_exact_state_certifier(VocabularyExactStateCertifier f);
// The slot's content; null while nothing is installed (callers then proceed
// as if no certificate were available).
VocabularyExactStateCertifier vocabulary_exact_state_certifier();

}  // namespace zorvane::lexer
