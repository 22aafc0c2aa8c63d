// Building blocks of the possible-match collectors.
//
// Interval map: a list of TerminalRangeGroups, each a sorted terminal list
// with the ascending, disjoint, non-adjacent inclusive ranges of ordered
// positions (the token numbering of the ordered vocabulary) it applies to. A
// token at position p may match terminal T from a lexer state mapped to the
// map exactly when some group holds T and a range holding p. A finished map
// has no group with empty terminals or ranges and its groups are sorted by
// terminal list (lexicographic, a proper prefix first); finished maps are
// immutable and shared.
//
// TerminalSetInterner numbers sorted terminal sets (the owner interns the
// empty set first: id 0). ActiveStateSetInterner numbers ordered lists of
// lexer states by an order-sensitive hash. `segment_outcomes_for_states`
// steps a list of lexer states over the bytes of one prefix-tree edge,
// collecting the terminals of every state entered, with a per-segment cache.
//
// Nothing reports errors; an index outside its table is a broken invariant
// of the caller's inputs. Everything here is used by one thread at a time.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::compiler::constraint_possible_matches {

inline constexpr uint32_t kNone = 0xFFFFFFFFu;
inline constexpr uint64_t kHashK = 0x517cc1b727220a95ull;
inline constexpr uint64_t kHashG = 0x9e3779b97f4a7c15ull;

using TokenRange = std::pair<uint32_t, uint32_t>;  // inclusive

// The walks over the prefix tree recurse once per tree level; a tree level
// adds at least one byte, so real vocabularies stay far below this. A deeper
// tree (a hostile vocabulary of long nested tokens) stops the walk with an
// internal invariant error instead of overflowing the stack. Address
// sanitizer frames are several times larger, so its builds stop sooner.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr uint32_t kMaxTrieWalkDepth = 512;
#else
inline constexpr uint32_t kMaxTrieWalkDepth = 2048;
#endif
void check_trie_walk_depth(uint32_t depth);

struct TerminalRangeGroup {
  std::vector<uint32_t> terminals;
  std::vector<TokenRange> ranges;

  friend bool operator==(const TerminalRangeGroup&, const TerminalRangeGroup&) = default;
  friend auto operator<=>(const TerminalRangeGroup&, const TerminalRangeGroup&) = default;
  template <class H>
  friend H AbslHashValue(H h, const TerminalRangeGroup& g) {
    return H::combine(std::move(h), g.terminals, g.ranges);
  }
};

using IntervalMap = std::vector<TerminalRangeGroup>;
using SharedIntervalMap = std::shared_ptr<const IntervalMap>;

// The result of every collector: one class per lexer state (kNone for none)
// and one shared interval map per class.
struct NodeClasses {
  std::vector<uint32_t> state_classes;
  std::vector<SharedIntervalMap> class_maps;
};

class IntervalMapBuilder {
 public:
  // Adds ranges to the group of exactly this terminal list (nothing when
  // either is empty). Ranges with hi < lo are ignored; a range touching or
  // overlapping the group's last range extends it. Callers append each
  // group's ranges in ascending order of lo.
  void append_ranges(std::span<const uint32_t> terminals, std::span<const TokenRange> ranges);
  // Drops empty groups and sorts by terminal list.
  IntervalMap finish() &&;

 private:
  IntervalMap groups_;
  absl::flat_hash_map<std::vector<uint32_t>, size_t> index_;
};

class TerminalSetInterner {
 public:
  // Sorted and deduplicated first.
  uint32_t intern_vec(std::vector<uint32_t> list);
  // Bit t of (low, high) stands for terminal t (t < 128).
  uint32_t intern_mask(uint64_t low, uint64_t high);
  const std::vector<uint32_t>& set(uint32_t id) const { return sets_[id]; }
  size_t size() const { return sets_.size(); }

 private:
  std::vector<std::vector<uint32_t>> sets_;
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> by_set_;
  absl::flat_hash_map<std::pair<uint64_t, uint64_t>, uint32_t> by_mask_;
};

// h = h*K + s + G for each state in order, from h = 0.
inline uint64_t state_hash_step(uint64_t h, uint32_t s) { return h * kHashK + s + kHashG; }

class ActiveStateSetInterner {
 public:
  uint32_t intern_with_state_hash(std::span<const uint32_t> list, uint64_t state_hash);

