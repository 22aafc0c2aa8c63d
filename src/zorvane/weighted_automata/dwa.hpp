// DWA: the deterministic weighted automaton of the compiler.
//
// States hold one transition row each (dwa_row.hpp: owned, shared or packed)
// mapping a signed 32-bit label to (target, Weight), plus an optional final
// weight. The weight of a word is the intersection of the weights along its
// unique path and the final weight of the state it ends in; the empty weight
// when the path breaks or ends in a non-final state. Terminal DWAs, parser
// DWAs and boundary automata are DWAs.
//
// Invariants: every transition target and the start state name states of the
// automaton (nothing checks this when adding; `eval_word` answers the empty
// weight rather than reading past the state list). A row never holds two
// entries with one label. The two graph caches, when set, describe the
// current rows: `add_transition` and `states_mut` empty them.
//
// Row sharing: `share_exact_transition_rows_owned` turns every owned row into
// a shared one, reusing an existing shared map with equal content under the
// same content hash, so a large parser DWA holds each distinct row once.
//
// Cost: add_transition is O(log row); the caches make num_transitions and
// is_acyclic O(1) after the first, linear, computation.
//
// Ownership and threads: a DWA owns its states; shared rows and packed pools
// are reference-counted and immutable. Reads may run on many threads (caches
// and packed-row maps are once-initialised cells); mutation needs exclusive
// access. Row hashing for sharing and pooling may run on the current tbb
// arena for large automata; results never depend on the thread count.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zorvane/util/once_cell.hpp"
#include "zorvane/weighted_automata/dwa_row.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::util {
class RecordWriter;
class RecordReader;
}  // namespace zorvane::util

namespace zorvane::weighted_automata {

struct PackedDwaTokenSetInventory;
struct DwaPooledParts;

struct DwaStats {
  uint64_t states = 0;
  uint64_t transitions = 0;
  // Sum over states of the distinct targets of the state's row.
  uint64_t edges = 0;
  // Runs of every distinct weight plus ranges of every distinct token set
  // (distinct by identity), over transition and final weights.
  uint64_t weight_storage = 0;
  bool operator==(const DwaStats&) const = default;
};

// A weight as pooled: `full`, or its runs with token-set pool indices.
struct WeightPoolEntry {
  bool full = false;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> entries;  // first TSID, last TSID, set
  bool operator==(const WeightPoolEntry&) const = default;
};

struct PooledRowEntry {
  Label label;
  StateId target;
  uint32_t weight;  // index into PooledDwaParts::weights
  bool operator==(const PooledRowEntry&) const = default;
};

struct PooledStateRef {
  uint32_t row_class;
  std::optional<uint32_t> final_weight;  // index into PooledDwaParts::weights
  bool operator==(const PooledStateRef&) const = default;
};

// A DWA flattened into pools (see DWA::packed_pooled_parts).
struct PooledDwaParts {
  std::vector<weight::SharedTokenSet> token_sets;  // first-appearance order
  std::vector<WeightPoolEntry> weights;            // first-appearance order
  std::vector<std::vector<PooledRowEntry>> unique_rows;  // one per row class
  std::vector<PooledStateRef> state_refs;                // one per state
  uint64_t transition_count = 0;
};

class DWA {
 public:
  // One state (0, the start state), no transitions, no final weight.
  DWA();
  // A DWA over given states (readers of saved forms); caches empty.
  DWA(std::vector<DWAState> states, StateId start_state, bool shared_transition_rows = false);

  StateId add_state();
  // Sets or replaces the entry for `label` in the row of `from` (the row
  // becomes owned). Empties both caches; a missing `from` is ignored.
  void add_transition(StateId from, Label label, StateId target, Weight weight);
  // Replaces the final weight; a missing state is ignored. Caches are kept.
  void set_final_weight(StateId state, Weight weight);

  const std::vector<DWAState>& states() const { return states_; }
  // Write access to the states; empties both caches first.
  std::vector<DWAState>& states_mut();
  size_t num_states() const { return states_.size(); }
  StateId start_state() const { return start_state_; }
  void set_start_state(StateId s) { start_state_ = s; }
  bool shared_transition_rows() const { return shared_transition_rows_; }
  // For readers of images whose rows are already shared; never cleared.
  void mark_shared_transition_rows() { shared_transition_rows_ = true; }

  // Sum of row lengths (packed rows are not materialised); cached.
  size_t num_transitions() const;
  bool is_acyclic() const;
  // Kahn's algorithm; targets past the state list are ignored.
  bool compute_is_acyclic() const;
  void invalidate_graph_caches();
  bool transition_count_cache_is_set_for_testing() const {
    return transition_count_cache_.is_set();
  }
  bool acyclic_cache_is_set_for_testing() const { return acyclic_cache_.is_set(); }

  // Consumes the DWA; makes every owned row shared, one map per distinct
  // content, and sets the flag. No effect once the flag is set or with fewer
  // than two states.
  DWA share_exact_transition_rows_owned() &&;

  // One start state, one-element edge lists, no epsilons.
  NWA to_nwa() const;

  // The weight of `word`; the start state's final weight for the empty word.
  Weight eval_word(std::span<const Label> word) const;

  DwaStats stats() const;

  // Distinct token sets, weights and row classes with per-state references.
  // Rows are classed by object identity when the rows are shared (or when a
  // row is shared or packed), by content for owned rows otherwise. Reads the
  // DWA only; never fails.
  PooledDwaParts packed_pooled_parts() const;

  // ---- saved forms (dwa_wire.hpp) ----
  // The "DWP6" image of the DWA; never fails. `artifact_packed_bytes` is the
  // same image (the form a saved constraint stores).
  std::vector<uint8_t> to_packed_bytes() const;
  std::vector<uint8_t> artifact_packed_bytes() const { return to_packed_bytes(); }
  // Reads a "DWP6" image; the error is a plain text naming the defect. Leaves
  // the token-set inventory of a row-component image in this thread's slot.
  static std::expected<DWA, std::string> from_packed_bytes(std::span<const uint8_t> bytes);
  // The same, taking the inventory out of the slot (none for direct rows).
  static std::expected<std::pair<DWA, std::optional<PackedDwaTokenSetInventory>>, std::string>
  from_artifact_packed_bytes(std::span<const uint8_t> bytes);

  // The record form: the pooled parts (token sets, weights, states) and the
  // start state, or the one-byte placeholder while this thread's external
  // switch is on. Reading throws util::DecodeError on malformed input.
  void serialize(util::RecordWriter& writer) const;
  static DWA deserialize(util::RecordReader& reader);
  // The first three fields of the record form.
  DwaPooledParts pooled_parts() const;

 private:
  std::vector<DWAState> states_;
  StateId start_state_ = 0;
  bool shared_transition_rows_ = false;
  util::OnceCell<size_t> transition_count_cache_;
  util::OnceCell<bool> acyclic_cache_;
};

// Content hash of a row for exact sharing: the row length, then per entry in
// label order the label, the target and the weight's identity. Packed rows
// are materialised.
uint64_t row_content_hash(const DwaTransitionMap& row);

// True when the current tbb arena has at least two threads.
bool pool_is_parallel();

}  // namespace zorvane::weighted_automata
