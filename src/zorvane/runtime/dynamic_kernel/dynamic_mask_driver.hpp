// The dynamic mask driver: computes the token mask of one parse state of a
// dynamic-mask constraint from its pieces (the constraint, the state's
// parser-state map and its mask generation). The per-sequence state wraps it
// in the three named entry points (fill, OR additions, OR candidate
// additions); this layer knows nothing of that state object, so the libraries
// stay acyclic.
//
// A request sizes and clears the output tail, answers from the vocabulary's
// mask cache when an equal-looking state was seen before, otherwise turns the
// state map into walk roots, walks the vocabulary trie once and stores the
// finished mask in the cache.
//
// Output words: token mask layout (bit t % 32 of word t / 32 is original
// token t). `needed` = largest original body token id / 32 + 1 (0 without
// tokens); `words` may be longer, its tail past `needed` is always zeroed.
// In additive mode the caller's words are only ever ORed into, never
// cleared (beyond that tail).
//
// Errors (plain texts): "mask buffer is smaller than constraint mask"; the
// walk's errors (work ceiling, latched table errors); a declined walk is
// "strict full vocabulary walk unexpectedly declined".
//
// Threads: runs on the caller's thread; the vocabulary's shared caches lock
// themselves. Cost: a cache hit is one query and one copy; a miss is one
// linear pass over the trie's walk entries, pruned at dead subtrees.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "zorvane/error/error.hpp"

namespace zorvane::runtime {
class Constraint;
class ParserStateMap;
}  // namespace zorvane::runtime

namespace zorvane::runtime::dynamic_kernel {

// The pieces of one mask request, all borrowed for the call.
struct DynamicMaskRequest {
  const Constraint& constraint;
  const ParserStateMap& state_map;
  uint64_t generation = 0;  // the state's mask generation (profile selection)
};

// Fills (additive false) or ORs (additive true) the state's dynamic mask into
// `words`. With `candidates` (additive only) the walked bits are ANDed with the
// candidate words before the OR; words past the end of the candidate list
// count as candidates of none (never merged unfiltered).
[[nodiscard]] Result<void> fill_mask_dynamic_impl(
    const DynamicMaskRequest& request, std::span<uint32_t> words, bool additive,
    std::optional<std::span<const uint32_t>> candidates);

}  // namespace zorvane::runtime::dynamic_kernel
