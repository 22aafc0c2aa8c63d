// The lazy-union transition table of the dense kernel (private to the
// full_walk_dense module; template-free but only included by its .cpp files).
//
// A lexer state of the dense walk is one small integer: the dense id of a
// configuration of the request's configuration table, that is, of a lazily
// interned union of physical lexer states (one physical state when the union
// has one member). Ids are handed out in the order the walk meets the
// configurations; each id owns a row of 256 entries filled on first use, so
// the walk's byte step is one array read once a row is warm. Every answer
// comes from the configuration table (`FullWalkConfigTransitions`), so the
// dense walk and the configuration walk see the same lexer.
//
// Row entries: the target's dense id, with kDenseFinal set when the target
// matches a terminal; kDenseDead for no transition; kDenseUnknown not yet
// computed. Dense ids stay below kDenseIdLimit; when the table is full the
// invalid-state flag is set and the walk declines.
//
// Ownership and threads: borrows the configuration table. One walk at a time:
// either a table of one walk, or the one kept between masks in the
// vocabulary's lazy-union cache (`LazyUnionWalkState`), used only under that
// cache's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/dynamic_kernel/config_depth_stepper.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_config_transitions.hpp"

namespace zorvane::runtime::full_walk_dense {

using dynamic_kernel::FullWalkCell;
using dynamic_kernel::FullWalkConfigTransitions;
using lexer::U8Set;

inline constexpr uint32_t kDenseUnknown = 0xFFFFFFFFu;
inline constexpr uint32_t kDenseDead = 0xFFFFFFFEu;
inline constexpr uint32_t kDenseFinal = 0x80000000u;
inline constexpr uint32_t kDenseIdMask = 0x7FFFFFFFu;
// The most states one walk may name (rows of 1 KiB each: 64 MiB at most).
inline constexpr uint32_t kDenseIdLimit = 1u << 16;

class FullWalkLazyUnion {
 public:
  explicit FullWalkLazyUnion(FullWalkConfigTransitions& base) : base_(&base) {}

  // The dense id of a configuration coordinate; kDenseDead (with the
  // invalid-state flag set) when the table is full.
  uint32_t intern(uint32_t coordinate) {
    auto [it, fresh] = ids_.try_emplace(coordinate, static_cast<uint32_t>(coordinates_.size()));
    if (fresh) {
      if (coordinates_.size() >= kDenseIdLimit) {
        ids_.erase(it);
        invalid_ = true;
        return kDenseDead;
      }
      coordinates_.push_back(coordinate);
      rows_.resize(rows_.size() + 256, kDenseUnknown);
      identity_.emplace_back();
    }
    return it->second;
  }
  uint32_t coordinate(uint32_t dense) const { return coordinates_[dense]; }

  // The row entry of (dense, byte), computed on first use.
  uint32_t step(uint32_t dense, uint8_t byte) {
    const uint32_t e = rows_[static_cast<size_t>(dense) * 256 + byte];
    return e != kDenseUnknown ? e : step_slow(dense, byte);
  }

  // Bytes on which the state leads back to itself without matching a
  // terminal: a branch standing here stays exactly here on any string of
  // them.
  const U8Set& identity_bytes(uint32_t dense) {
    if (!identity_[dense]) {
      U8Set set;
      for (uint32_t b = 0; b < 256; ++b) {
        if (step(dense, static_cast<uint8_t>(b)) == dense) set.insert(static_cast<uint8_t>(b));
      }
      identity_[dense] = set;
    }
    return *identity_[dense];
  }

  FullWalkConfigTransitions& base() { return *base_; }
  // Set when a state could not be named; the walk's outcome is then unusable.
  bool invalid() const { return invalid_; }
  size_t state_count() const { return coordinates_.size(); }

 private:
  uint32_t step_slow(uint32_t dense, uint8_t byte) {
    const FullWalkCell cell = base_->cell(coordinates_[dense], byte);
    uint32_t e = kDenseDead;
    if (cell.target != dynamic_kernel::kNoCellTarget) {
      const uint32_t t = intern(cell.target);
      if (t != kDenseDead) e = t | (cell.finalizer ? kDenseFinal : 0u);
    }
    rows_[static_cast<size_t>(dense) * 256 + byte] = e;
    return e;
  }

  FullWalkConfigTransitions* base_;
  absl::flat_hash_map<uint32_t, uint32_t> ids_;
  std::vector<uint32_t> coordinates_;
  std::vector<uint32_t> rows_;
  std::vector<std::optional<U8Set>> identity_;
  bool invalid_ = false;
};

struct DenseEdgeSummary;  // dense_walk.hpp
struct DenseWalkScratch;  // dense_walk.hpp
struct DenseMasterMemo;   // dense_master.hpp

// The dense walk's tables kept between masks in the vocabulary's lazy-union
// cache: the configuration table (with its scan cache) and the dense rows
// over it. They belong to one constraint: the constraint is named by address
// and its tokenizer is held, so the address cannot come back for another
// lexer while this state lives. Bounded: `fits` fails once the tables hold
// kKeptStateLimit configurations, and the owner starts afresh.
struct LazyUnionWalkState {
  static constexpr size_t kKeptStateLimit = 8192;

  LazyUnionWalkState(const Constraint& c, std::unique_ptr<dynamic_kernel::ConfigWalkTable> t)
      : constraint(&c), tokenizer(c.tokenizer), config(std::move(t)), dense(*config->table) {}

  bool serves(const Constraint& c, const lexer::Tokenizer* walk) const {
    return constraint == &c && tokenizer == c.tokenizer && config->tokenizer == walk;
  }
  bool fits() const {
    return dense.state_count() < kKeptStateLimit && config->scan.config_count() < kKeptStateLimit &&
           !config->table->has_error() && !dense.invalid();
  }

  const Constraint* constraint;
  std::shared_ptr<const lexer::Tokenizer> tokenizer;
  std::unique_ptr<dynamic_kernel::ConfigWalkTable> config;
  FullWalkLazyUnion dense;
  // The walk edges' summary of the trie it was last used with (dense_walk.hpp).
  std::shared_ptr<const DenseEdgeSummary> edge_summary;
  // The walk's scratch, kept for its allocations.
  std::shared_ptr<DenseWalkScratch> scratch;
  // Master proofs over this configuration table's states.
  std::shared_ptr<DenseMasterMemo> master_memo;
};

}  // namespace zorvane::runtime::full_walk_dense