 private:
  std::vector<std::vector<uint32_t>> lists_;
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> by_key_;
};

struct SegmentOutcome {
  uint32_t alive = 0;
  uint32_t state = 0;      // after the whole segment, when alive
  uint32_t terminals = 0;  // terminal-set id collected up to the death
};

struct SegmentOutcomeCache {
  bool dense = false;
  absl::flat_hash_map<uint32_t, SegmentOutcome> sparse;
  std::vector<uint8_t> present;
  std::vector<SegmentOutcome> outcomes;
};

using SharedOutcomes = std::shared_ptr<const std::vector<SegmentOutcome>>;

struct SerialSegmentVectorCache {
  ActiveStateSetInterner lists;
  absl::flat_hash_map<std::pair<uint32_t, uint32_t>, SharedOutcomes> vectors;
};

// Durations (ms) and counters of one interval-trie collection; the segment
// stepping adds to the segment_* fields.
struct BuildTimings {
  double segment_table_ms = 0, signature_hash_ms = 0, map_materialize_ms = 0, child_active_ms = 0,
         recursive_ms = 0, reachable_interval_ms = 0, child_precompute_ms = 0, nondefault_build_ms = 0,
         parallel_terminal_sets_clone_ms = 0, parallel_segment_cache_init_ms = 0, parallel_stamp_alloc_ms = 0,
         parallel_child_class_project_ms = 0, serial_child_class_project_ms = 0;
  uint64_t parallel_children_built = 0, serial_children_built = 0, parallel_empty_children = 0,
           serial_empty_children = 0, classes_built = 0, nodes_built = 0, active_state_rows = 0,
           max_active_states = 0, child_edges = 0, max_children_per_node = 0, child_active_state_rows = 0,
           segment_calls = 0, segment_single_byte_calls = 0, segment_multi_byte_calls = 0,
           segment_states_requested = 0, segment_cache_hits = 0, segment_cache_misses = 0,
           segment_dense_promotions = 0, segment_vector_cache_hits = 0, segment_vector_cache_misses = 0,
           segment_vector_cached_states = 0, segment_dense_hits = 0, segment_dense_misses = 0,
           segment_sparse_hits = 0, segment_sparse_misses = 0, segment_bytes_scanned = 0,
           segment_terminal_iters = 0, segment_terminal_pushes = 0, segment_mask_accumulations = 0,
           signature_nodes = 0, signature_rows = 0, signature_child_pairs = 0, signature_bucket_probes = 0,
           nondefault_rows_built = 0, sparse_signature_nodes = 0, sparse_signature_pairs = 0,
           empty_subtree_edges = 0, empty_subtree_rows_skipped = 0;

  // Sums durations and counters; the two maxima take the larger value.
  void add(const BuildTimings& other);
};

using TransitionColumns = std::array<std::vector<uint32_t>, 256>;

// The read-only per-state tables segment stepping uses.
struct SegmentTables {
  const std::vector<std::vector<uint32_t>>* state_terminals = nullptr;
  // Present with at most 128 terminals: (low, high) per state.
  const std::vector<std::pair<uint64_t, uint64_t>>* state_masks = nullptr;
  const TransitionColumns* columns = nullptr;
  const std::vector<uint32_t>* state_terminal_set_ids = nullptr;
  uint32_t num_states = 0;
};

// Mutable per-walk scratch segment stepping uses.
struct SegmentScratch {
  TerminalSetInterner* interner = nullptr;
  std::vector<uint32_t>* terminal_stamps = nullptr;
  uint32_t* terminal_stamp = nullptr;
  BuildTimings* counters = nullptr;
  bool timed = false;
};

// One outcome per state of `active`, in order. `use_cache` consults and
// fills `cache` for multi-byte segments; a sparse cache turns dense once it
// holds `dense_min` entries (0: never).
std::vector<SegmentOutcome> segment_outcomes_for_states(SegmentOutcomeCache& cache,
                                                        std::span<const uint32_t> active,
                                                        std::span<const uint8_t> segment,
                                                        const SegmentTables& tables, SegmentScratch& scratch,
                                                        uint64_t dense_min, bool use_cache);

}  // namespace zorvane::compiler::constraint_possible_matches
