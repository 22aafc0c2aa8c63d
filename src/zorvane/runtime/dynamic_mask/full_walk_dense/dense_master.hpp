// The master of the single-root dense walk: when the root's lexer stands
// inside a terminal that keeps every token of the vocabulary's safe-string
// slice alive (and the root's parser node admits that terminal), every token
// of the slice is allowed without walking it. The vocabulary holds, per
// master radius r and whitespace flag w, the words of those tokens (the safe
// tokens of at most r characters, plus the whitespace tokens when w), and the
// master slice trie, whose root partitions group the tokens by the radius
// they need; the walk then starts from the admitted words and walks only the
// partitions the master does not cover.
//
// Soundness: a memory-free branch keeps its continuing lexer branch through
// every byte (terminal matches only add restarted branches beside it), so
// when every byte path of the slice keeps the lexer live with the admitted
// terminal among its futures, every slice token ends in a live branch. The
// containment proof checks exactly that, by a bounded breadth-first search
// over pairs (slice automaton state, lexer state).
//
// A string whose lexer counts characters (a length limit) holds only the
// tokens that fit in what is left: its master has that radius, the safe
// repeat radius searched from the root's exact source state (the raw lexer
// state the root was made from), and admits the safe tokens of at most that
// many characters.
//
// Several roots: the walk's mask is the union of the roots' masks, so one
// root that proves a slice proves it for the walk, and the radius is the
// largest any root proves.
//
// A master is taken only when it pays: the walk operations it leaves
// (the vocabulary's residual table) must not exceed the ordinary walk's.
//
// Cost: the proof runs at most once per (terminal, lexer state, slice) and
// kept tables; its verdicts are memoised in `DenseMasterMemo`.
// Threads: one call on the caller's thread; the memo belongs to the walk
// tables it was made with (one walk at a time).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "zorvane/error/error.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_config_transitions.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_parser_cache.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

namespace zorvane::runtime::full_walk_dense {

// Cache ids of the slice tries.
inline constexpr uint32_t kSafeSliceCacheId = 0;
inline constexpr uint32_t kWhitespaceSliceCacheId = 3;
// The radius of a master whose terminal holds the whole safe slice.
inline constexpr uint16_t kUnboundedMasterRadius = 65535;
// Work ceiling of one containment proof (expanded steps).
inline constexpr uint32_t kSliceContainmentStepLimit = 32768;

// Containment verdicts keyed by (terminal, lexer coordinate, slice cache id);
// the coordinates name states of one configuration table, so the memo lives
// and dies with it.
struct DenseMasterMemo {
  absl::flat_hash_map<std::tuple<uint32_t, uint32_t, uint32_t>, bool> contained;
  // Safe repeat radii keyed by (terminal, lexer coordinate, cap).
  absl::flat_hash_map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> radius;
};

// A decided master: its radius and whitespace flag, the slice trie to walk
// and the admitted words the output starts from.
struct DenseMaster {
  uint16_t radius = 0;
  bool whitespace = false;
  const DynamicMaskSliceTrie* trie = nullptr;
  const std::vector<uint32_t>* admitted_words = nullptr;
};

// The slice trie with this cache id, or null.
const DynamicMaskSliceTrie* find_slice(const DynamicMaskVocab& vocab, uint32_t cache_id);

// Whether every byte path of `slice` keeps the lexer live, from `root`, with
// `terminal` among its possible futures (memoised; false when the search
// passes its step limit).
bool slice_contained(const DynamicMaskSliceTrie& slice, uint32_t terminal, uint32_t root,
                     dynamic_kernel::FullWalkConfigTransitions& table, DenseMasterMemo& memo);

// The raw radius search's cap and work bound.
inline constexpr uint32_t kRawRadiusCap = 16;
inline constexpr size_t kRawRadiusWork = 65536;

// The vocabulary's prepared safe radius of `terminal` from raw lexer state
// `source`, when its rows hold one.
std::optional<uint16_t> prepared_safe_radius(const DynamicMaskVocab& vocab, uint32_t source, uint32_t terminal);

// The largest safe repeat radius of the safe slice over the candidates, from
// the root's exact source state (the raw lexer state it was made from): the
// prepared rows, else the raw search on the constraint's own lexer, else the
// same search over the walk's table from the root's coordinate. None
// without an exact source or when no candidate gives a nonzero radius.
std::optional<uint16_t> root_safe_repeat_radius(const DynamicMaskVocab& vocab, const lexer::Tokenizer& tokenizer,
                                                const DynamicMaskSliceTrie& safe,
                                                std::span<const uint32_t> candidates,
                                                std::optional<uint32_t> exact_source,
                                                dynamic_kernel::FullWalkConfigTransitions& table, uint32_t coordinate,
                                                DenseMasterMemo& memo);

// The safe repeat radius of `slice` inside `terminal` from lexer coordinate
// `root` of the walk's table (the same search over the table's steps),
// capped by `max_radius`; 0 when the search passes its work bound.
uint32_t config_safe_repeat_radius(const DynamicMaskSliceTrie& slice, uint32_t terminal, uint32_t root,
                                   dynamic_kernel::FullWalkConfigTransitions& table, DenseMasterMemo& memo,
                                   uint32_t max_radius);

// The master of one memory-free root (lexer coordinate `root`, parser node
// `node`, exact source state `exact_source`), or none: no slice tries, a quotiented vocabulary, no candidate or
// too many, no proof, or a master that does not pay. Error: the vocabulary
// lacks the admitted words of the decided master ("dynamic-radius QLP master
// trie is missing admitted-token words").
[[nodiscard]] Result<std::optional<DenseMaster>> decide_dense_master(
    const Constraint& constraint, const DynamicMaskVocab& vocab, const lexer::Tokenizer& tokenizer,
    dynamic_kernel::FullWalkConfigTransitions& table, dynamic_kernel::FullWalkParserCache& cache, uint32_t root,
    uint32_t node, std::optional<uint32_t> exact_source, DenseMasterMemo& memo);

// One memory-free root of a walk: its lexer coordinate, parser node and
// exact source state (the raw lexer state it was made from), if known.
struct DenseMasterRoot {
  uint32_t coordinate = 0;
  uint32_t node = 0;
  std::optional<uint32_t> exact;
};

// The master of a walk over several memory-free roots, each with an exact
// source, or none. The walk's mask is the union of the roots' masks, so the
// safe (whitespace) slice is proven when one root proves it; otherwise the
// radius is the largest safe repeat radius of any root. Errors as
// `decide_dense_master`.
[[nodiscard]] Result<std::optional<DenseMaster>> decide_several_root_master(
    const Constraint& constraint, const DynamicMaskVocab& vocab, dynamic_kernel::FullWalkConfigTransitions& table,
    dynamic_kernel::FullWalkParserCache& cache, std::span<const DenseMasterRoot> roots, DenseMasterMemo& memo);

// The master for a decided (radius, whitespace) pair when it pays: the walk
// it leaves (the vocabulary's residual table) is no longer than the ordinary
// walk, scaled by the permille setting. None for (0, false).
[[nodiscard]] Result<std::optional<DenseMaster>> gated_master(const DynamicMaskVocab& vocab,
                                                              const DynamicMaskSliceTrie* master, uint16_t radius,
                                                              bool whitespace);

}  // namespace zorvane::runtime::full_walk_dense
