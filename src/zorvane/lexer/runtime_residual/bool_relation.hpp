// BoolRelation: a Boolean relation on the states of one automaton (a set of
// pairs (i, j), i, j < n), the currency of the bounded-code oracle.
//
// Two forms, exactly one in use:
//   dense   one BitSet of n bits per row; every computation produces it;
//   sparse  sorted target lists in shared immutable arrays (row offsets of
//           u32, targets of u16); what a relation read from stored bytes is.
// A stored relation therefore covers at most 65536 states.
//
// Stored record `SparseBoolRelationWire`: state_count u32, row_offsets
// (u64 count, u32 each), targets (u64 count, u16 each). The dense stored form
// (read only) is the rows as a sequence of BitSet records.
//
// Relations are values; operations return new relations. Members or targets
// at or above the state count met by `apply`/`transpose` are broken
// invariants; `valid_for` is the check that excludes them, and every
// relation read from bytes passes it before use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::lexer {

struct SparseBoolRelation {
  uint64_t state_count = 0;
  std::vector<uint32_t> row_offsets;
  std::vector<uint16_t> targets;
};

class BoolRelation {
 public:
  BoolRelation() = default;
  explicit BoolRelation(std::vector<BitSet> rows) : rows_(std::move(rows)) {}

  static BoolRelation identity(uint64_t n);

  uint64_t state_count() const { return sparse_ ? sparse_->state_count : rows_.size(); }
  bool is_sparse() const { return sparse_ != nullptr; }
  const std::vector<BitSet>& rows() const { return rows_; }
  const std::shared_ptr<const SparseBoolRelation>& sparse() const { return sparse_; }

  std::optional<BitSet> row_bitset(uint64_t i) const;
  // The union of the rows of the members of `set`, n bits.
  BitSet apply(const BitSet& set) const;
  std::optional<BoolRelation> transpose() const;
  bool valid_for(uint64_t n) const;
  // Composition, self first.
  BoolRelation then(const BoolRelation& other) const;
  BoolRelation union_(const BoolRelation& other) const;

  // Equal as sets of pairs, whatever the forms.
  friend bool operator==(const BoolRelation& a, const BoolRelation& b);

 private:
  friend struct SparseBoolRelationWire;
  std::vector<BitSet> rows_;
  std::shared_ptr<const SparseBoolRelation> sparse_;
};

struct SparseBoolRelationWire {
  uint32_t state_count = 0;
  std::vector<uint32_t> row_offsets;
  std::vector<uint16_t> targets;

  // None past 65536 states or 2^32-1 targets.
  static std::optional<SparseBoolRelationWire> from_relation(const BoolRelation& relation);
  // The sparse relation, after checking every invariant against `n`.
  static std::optional<BoolRelation> into_relation(SparseBoolRelationWire wire, uint64_t n);

  void write(util::RecordWriter& w) const;
  // Throws util::DecodeError on truncated input.
  static SparseBoolRelationWire read(util::RecordReader& r);
};

// The dense stored form: a sequence of BitSet records.
void write_dense_relation(util::RecordWriter& w, const BoolRelation& relation);
BoolRelation read_dense_relation(util::RecordReader& r);

}  // namespace zorvane::lexer
