// Lookup rows of the parser automaton for the static mask path.
//
//   FastDwaTransitions      per DWA state a FastDwaTransitionRow (`Direct`),
//                           or one row per distinct shared DWA row with a
//                           row index per state (`Shared`);
//   FastDwaTransitionRow    `Inline` (at most 8 entries scanned in order,
//                           the first 4 without allocation), `Hash` (9 or
//                           more entries) or `Packed` (the DWA's own packed
//                           pool row, binary-searched in place);
//   IndexedDag*             the same rows for the indexed-DAG strategy, with
//                           each weight turned into dense internal-token
//                           masks per tokenizer-state id.
// Weights in the rows are handles to the DWA's interned weights and dense
// masks are shared word arrays: copying a table copies no token set.
// Immutable after construction; lookups report absence, never an error.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/runtime/dynamic_mask/fx_maps.hpp"
#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/dwa_row.hpp"

namespace zorvane::runtime {

// Rows hold at most this many entries inline before they become hash maps.
inline constexpr size_t kFastRowInlineLimit = 8;

struct FxI32Hash {
  size_t operator()(int32_t v) const { return FxIntHash{}(static_cast<uint32_t>(v)); }
};
struct FxU32Hash {
  size_t operator()(uint32_t v) const { return FxIntHash{}(v); }
};

using FastDwaTarget = std::pair<uint32_t, weight::Weight>;
using FastDwaEntry = std::pair<int32_t, FastDwaTarget>;

class FastDwaTransitionRow {
 public:
  struct Inline {
    absl::InlinedVector<FastDwaEntry, 4> entries;  // ascending label
  };
  struct Hash {
    std::unordered_map<int32_t, FastDwaTarget, FxI32Hash> map;
  };
  struct Packed {
    weighted_automata::DwaTransitionMap map;  // a packed pool row, shared
  };
  std::variant<Inline, Hash, Packed> repr;

  // Entries in the order given (ascending label): `Inline` up to 8 entries,
  // `Hash` from 9 on.
  static FastDwaTransitionRow from_entries(std::vector<FastDwaEntry> entries);
  // The row of one DWA state: `Packed` sharing a packed pool row, else
  // `from_entries` over the map's entries (weights shared).
  static FastDwaTransitionRow from_transition_map(const weighted_automata::DwaTransitionMap& map);

  // (target, weight) of `label`, or nothing.
  std::optional<std::pair<uint32_t, const weight::Weight*>> get(int32_t label) const;
  bool is_inline() const { return repr.index() == 0; }
  bool is_hash() const { return repr.index() == 1; }
  bool is_packed() const { return repr.index() == 2; }
  std::string debug() const;
};

struct FastDwaTransitions {
  struct Shared {
    std::vector<FastDwaTransitionRow> rows;
    std::vector<uint32_t> state_rows;  // per DWA state an index into `rows`
  };
  struct Direct {
    std::vector<FastDwaTransitionRow> rows;  // per DWA state
  };
  std::variant<Shared, Direct> repr{Direct{}};

  // The row of `state`; nullptr past the table. A `Shared` index naming no
  // row is a broken invariant and aborts.
  const FastDwaTransitionRow* row(uint32_t state) const;
  // Number of DWA states the table covers.
  size_t state_count() const;
  bool empty() const { return state_count() == 0; }
  std::string debug() const;
};

// The dense internal-token mask of one indexed-DAG transition at one TSID.
struct IndexedDagDenseMask {
  struct Full {};
  // Bit i of word w is internal token 64·w + i; `words` starts at word 0 and
  // only words [start, end) may be non-zero.
  struct Dense {
    size_t start = 0;
    size_t end = 0;
    std::shared_ptr<const std::vector<uint64_t>> words;
  };
  struct Empty {};
  std::variant<Full, Dense, Empty> value{Empty{}};

  bool is_full() const { return value.index() == 0; }
  bool is_empty() const { return value.index() == 2 || (dense() != nullptr && dense()->start >= dense()->end); }
  const Dense* dense() const { return std::get_if<Dense>(&value); }
  // "Full", "Empty" or "Dense { start: 1, end: 2, words: [0, 64] }".
  std::string debug() const;
};

inline const IndexedDagDenseMask INDEXED_DAG_FULL_MASK{IndexedDagDenseMask::Full{}};
inline const IndexedDagDenseMask INDEXED_DAG_EMPTY_MASK{IndexedDagDenseMask::Empty{}};

using IndexedDagMaskEntry = std::pair<uint32_t, IndexedDagDenseMask>;

// A weight as dense masks per TSID; a TSID without an entry admits nothing.
struct IndexedDagDenseTransitionMasks {
  struct Full {};
  struct Inline {
    absl::InlinedVector<IndexedDagMaskEntry, 2> entries;  // ascending TSID
  };
  struct Hash {
    std::unordered_map<uint32_t, IndexedDagDenseMask, FxU32Hash> map;
  };
  std::variant<Full, Inline, Hash> repr{Inline{}};

  static IndexedDagDenseTransitionMasks full() { return {Full{}}; }
  // `Inline` up to 8 entries, `Hash` from 9 on.
  static IndexedDagDenseTransitionMasks from_entries(std::vector<IndexedDagMaskEntry> entries);
  // The mask at `tsid`: INDEXED_DAG_FULL_MASK for `Full`,
  // INDEXED_DAG_EMPTY_MASK when the TSID has no entry.
  const IndexedDagDenseMask& get(uint32_t tsid) const;
  bool is_full() const { return repr.index() == 0; }
  bool is_inline() const { return repr.index() == 1; }
  bool is_hash() const { return repr.index() == 2; }
  // Entries in ascending TSID order whatever the variant.
  std::string debug() const;
};

struct IndexedDagDenseTransition {
  IndexedDagDenseTransitionMasks masks;
  uint32_t target = 0;
};

using IndexedDagTransitionEntry = std::pair<int32_t, IndexedDagDenseTransition>;

struct IndexedDagDenseTransitionRow {
  struct Inline {
    absl::InlinedVector<IndexedDagTransitionEntry, 4> entries;  // ascending label
  };
  struct Hash {
    std::unordered_map<int32_t, IndexedDagDenseTransition, FxI32Hash> map;
  };
  std::variant<Inline, Hash> repr{Inline{}};

  static IndexedDagDenseTransitionRow from_entries(std::vector<IndexedDagTransitionEntry> entries);
  const IndexedDagDenseTransition* get(int32_t label) const;
  bool is_inline() const { return repr.index() == 0; }
  bool is_hash() const { return repr.index() == 1; }
  // Entries in ascending label order whatever the variant.
  std::string debug() const;
};

}  // namespace zorvane::runtime

namespace zorvane::runtime {

// Dense masks already made while building indexed-DAG rows, by the identity
// of the shared token set, so that equal sets share one word array.
using IndexedDagMaskMemo = std::unordered_map<const void*, IndexedDagDenseMask>;

}  // namespace zorvane::runtime
