// Non-owning views of weights and token sets in whichever form a constraint
// keeps them: interned `Weight`s, weights of a packed runtime DWA, weights
// of a packed weight pool, and weights indexed by the packed final-mask
// cache. Readers (mask fill, possible matches, dense conversions, runtime
// preparation) never unpack a weight; they go through these views.
//
// Both views are small plain values that borrow the data they name; they
// must not outlive it. Decoding errors inside packed data end a walk early
// (the ranges read before the error are kept); nothing here fails loudly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/runtime/dynamic_mask/fx_maps.hpp"
#include "zorvane/weight/packed_runtime_weight_pool.hpp"
#include "zorvane/weight/range_set.hpp"
#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/runtime_dwa.hpp"

namespace zorvane::runtime {

// ---- The packed non-automaton weights of a record and their mask cache ----

// One entry of an indexed weight: the TSID run [first, last] holds pool
// token set `token_set`.
struct PackedWeightIndexEntry {
  uint32_t first = 0;
  uint32_t last = 0;
  uint32_t token_set = 0;
  friend bool operator==(const PackedWeightIndexEntry&, const PackedWeightIndexEntry&) = default;
};

// A weight of the pool given as its decoded entries, sorted by TSID.
struct PackedWeightIndex {
  std::shared_ptr<const weight::PackedRuntimeWeightPool> pool;
  std::vector<PackedWeightIndexEntry> entries;
};

// The vocabulary mask of a cached token set: W dense words, or the non-zero
// words as (word index, bits) pairs in ascending order.
struct ProjectedMask {
  struct Dense {
    std::vector<uint32_t> words;
  };
  struct Sparse {
    std::vector<std::pair<uint16_t, uint32_t>> entries;
  };
  std::variant<Dense, Sparse> value;
};

// How a cached token set produces its mask: expanded per internal token at
// decode time, or projected ahead (its dense internal words and its mask).
struct CachedFinalMask {
  struct DirectSparse {};
  struct Projected {
    std::vector<uint64_t> internal;
    ProjectedMask output;
  };
  std::variant<DirectSparse, Projected> value;
};

struct PackedFinalMaskCache {
  std::unordered_map<uint32_t, PackedWeightIndex, FxIntHash> indices;  // by weight id
  std::unordered_map<uint32_t, CachedFinalMask, FxIntHash> sets;       // by token-set id
  size_t bytes = 0;
  size_t scanned_entries = 0;
  size_t scanned_ranges = 0;
  size_t prefix_entries = 0;
};

// The record's final, top-accept, direct-regular completion and
// possible-match weights kept as ids into one packed weight pool.
struct PackedNonDwaWeights {
  std::shared_ptr<const PackedFinalMaskCache> final_masks = std::make_shared<const PackedFinalMaskCache>();
  std::shared_ptr<const weight::PackedRuntimeWeightPool> pool;
  std::map<int32_t, uint32_t> parser_top_accept;
  std::map<int32_t, std::vector<uint32_t>> parser_top_accept_parts;
  std::map<uint32_t, uint32_t> direct_regular_l1_complete_by_terminal;
  std::map<uint32_t, uint32_t> possible_matches;
};

// ---- Token-set view ----

// The identity of a token set for small caches: the address of a shared
// set, or the form and number of a packed one.
struct RuntimeTokenSetKey {
  enum class Kind : uint8_t { Shared, PackedDwa, Pooled };
  Kind kind = Kind::Shared;
  uint64_t id = 0;
  friend bool operator==(const RuntimeTokenSetKey&, const RuntimeTokenSetKey&) = default;
};
struct RuntimeTokenSetKeyHash {
  size_t operator()(const RuntimeTokenSetKey& k) const {
    return FxIntHash{}(k.id * 4 + static_cast<uint64_t>(k.kind));
  }
};

// One token set of internal token ids as inclusive ranges, visited in stored
// order. Forms: the packed DWA encodings (u32 pairs, u16 pairs in a list or
// in bytes, 16-bit short-run codes in a list or in bytes, varint runs); a
// shared range set (`SharedSet`, from a Weight or the packed DWA's shared
// sets); a token-set body of a packed weight pool (`Pooled`).
class RuntimeTokenSetRef {
 public:
  struct SharedSet {
    const weight::TokenSet* set = nullptr;
  };
  using PackedDwa = weighted_automata::PackedRuntimeDwaTokenSetRef;
  using Pooled = weight::PackedRuntimePoolTokenSetRef;
  std::variant<SharedSet, PackedDwa, Pooled> form;

