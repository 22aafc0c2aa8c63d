#include "zorvane/lexer/runtime_residual/bool_relation.hpp"

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/ds/records.hpp"

namespace zorvane::lexer {

namespace {
// The targets of sparse row i, or none when the offsets do not bound a slice.
std::optional<std::span<const uint16_t>> sparse_row(const SparseBoolRelation& s, uint64_t i) {
  if (i + 1 >= s.row_offsets.size()) return std::nullopt;
  uint32_t lo = s.row_offsets[i], hi = s.row_offsets[i + 1];
  if (lo > hi || hi > s.targets.size()) return std::nullopt;
  return std::span<const uint16_t>(s.targets.data() + lo, hi - lo);
}
}  // namespace

BoolRelation BoolRelation::identity(uint64_t n) {
  std::vector<BitSet> rows;
  rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    BitSet row(n);
    row.set(i);
    rows.push_back(std::move(row));
  }
  return BoolRelation(std::move(rows));
}

std::optional<BitSet> BoolRelation::row_bitset(uint64_t i) const {
  if (sparse_) {
    auto row = sparse_row(*sparse_, i);
    if (!row) return std::nullopt;
    BitSet out(sparse_->state_count);
    for (uint16_t t : *row) {
      if (t < sparse_->state_count) out.set(t);
    }
    return out;
  }
  if (i >= rows_.size()) return std::nullopt;
  return rows_[i];
}

BitSet BoolRelation::apply(const BitSet& set) const {
  const uint64_t n = state_count();
  BitSet out(n);
  if (sparse_) {
    for (uint64_t i : set.iter_ones()) {
      if (i + 1 >= sparse_->row_offsets.size()) continue;
      auto row = sparse_row(*sparse_, i);
      ZORVANE_ASSERT(row.has_value(), "relation row offsets must bound a slice of targets");
      for (uint16_t t : *row) {
        if (t < n) out.set(t);
      }
    }
    return out;
  }
  auto words = out.words_mut();
  for (uint64_t i : set.iter_ones()) {
    ZORVANE_ASSERT(i < rows_.size(), "relation member {} beyond {} rows", i, rows_.size());
    auto src = rows_[i].words();
    for (size_t w = 0; w < words.size() && w < src.size(); ++w) words[w] |= src[w];
  }
  return out;
}

std::optional<BoolRelation> BoolRelation::transpose() const {
  const uint64_t n = state_count();
  std::vector<BitSet> rows(n, BitSet(n));
  for (uint64_t i = 0; i < n; ++i) {
    if (sparse_) {
      auto row = sparse_row(*sparse_, i);
      if (!row) return std::nullopt;
      for (uint16_t t : *row) {
        ZORVANE_ASSERT(t < n, "relation target {} beyond {} states", t, n);
        rows[t].set(i);
      }
    } else {
      for (uint64_t t : rows_[i].iter_ones()) {
        ZORVANE_ASSERT(t < n, "relation target {} beyond {} states", t, n);
        rows[t].set(i);
      }
    }
  }
  return BoolRelation(std::move(rows));
}

bool BoolRelation::valid_for(uint64_t n) const {
  if (sparse_) {
    const auto& s = *sparse_;
    if (s.state_count != n || s.row_offsets.size() != n + 1 || s.row_offsets[0] != 0 ||
        s.row_offsets.back() != s.targets.size()) {
      return false;
    }
    for (size_t i = 1; i < s.row_offsets.size(); ++i) {
      if (s.row_offsets[i] < s.row_offsets[i - 1]) return false;
    }
    for (uint16_t t : s.targets) {
      if (t >= n) return false;
    }
    return true;
  }
  if (rows_.size() != n) return false;
  for (const BitSet& row : rows_) {
    for (uint64_t t : row.iter_ones()) {
      if (t >= n) return false;
    }
  }
  return true;
}

BoolRelation BoolRelation::then(const BoolRelation& other) const {
  const uint64_t n = state_count();
  std::vector<BitSet> rows;
  rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    auto row = row_bitset(i);
    ZORVANE_ASSERT(row.has_value(), "valid relation row");
    rows.push_back(other.apply(*row));
  }
  return BoolRelation(std::move(rows));
}

