// Product state store: how product states are identified by their tuples of
// component states, how a tuple is mapped back to its state id, and the build
// trace a product construction hands to its caller.
//
// A state tuple lists (coordinate, component state) pairs in strictly
// ascending coordinate order; an absent coordinate is dead in that state. The
// empty tuple is a valid key (the state where every coordinate died).
//
// Lookup forms: an exact tuple map; a fingerprint map (one 64-bit fingerprint
// per state, exact tuples compared on a hit, a collision map for the rest);
// and a dense pair table for two-coordinate products (index a * width + b,
// anything else in a fallback map). All three give the same answers.
//
// Ownership: plain values owned by the trace; components are shared handles.
// Threads: not synchronised; built by one thread, then read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "zorvane/lexer/compiler/product_component.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {

// "No state" in tuple tables, class rows and lookup results.
inline constexpr uint32_t kNoProductState = 0xFFFFFFFFu;

using ProductPair = std::pair<uint32_t, uint32_t>;  // (coordinate, component state)
using ProductStateTuple = absl::InlinedVector<ProductPair, 12>;

// The fixed 64-bit fingerprint of a tuple (no final mixing step).
uint64_t product_tuple_fingerprint(const ProductStateTuple& tuple);

// The tuple of every product state, indexed by state id.
class ProductStateTuples {
 public:
  using TupleList = std::vector<ProductStateTuple>;
  // Pair (a, b) stands for [(0, a), (1, b)].
  using PairList = std::vector<std::pair<uint32_t, uint32_t>>;

  ProductStateTuples() = default;
  explicit ProductStateTuples(TupleList list) : repr_(std::move(list)) {}
  explicit ProductStateTuples(PairList list) : repr_(std::move(list)) {}

  size_t size() const;
  // A copy of the state's tuple; a state past the store unwinds.
  ProductStateTuple tuple(size_t state) const;
  // The pair form switches to the tuple list on its first non-pair tuple.
  void push(const ProductStateTuple& tuple);
  bool is_pair_list() const { return std::holds_alternative<PairList>(repr_); }

 private:
  std::variant<TupleList, PairList> repr_;
};

class ProductStateLookup {
 public:
  struct TupleMap {
    absl::flat_hash_map<ProductStateTuple, uint32_t> map;
  };
  struct Fingerprint {
    std::vector<ProductStateTuple> canonical;  // every state's tuple, by id
    absl::flat_hash_map<uint64_t, uint32_t> fingerprints;
    absl::flat_hash_map<ProductStateTuple, uint32_t> collisions;
  };
  struct DensePair {
    std::vector<uint32_t> index;  // kNoProductState = absent
    absl::flat_hash_map<ProductStateTuple, uint32_t> fallback;
    size_t width = 0;
  };
  using Repr = std::variant<TupleMap, Fingerprint, DensePair>;

  ProductStateLookup() = default;
  explicit ProductStateLookup(Repr repr) : repr_(std::move(repr)) {}
  static ProductStateLookup tuple_map() { return ProductStateLookup(TupleMap{}); }
  static ProductStateLookup fingerprint() { return ProductStateLookup(Fingerprint{}); }
  static ProductStateLookup dense_pair(size_t width, size_t cells) {
    return ProductStateLookup(DensePair{std::vector<uint32_t>(cells, kNoProductState), {}, width});
  }

  std::optional<uint32_t> get(const ProductStateTuple& tuple) const;
  // Fingerprint form: the caller's precomputed fingerprint of `tuple`.
  std::optional<uint32_t> get_with_fingerprint(const ProductStateTuple& tuple,
                                               uint64_t fingerprint) const;
  // Records a new (tuple, state) pair; the tuple must not be present.
  void insert(const ProductStateTuple& tuple, uint32_t state);
  void insert_with_fingerprint(const ProductStateTuple& tuple, uint32_t state,
                               uint64_t fingerprint);

  const Repr& repr() const { return repr_; }
  bool is_fingerprint() const { return std::holds_alternative<Fingerprint>(repr_); }

 private:
  Repr repr_{TupleMap{}};
};

struct ProductBuildTrace {
  ProductStateTuples tuples;
  std::vector<ProductComponent> components;  // one per coordinate
  std::vector<std::vector<size_t>> coordinate_groups;
  ProductStateLookup lookup;
  bool direct_single_visible_group = false;
};

// Coordinate i serves group i.
std::vector<std::vector<size_t>> identity_product_coordinate_groups(size_t n);

// Adds `tuple` as a new state of `dfa` (metadata from the trace's components
// under the identity layout) unless the lookup already has it. Returns (state,
// is_new).
std::pair<uint32_t, bool> add_product_tuple_state(DFA& dfa, ProductBuildTrace& trace,
                                                  ProductStateTuple tuple,
                                                  const GroupRelationTable& exclusions,
                                                  const GroupRelationTable& intersections);

}  // namespace zorvane::lexer
