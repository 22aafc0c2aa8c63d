// The mask-cache lookup query of a parse state: when two states look the
// same to the mask walk, the later one takes the earlier one's finished mask
// from the vocabulary's mask cache.
//
// A query has one entry per parser-state map pair: a lexer-side key (the
// exact lexer state, the state of the vocabulary's own mask tokenizer, or the
// observation class of the only admissible terminal) and the pair's stack
// paths (parser states top first, with each path's disallowed-terminal
// accumulator). Paths of an entry are sorted, entries are sorted and equal
// neighbours dropped, so equal situations give equal queries whatever the
// map order. A state whose stacks are deeper than 256 or that has more than
// 4096 paths in total gets no query (no lookup, no store): not an error.
//
// Cost: bounded by the limits above. Threads: reads the state map,
// constraint and vocabulary only; the cache locks itself.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zorvane/runtime/dynamic_mask/mask_cache.hpp"

namespace zorvane::runtime {
class Constraint;
class DynamicMaskVocab;
class ParserStateMap;
}  // namespace zorvane::runtime

namespace zorvane::runtime::dynamic_kernel {

inline constexpr size_t kLookupPathBudget = 4096;
inline constexpr uint32_t kLookupMaxStackDepth = 256;

struct LookupPath {
  std::vector<uint32_t> states;  // top first
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> exclusions;  // ascending
};

struct LookupEntry {
  DynamicMaskLexerStateKey key;
  std::vector<LookupPath> paths;
};

struct DynamicMaskLookupScratch {
  std::vector<LookupEntry> entries;

  // Whether a stored key describes the same situation.
  bool matches_state(const DynamicMaskOwnedStateKey& stored) const;
  DynamicMaskOwnedStateKey to_owned_state_key() const;
};

struct DynamicMaskLookupQuery {
  uint64_t hash = 0;
  DynamicMaskLookupScratch scratch;
};

// Canonical orders (negative, zero, positive).
int cmp_lookup_paths(const LookupPath& a, const LookupPath& b);
int cmp_lookup_entries(const LookupEntry& a, const LookupEntry& b);

std::optional<DynamicMaskLookupQuery> dynamic_mask_lookup_query_for_vocab(
    const Constraint& constraint, const ParserStateMap& state_map, const DynamicMaskVocab& vocab);

// Whether the state's mask is in the cache (false when the cache is off or
// the state has no query).
bool dynamic_mask_state_has_cached_result(const Constraint& constraint,
                                          const ParserStateMap& state_map);

}  // namespace zorvane::runtime::dynamic_kernel
