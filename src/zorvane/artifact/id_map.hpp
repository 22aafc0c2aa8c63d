// Many-to-one id maps: the numberings in which compile-time weights are
// stated.
//
// A weight relates TSIDs (classes of raw tokenizer states) to internal token
// ids (classes of vocabulary tokens). `ManyToOneIdMap` records one such
// numbering: the class of each original id, the members of each class and one
// representative per class. `InternalIdMap` pairs the tokenizer-state map with
// the vocabulary-token map and may hold the vocabulary side in a deferred
// singleton form. `GlobalScannerStateQuotient` is a map over all raw lexer
// states that was verified, when made, to be a total partition.
//
// Invariants established by the constructors here: member lists are
// disjoint and ascending; every original whose entry c is below the class
// count is listed in class c; there is one representative slot per class; a
// representative chosen here is a member of its class (representatives
// passed in by a caller are taken as given). Entries of `original_to_internal`
// that are neither kUnmapped nor below the class count are tolerated: such an
// original belongs to no class and every operation leaves it alone.
//
// Cost: every operation is linear in the arrays it touches (the reorder adds
// a stable sort of the classes). Nothing reports an error value; a broken
// index precondition unwinds as an internal invariant violation.
//
// Ownership and threads: plain values with owned arrays, copied by value; only
// the deferred singleton list is shared (immutable, reference counted). No
// locking: a map is changed by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::artifact {

// Marks an original id without a class, and a class without a representative.
inline constexpr uint32_t kUnmapped = 0xFFFFFFFFu;

struct ManyToOneIdMap {
  // Indexed by original id: its class, or kUnmapped.
  std::vector<uint32_t> original_to_internal;
  // One member list per class; the class count is this vector's length.
  std::vector<std::vector<uint32_t>> internal_to_originals;
  // One chosen member per class; kUnmapped for a class without members.
  std::vector<uint32_t> representative_original_ids;

  uint32_t num_internal() const { return static_cast<uint32_t>(internal_to_originals.size()); }

  // Classes and representatives rebuilt from `original_to_internal`: each
  // class lists its members ascending and is represented by its smallest
  // member. Entries kUnmapped or >= num_internal are kept but listed nowhere.
  static ManyToOneIdMap from_original_to_internal_allowing_unmapped(
      std::vector<uint32_t> original_to_internal, uint32_t num_internal);

  // As above, but the caller's representatives are taken unchecked.
  static ManyToOneIdMap from_original_to_internal_with_representatives(
      std::vector<uint32_t> original_to_internal, uint32_t num_internal,
      std::vector<uint32_t> representatives);

  // Class k holds exactly representatives[k]; nothing is verified.
  static ManyToOneIdMap from_singleton_original_to_internal_with_representatives(
      std::vector<uint32_t> original_to_internal, std::vector<uint32_t> representatives);

  // original -> middle (first) then middle -> final (second). The result has
  // second's class count; its classes and representatives are rebuilt.
  static ManyToOneIdMap compose(const ManyToOneIdMap& first, const ManyToOneIdMap& second);

  // Puts every kUnmapped original into one new trailing class (unchanged
  // when there is none). Out-of-range entries stay as they are.
  static ManyToOneIdMap fill_unmapped_with_new_class(ManyToOneIdMap map);

  // Moves `original` out of its class into a new trailing singleton class.
  // No effect when it is unmapped, out of range or already alone. Does not
  // keep the old class's member order.
  void isolate_original(uint32_t original);

  std::vector<std::vector<uint32_t>> internal_to_originals_vecs() const {
    return internal_to_originals;
  }

  // Renumbers the classes in the stable order of key(representative). `key`
  // maps a u32 representative to any totally ordered value.
  template <class KeyFn>
  void reorder_internal_by_representative_key(KeyFn&& key);

  // Applies a class order: class order[j] becomes class j. `order` must be a
  // permutation of 0..representative_original_ids.size()-1.
  void apply_class_order(const std::vector<uint32_t>& order);

  // "ManyToOneIdMap { original_to_internal: [...], ... }".
  std::string debug() const;

  bool operator==(const ManyToOneIdMap&) const = default;
};

template <class KeyFn>
void ManyToOneIdMap::reorder_internal_by_representative_key(KeyFn&& key) {
  const size_t n = representative_original_ids.size();
  using Key = std::decay_t<decltype(key(uint32_t{}))>;
  std::vector<Key> keys;
  keys.reserve(n);
  for (uint32_t r : representative_original_ids) keys.push_back(key(r));
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  apply_class_order(order);
}

// Key that puts the class represented by raw state 0 first and the others
// in ascending order of their representatives.
inline std::pair<bool, uint32_t> start_state_first_key(uint32_t representative) {
  return {representative != 0, representative};
}

// Key that orders classes by the TSID a base map gives their representative
// (kUnmapped past the end of the base map).
inline uint32_t base_map_key(const ManyToOneIdMap& base_tokenizer_states,
                             uint32_t representative) {
  const auto& o2i = base_tokenizer_states.original_to_internal;
  return representative < o2i.size() ? o2i[representative] : kUnmapped;
}

struct InternalIdMap {
  ManyToOneIdMap tokenizer_states;  // raw tokenizer-state id -> TSID
  ManyToOneIdMap vocab_tokens;      // vocabulary token id -> internal token id
  // When present, internal token id i is the singleton class of list[i] and
  // `vocab_tokens` stays empty until materialised. Copies share the list.
  std::shared_ptr<const std::vector<uint32_t>> deferred_vocab_singleton_original_ids;

  // The deferred list's length when present, else vocab_tokens' class count.
  size_t num_internal_tokens() const;
  // num_internal_tokens() - 1 in 32 bits, or 0 when there are none.
  uint32_t max_internal_token_id() const;
  // Replaces the deferred list by the equivalent explicit vocab_tokens map.
  void materialize_deferred_vocab_singletons();

  std::string debug() const;

  bool operator==(const InternalIdMap& other) const;
};

class GlobalScannerStateQuotient {
 public:
  // Verifies that `map` partitions exactly the raw lexer states 0..n-1 and
  // that every representative belongs to its class; a failed check unwinds
  // as an internal invariant violation naming it.
  static GlobalScannerStateQuotient from_total_raw_state_map(ManyToOneIdMap map, size_t n);

  const ManyToOneIdMap& map() const { return map_; }
  ManyToOneIdMap into_map() && { return std::move(map_); }

 private:
  explicit GlobalScannerStateQuotient(ManyToOneIdMap map) : map_(std::move(map)) {}
  ManyToOneIdMap map_;
};

}  // namespace zorvane::artifact
