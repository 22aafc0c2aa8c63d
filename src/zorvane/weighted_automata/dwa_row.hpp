// DWA transition rows: per state, at most one (target, Weight) per label.
//
// A row has one of three storage kinds:
//   Owned   an ordered map private to its state;
//   Shared  a reference-counted map held by several states (possibly of
//           several automata), never changed in place;
//   Packed  a reference into a pool of deduplicated label, target and
//           weight-id sequences decoded from a saved image, read in place; a
//           map is built at most once per packed row object, on first request.
// Readers see the same ascending-label entries whatever the kind. Writing
// goes through `deref_mut`, which turns any row into `Owned` for good
// (copy on write; a shared map with no other holder is taken over).
//
// Invariants: labels are unique within a row and iterate in ascending signed
// order. A packed row's component indices and weight ids name entries of its
// pool and its three sequences have equal lengths (the image decoder
// guarantees this); a violation met here is a broken invariant and unwinds.
//
// Thread-safety: shared maps, packed rows and pools are immutable once built
// and may be read from many threads; a packed row's map is a once-initialised
// cell (concurrent first readers wait). Writing needs exclusive access to the
// row holding the handle, not to the shared object.
#pragma once

#include <absl/container/btree_map.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/util/once_cell.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::weighted_automata {

using weight::Weight;
using Label = int32_t;
using StateId = uint32_t;

// One edge: the target state and the weight it carries.
struct WeightedTarget {
  StateId target = 0;
  Weight weight;
};

// Targets compare by id, weights by Weight equality (not identity).
bool operator==(const WeightedTarget& a, const WeightedTarget& b);

// The map form of a row, ordered by signed label.
using DwaRowMap = absl::btree_map<Label, WeightedTarget>;

bool rows_equal(const DwaRowMap& a, const DwaRowMap& b);

// The deduplicated sequences that packed rows point into. Entry k of a row
// is (labels[label_id][k], targets[target_id][k],
// weights[weight_ids[weight_id][k]]).
struct PackedDwaRowPool {
  std::vector<std::vector<Label>> labels;       // each strictly increasing
  std::vector<std::vector<StateId>> targets;
  std::vector<std::vector<uint32_t>> weight_ids;  // indices into `weights`
  std::shared_ptr<const std::vector<Weight>> weights;
};

class PackedDwaTransitionRow {
 public:
  PackedDwaTransitionRow(std::shared_ptr<const PackedDwaRowPool> pool, uint32_t label_id,
                         uint32_t target_id, uint32_t weight_id)
      : pool(std::move(pool)), label_id(label_id), target_id(target_id), weight_id(weight_id) {}

  std::shared_ptr<const PackedDwaRowPool> pool;
  uint32_t label_id;
  uint32_t target_id;
  uint32_t weight_id;

  // The row's map, built on first use from the pool and kept; every holder of
  // this row object sees the same map afterwards.
  const DwaRowMap& materialized() const;
  bool is_materialized_for_testing() const { return materialized_.is_set(); }

  // Length of the label sequence; never builds the map.
  size_t len() const;

  // The three sequences, bounds-checked (a bad index unwinds).
  const std::vector<Label>& label_seq() const;
  const std::vector<StateId>& target_seq() const;
  const std::vector<uint32_t>& weight_id_seq() const;
  const Weight& pool_weight(uint32_t id) const;

 private:
  util::OnceCell<DwaRowMap> materialized_;
};

// One entry yielded by the row iterator; `weight` points into the row or pool
// and stays valid while the row is alive and unchanged.
struct DwaEntryRef {
  Label label;
  StateId target;
  const Weight* weight;
};

class DwaTransitionEntries;

class DwaTransitionMap {
 public:
  enum class Kind : uint8_t { Owned, Shared, Packed };

