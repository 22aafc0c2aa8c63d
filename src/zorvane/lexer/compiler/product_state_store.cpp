// Product state store and lookup (see product_state_store.hpp).
#include "zorvane/lexer/compiler/product_state_store.hpp"

#include <bit>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/compiler/product_metadata.hpp"

namespace zorvane::lexer {
namespace {

bool has_pair_shape(const ProductStateTuple& t) {
  return t.size() == 2 && t[0].first == 0 && t[1].first == 1;
}

// The dense table index of a pair-shaped tuple, when it is computable and
// inside the table.
std::optional<size_t> dense_index(const ProductStateLookup::DensePair& d,
                                  const ProductStateTuple& t) {
  if (!has_pair_shape(t)) return std::nullopt;
  uint64_t idx = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(t[0].second), static_cast<uint64_t>(d.width),
                             &idx) ||
      __builtin_add_overflow(idx, static_cast<uint64_t>(t[1].second), &idx)) {
    return std::nullopt;
  }
  if (idx >= d.index.size()) return std::nullopt;
  return static_cast<size_t>(idx);
}

}  // namespace

uint64_t product_tuple_fingerprint(const ProductStateTuple& tuple) {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  for (const auto& [c, s] : tuple) {
    uint64_t v = (static_cast<uint64_t>(c) << 32) | s;
    h = (std::rotl(h, 27) + v * 0x9e3779b185ebca87ull) * 0xc2b2ae3d27d4eb4full;
  }
  return h;
}

size_t ProductStateTuples::size() const {
  return std::visit([](const auto& l) { return l.size(); }, repr_);
}

ProductStateTuple ProductStateTuples::tuple(size_t state) const {
  ZORVANE_ASSERT(state < size(), "index out of bounds: the len is {} but the index is {}", size(),
                 state);
  if (const auto* pairs = std::get_if<PairList>(&repr_)) {
    const auto& [a, b] = (*pairs)[state];
    return ProductStateTuple{{0, a}, {1, b}};
  }
  return std::get<TupleList>(repr_)[state];
}

void ProductStateTuples::push(const ProductStateTuple& tuple) {
  if (auto* pairs = std::get_if<PairList>(&repr_)) {
    if (has_pair_shape(tuple)) {
      pairs->emplace_back(tuple[0].second, tuple[1].second);
      return;
    }
    TupleList list;
    list.reserve(pairs->size() + 1);
    for (const auto& [a, b] : *pairs) list.push_back(ProductStateTuple{{0, a}, {1, b}});
    repr_ = std::move(list);
  }
  std::get<TupleList>(repr_).push_back(tuple);
}

std::optional<uint32_t> ProductStateLookup::get_with_fingerprint(const ProductStateTuple& tuple,
                                                                 uint64_t fp) const {
  const auto& f = std::get<Fingerprint>(repr_);
  if (auto it = f.fingerprints.find(fp); it != f.fingerprints.end()) {
    ZORVANE_ASSERT(it->second < f.canonical.size(), "fingerprint lookup retains canonical tuples");
    if (f.canonical[it->second] == tuple) return it->second;
  }
  if (!f.collisions.empty()) {
    if (auto it = f.collisions.find(tuple); it != f.collisions.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<uint32_t> ProductStateLookup::get(const ProductStateTuple& tuple) const {
  if (const auto* m = std::get_if<TupleMap>(&repr_)) {
    if (auto it = m->map.find(tuple); it != m->map.end()) return it->second;
    return std::nullopt;
  }
  if (std::holds_alternative<Fingerprint>(repr_)) {
    return get_with_fingerprint(tuple, product_tuple_fingerprint(tuple));
  }
  const auto& d = std::get<DensePair>(repr_);
  if (auto idx = dense_index(d, tuple); idx && d.index[*idx] != kNoProductState) {
    return d.index[*idx];
  }
  if (!d.fallback.empty()) {
    if (auto it = d.fallback.find(tuple); it != d.fallback.end()) return it->second;
  }
  return std::nullopt;
}

void ProductStateLookup::insert_with_fingerprint(const ProductStateTuple& tuple, uint32_t state,
                                                 uint64_t fp) {
  auto& f = std::get<Fingerprint>(repr_);
  if (!f.fingerprints.try_emplace(fp, state).second) f.collisions.emplace(tuple, state);
  f.canonical.push_back(tuple);
}

void ProductStateLookup::insert(const ProductStateTuple& tuple, uint32_t state) {
  if (auto* m = std::get_if<TupleMap>(&repr_)) {
    m->map.emplace(tuple, state);
    return;
  }
  if (std::holds_alternative<Fingerprint>(repr_)) {
    insert_with_fingerprint(tuple, state, product_tuple_fingerprint(tuple));
    return;
  }
  auto& d = std::get<DensePair>(repr_);
  if (auto idx = dense_index(d, tuple)) {
    d.index[*idx] = state;
  } else {
    d.fallback.emplace(tuple, state);
  }
}

std::vector<std::vector<size_t>> identity_product_coordinate_groups(size_t n) {
  std::vector<std::vector<size_t>> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = {i};
  return out;
}

std::pair<uint32_t, bool> add_product_tuple_state(DFA& dfa, ProductBuildTrace& trace,
                                                  ProductStateTuple tuple,
                                                  const GroupRelationTable& exclusions,
                                                  const GroupRelationTable& intersections) {
  if (auto found = trace.lookup.get(tuple)) return {*found, false};
  ZORVANE_ASSERT(dfa.num_states() < UINT32_MAX, "lexer DFA state ID overflow");
  uint32_t id = dfa.add_state();
  const size_t k = trace.components.size();
  auto groups = identity_product_coordinate_groups(k);
  if (trace.direct_single_visible_group) {
    BitSet fin = product_state_single_visible_finalizer_with_layout(trace.components, groups, k,
                                                                    tuple, exclusions,
                                                                    intersections);
    dfa.overwrite_state_metadata(id, std::move(fin), BitSet(1));
  } else {
    auto [fin, fut] = product_state_metadata_with_layout(trace.components, groups, k, tuple);
    dfa.overwrite_state_metadata(id, std::move(fin), std::move(fut));
  }
  trace.lookup.insert(tuple, id);
  trace.tuples.push(tuple);
  return {id, true};
}

}  // namespace zorvane::lexer