  static RuntimeTokenSetRef shared(const weight::TokenSet& set) { return {SharedSet{&set}}; }
  // A packed DWA answer; a materialised (shared) set becomes `SharedSet`.
  static RuntimeTokenSetRef packed_dwa(const PackedDwa& ref);
  static RuntimeTokenSetRef pooled(const Pooled& ref) { return {ref}; }

  bool is_empty() const;
  // f(start, end) per stored range, in stored order.
  template <class F>
  void for_each_range(F&& f) const;
  weight::RangeSet to_range_set() const;
  RuntimeTokenSetKey key() const;
};

// ---- Weight view ----

class RuntimeWeightRef {
 public:
  struct Interned {
    const weight::Weight* weight = nullptr;
  };
  using PackedDwa = weighted_automata::PackedRuntimeWeightRef;
  using Pool = weight::PackedRuntimePoolWeightRef;
  struct Indexed {
    const PackedWeightIndex* index = nullptr;
  };
  std::variant<Interned, PackedDwa, Pool, Indexed> form;

  static RuntimeWeightRef interned(const weight::Weight& w) { return {Interned{&w}}; }
  static RuntimeWeightRef packed_dwa(const PackedDwa& w) { return {w}; }
  static RuntimeWeightRef pool(const Pool& w) { return {w}; }
  static RuntimeWeightRef indexed(const PackedWeightIndex& index) { return {Indexed{&index}}; }

  std::optional<RuntimeTokenSetRef> token_set_for_tsid(uint32_t tsid) const;
  bool is_full() const;
  // f(first TSID, last TSID, RuntimeTokenSetRef) per stored run; nothing for
  // a full interned weight (callers test is_full first).
  template <class F>
  void for_each_entry(F&& f) const;
  // An interned Weight with the same content.
  weight::Weight to_weight() const;
};

// Token set `index` of a pool, or nothing when the number is not below the
// pool's token-set count or its bytes lie outside the pool.
std::optional<weight::PackedRuntimePoolTokenSetRef> pool_token_set(const weight::PackedRuntimeWeightPool& pool,
                                                                   uint32_t index);

// ---- inline bodies ----

template <class F>
void RuntimeTokenSetRef::for_each_range(F&& f) const {
  switch (form.index()) {
    case 0: {
      const weight::TokenSet* set = std::get<SharedSet>(form).set;
      if (set == nullptr) return;
      for (const weight::TokenRange& r : set->ranges()) f(r.first, r.last);
      return;
    }
    case 1: {
      const PackedDwa& p = std::get<PackedDwa>(form);
      // A short-run byte form visits nothing unless every stated code is
      // present.
      if (const auto* c = std::get_if<PackedDwa::CompactBytes>(&p.payload)) {
        if (c->codes.empty()) return;
      }
      (void)p.for_each_range([&](uint32_t lo, uint32_t hi) { f(lo, hi); });
      return;
    }
    default:
      std::get<Pooled>(form).for_each_range([&](uint32_t lo, uint32_t hi) { f(lo, hi); });
      return;
  }
}

template <class F>
void RuntimeWeightRef::for_each_entry(F&& f) const {
  switch (form.index()) {
    case 0: {
      const weight::Weight* w = std::get<Interned>(form).weight;
      if (w == nullptr || w->is_full()) return;
      for (const weight::Run& r : w->runs()) f(r.first, r.last, RuntimeTokenSetRef::shared(*r.tokens));
      return;
    }
    case 1: {
      weighted_automata::PackedRuntimeWeightEntries entries = std::get<PackedDwa>(form).entries();
      while (std::optional<weighted_automata::PackedRuntimeWeightEntry> e = entries.next()) {
        f(e->tsids.lo, e->tsids.hi, RuntimeTokenSetRef::packed_dwa(e->tokens));
      }
      return;
    }
    case 2: {
      for (const weight::PackedRuntimePoolWeightEntry& e : std::get<Pool>(form).entries()) {
        f(e.tsids.first, e.tsids.second, RuntimeTokenSetRef::pooled(e.tokens));
      }
      return;
    }
    default: {
      const PackedWeightIndex* index = std::get<Indexed>(form).index;
      if (index == nullptr || !index->pool) return;
      for (const PackedWeightIndexEntry& e : index->entries) {
        std::optional<weight::PackedRuntimePoolTokenSetRef> set = pool_token_set(*index->pool, e.token_set);
        if (set) f(e.first, e.last, RuntimeTokenSetRef::pooled(*set));
      }
      return;
    }
  }
}

}  // namespace zorvane::runtime