  DwaTransitionMap() : repr_(DwaRowMap{}) {}
  static DwaTransitionMap owned(DwaRowMap map) { return DwaTransitionMap(std::move(map)); }
  static DwaTransitionMap shared(std::shared_ptr<DwaRowMap> map) {
    return DwaTransitionMap(std::move(map));
  }
  static DwaTransitionMap packed(std::shared_ptr<const PackedDwaTransitionRow> row) {
    return DwaTransitionMap(std::move(row));
  }

  // Copying: Owned copies the map (weights stay shared); Shared and Packed
  // copy the handle, so the copy shares the row object.
  DwaTransitionMap(const DwaTransitionMap&) = default;
  DwaTransitionMap& operator=(const DwaTransitionMap&) = default;
  DwaTransitionMap(DwaTransitionMap&&) noexcept = default;
  DwaTransitionMap& operator=(DwaTransitionMap&&) noexcept = default;

  Kind kind() const { return static_cast<Kind>(repr_.index()); }

  // Read view: the map itself, the shared map, or the packed row's
  // materialised map (built on first use).
  const DwaRowMap& deref() const;
  // Write view: converts the row to Owned first (copy on write).
  DwaRowMap& deref_mut();

  // Number of transitions; a packed row answers without building its map.
  size_t len() const;
  bool empty() const { return len() == 0; }

  // Ascending-label iteration; a packed row is read in place.
  DwaTransitionEntries entries() const;

  // Looks up one label through the read view.
  const WeightedTarget* find(Label label) const;

  // Identity of the shared or packed row object; 0 for an owned row.
  uintptr_t shared_identity() const;

  const std::shared_ptr<DwaRowMap>* shared_handle() const {
    return std::get_if<std::shared_ptr<DwaRowMap>>(&repr_);
  }
  const std::shared_ptr<const PackedDwaTransitionRow>* packed_handle() const {
    return std::get_if<std::shared_ptr<const PackedDwaTransitionRow>>(&repr_);
  }

  // Same entries (labels, targets, Weight equality) whatever the kinds; two
  // handles to one packed row object are equal without comparing entries.
  friend bool operator==(const DwaTransitionMap& a, const DwaTransitionMap& b);

  // The kind's name and the entries: "Owned({1: (2, Weight(...))})".
  std::string debug() const;

 private:
  explicit DwaTransitionMap(DwaRowMap map) : repr_(std::move(map)) {}
  explicit DwaTransitionMap(std::shared_ptr<DwaRowMap> map) : repr_(std::move(map)) {}
  explicit DwaTransitionMap(std::shared_ptr<const PackedDwaTransitionRow> row)
      : repr_(std::move(row)) {}

  // The shared map is held non-const so that a sole holder can take it over
  // without copying; it is never written while shared.
  std::variant<DwaRowMap, std::shared_ptr<DwaRowMap>,
               std::shared_ptr<const PackedDwaTransitionRow>>
      repr_;
};

// Iterator over a row's entries in ascending label order. Owned and shared
// rows walk their map; packed rows walk the pool's sequences in step.
class DwaTransitionEntries {
 public:
  std::optional<DwaEntryRef> next();

 private:
  friend class DwaTransitionMap;
  explicit DwaTransitionEntries(const DwaRowMap* map) : map_(map), it_(map->begin()) {}
  explicit DwaTransitionEntries(const PackedDwaTransitionRow* row) : packed_(row) {}

  const DwaRowMap* map_ = nullptr;
  DwaRowMap::const_iterator it_;
  const PackedDwaTransitionRow* packed_ = nullptr;
  size_t position_ = 0;
};

struct DWAState {
  DwaTransitionMap transitions;
  std::optional<Weight> final_weight;

  // Rows as DwaTransitionMap equality, then final weights: both absent, or
  // both present and equal.
  friend bool operator==(const DWAState& a, const DWAState& b);

  // "DWAState { transitions: ..., final_weight: Some(...) }".
  std::string debug() const;
};

std::string debug_optional_weight(const std::optional<Weight>& w);

// Optional weights compare absent/absent or by Weight equality.
bool optional_weights_equal(const std::optional<Weight>& a, const std::optional<Weight>& b);

}  // namespace zorvane::weighted_automata
