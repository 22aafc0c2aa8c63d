// The batched demand collector: for a group of at most 128 demanded
// terminals and a list of origins (each bound to a lexer state), which
// ordered positions hold tokens that may match each demanded terminal from
// each origin, in one walk of the ordered prefix tree. A row is a lexer state
// with the terminals not yet found for it and the origins that share both.
// A terminal found on an edge (entered by a state whose match mask holds it)
// records the child's whole reachable range for every origin of the row and
// leaves the row's demand; rows whose demand empties, whose state dies or
// that cannot reach a pending terminal any more are dropped; rows that reach
// a child with equal state and demand are merged.
//
// Also here: the per-origin interval maps, the delayed terminal demand and
// the sparse-root limits.
//
// No errors; an index outside its table is a broken invariant.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zorvane/compiler/possible_matches/driver/interval_map.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::compiler::constraint_possible_matches {

// Bit i: the group's i-th demanded terminal.
struct Mask128 {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool empty() const { return lo == 0 && hi == 0; }
  Mask128 operator&(const Mask128& o) const { return {lo & o.lo, hi & o.hi}; }
  Mask128 operator|(const Mask128& o) const { return {lo | o.lo, hi | o.hi}; }
  Mask128 without(const Mask128& o) const { return {lo & ~o.lo, hi & ~o.hi}; }
  bool operator==(const Mask128&) const = default;
  // The first `n` bits (all 128 from n = 128 on).
  static Mask128 low_bits(size_t n) {
    if (n >= 128) return {~uint64_t{0}, ~uint64_t{0}};
    if (n >= 64) return {~uint64_t{0}, (uint64_t{1} << (n - 64)) - 1};
    return {(uint64_t{1} << n) - 1, 0};
  }
};

struct BatchedDemandView {
  const TransitionColumns* columns = nullptr;
  const std::vector<Mask128>* matched = nullptr;
  const std::vector<uint8_t>* skip = nullptr;
  const std::vector<lexer::U8Set>* unchanged_bytes = nullptr;
  const std::vector<Mask128>* future = nullptr;     // optional
  const std::vector<uint32_t>* canonical = nullptr;  // optional; kNone drops the row
};

struct BatchedDemandGroup {
  absl::InlinedVector<uint32_t, 4> origins;
  Mask128 pending;
  uint32_t state = 0;
};

struct BatchedDemandStats {
  uint64_t nodes = 0, child_edges = 0, input_groups = 0, output_groups = 0, group_merges = 0,
           transition_steps = 0, matched_events = 0, origin_updates = 0, range_inserts = 0, future_prunes = 0,
           future_pruned_origins = 0;
  double append_ms = 0;
};

// Merges rows that reach the same child: a stamped direct table of
// S * 2^w slots for w <= 8, a hash map above.
class BatchedGroupIndex {
 public:
  BatchedGroupIndex(uint32_t num_states, uint32_t width);
  void reset();
  // The row index recorded for (state, pending), or nothing.
  std::optional<uint32_t> find(uint32_t state, const Mask128& pending) const;
  void insert(uint32_t state, const Mask128& pending, uint32_t row);

 private:
  uint64_t stride_ = 0;
  uint32_t stamp_ = 0;
  std::vector<uint32_t> stamps_;
  std::vector<uint32_t> rows_;
  absl::flat_hash_map<std::tuple<uint32_t, uint64_t, uint64_t>, uint32_t> hashed_;
};

using RangeList = std::vector<TokenRange>;

// Walks the subtree below `node`, consuming `rows`; output cell
// origin * width + bit receives the ranges found.
void collect_batched_demand_node(const vocab::VocabPrefixTreeNode& node, std::vector<BatchedDemandGroup> rows,
                                 const BatchedDemandView& view, uint32_t width, std::vector<RangeList>& cells,
                                 BatchedDemandStats& stats, BatchedGroupIndex& index, uint32_t depth = 0);

// One origin's cells (one per group bit) and the group's terminal ids.
IntervalMap interval_map_from_batched_ranges(std::span<RangeList> ranges, std::span<const uint32_t> terminals);

struct DelayedTerminalDemand {
  lexer::BitSet demanded;
  uint64_t delayed_match_count = 0;
  std::vector<uint8_t> future_demand;
  std::vector<uint8_t> relevant;
};

DelayedTerminalDemand delayed_terminal_demand(const lexer::Tokenizer& tokenizer);

uint64_t sparse_root_state_limit();
uint64_t sparse_root_terminal_limit();

}  // namespace zorvane::compiler::constraint_possible_matches