BoolRelation BoolRelation::union_(const BoolRelation& other) const {
  const uint64_t n = state_count();
  std::vector<BitSet> rows;
  rows.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    auto row = row_bitset(i);
    auto more = other.row_bitset(i);
    ZORVANE_ASSERT(row.has_value() && more.has_value(), "valid relation row");
    auto words = row->words_mut();
    auto src = more->words();
    for (size_t w = 0; w < words.size() && w < src.size(); ++w) words[w] |= src[w];
    rows.push_back(std::move(*row));
  }
  return BoolRelation(std::move(rows));
}

bool operator==(const BoolRelation& a, const BoolRelation& b) {
  if (a.state_count() != b.state_count()) return false;
  for (uint64_t i = 0; i < a.state_count(); ++i) {
    if (a.row_bitset(i) != b.row_bitset(i)) return false;
  }
  return true;
}

std::optional<SparseBoolRelationWire> SparseBoolRelationWire::from_relation(
    const BoolRelation& relation) {
  const uint64_t n = relation.state_count();
  if (n > 65536) return std::nullopt;
  SparseBoolRelationWire wire;
  wire.state_count = static_cast<uint32_t>(n);
  wire.row_offsets.reserve(n + 1);
  wire.row_offsets.push_back(0);
  for (uint64_t i = 0; i < n; ++i) {
    if (relation.sparse_) {
      auto row = sparse_row(*relation.sparse_, i);
      if (!row) return std::nullopt;
      wire.targets.insert(wire.targets.end(), row->begin(), row->end());
    } else {
      for (uint64_t t : relation.rows_[i].iter_ones()) {
        wire.targets.push_back(static_cast<uint16_t>(t));
      }
    }
    if (wire.targets.size() > UINT32_MAX) return std::nullopt;
    wire.row_offsets.push_back(static_cast<uint32_t>(wire.targets.size()));
  }
  return wire;
}

std::optional<BoolRelation> SparseBoolRelationWire::into_relation(SparseBoolRelationWire wire,
                                                                  uint64_t n) {
  if (wire.state_count != n || wire.row_offsets.size() != n + 1 || wire.row_offsets[0] != 0 ||
      wire.row_offsets.back() != wire.targets.size()) {
    return std::nullopt;
  }
  for (size_t i = 1; i < wire.row_offsets.size(); ++i) {
    if (wire.row_offsets[i] < wire.row_offsets[i - 1]) return std::nullopt;
  }
  for (uint16_t t : wire.targets) {
    if (t >= wire.state_count) return std::nullopt;
  }
  auto sparse = std::make_shared<SparseBoolRelation>();
  sparse->state_count = n;
  sparse->row_offsets = std::move(wire.row_offsets);
  sparse->targets = std::move(wire.targets);
  BoolRelation out;
  out.sparse_ = std::move(sparse);
  return out;
}

void SparseBoolRelationWire::write(util::RecordWriter& w) const {
  w.u32(state_count);
  w.len(row_offsets.size());
  for (uint32_t o : row_offsets) w.u32(o);
  w.len(targets.size());
  for (uint16_t t : targets) w.u16(t);
}

SparseBoolRelationWire SparseBoolRelationWire::read(util::RecordReader& r) {
  SparseBoolRelationWire wire;
  wire.state_count = r.u32();
  uint64_t offsets = r.len();
  wire.row_offsets.reserve(util::RecordReader::reserve_hint(offsets, 4));
  for (uint64_t i = 0; i < offsets; ++i) wire.row_offsets.push_back(r.u32());
  uint64_t targets = r.len();
  wire.targets.reserve(util::RecordReader::reserve_hint(targets, 2));
  for (uint64_t i = 0; i < targets; ++i) wire.targets.push_back(r.u16());
  return wire;
}

void write_dense_relation(util::RecordWriter& w, const BoolRelation& relation) {
  const uint64_t n = relation.state_count();
  w.len(n);
  for (uint64_t i = 0; i < n; ++i) write_record(w, *relation.row_bitset(i));
}

BoolRelation read_dense_relation(util::RecordReader& r) {
  uint64_t n = r.len();
  std::vector<BitSet> rows;
  rows.reserve(util::RecordReader::reserve_hint(n, 16));
  for (uint64_t i = 0; i < n; ++i) rows.push_back(read_bit_set(r));
  return BoolRelation(std::move(rows));
}

}  // namespace zorvane::lexer
