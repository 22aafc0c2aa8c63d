// The stored bounded-code oracle, "BCO2": the four magic bytes followed by
// one `SparseBoundedCodeOracleWire` record (record encoding):
//   pattern DFA record, body DFA record, body_productive (u64 count, one byte
//   each), prefix and suffix (u64 length, bytes), min u64, max u64,
//   suffix_accepting (BitSet record), completion_relations (u64 count, each
//   optional SparseBoolRelationWire), exact_powers and prefix_sums (u64
//   count, SparseBoolRelationWire each).
// No version or length field; bytes after the record are ignored. A byte
// string shorter than 4 bytes or without the magic is read as the dense
// oracle record (same fields, relations as dense BoolRelation records),
// which is read but never written.
//
// Reading never trusts the bytes: every count and index that a later query
// uses is checked (see `decode_bounded_code_oracle`), and the oracle must fit
// the construction's own size limits. Bad bytes give no oracle.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/lexer/runtime_residual/bounded_code_oracle.hpp"

namespace zorvane::lexer {

inline constexpr uint8_t kBoundedCodeOracleMagic[4] = {'B', 'C', 'O', '2'};

struct SparseBoundedCodeOracleWire {
  std::shared_ptr<const DFA> pattern;
  std::shared_ptr<const DFA> body;
  std::vector<bool> body_productive;
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> suffix;
  uint64_t min = 0;
  uint64_t max = 0;
  BitSet suffix_accepting;
  std::vector<std::optional<SparseBoolRelationWire>> completion_relations;
  std::vector<SparseBoolRelationWire> exact_powers;
  std::vector<SparseBoolRelationWire> prefix_sums;

  // None when a relation does not fit the sparse form.
  static std::optional<SparseBoundedCodeOracleWire> from_oracle(
      const BoundedCodeIntersectionOracle& oracle);
  // None when a relation is malformed for the pattern's state count.
  static std::optional<BoundedCodeIntersectionOracle> into_oracle(SparseBoundedCodeOracleWire wire);
};

// "BCO2" and the sparse record. Errors as for
// VirtualResidualRuntime::serialized_bounded_code_oracle.
Result<std::vector<uint8_t>> serialize_bounded_code_oracle(
    const BoundedCodeIntersectionOracle& oracle);
// The oracle of stored bytes (sparse or dense form) after all checks; none
// for anything malformed.
std::optional<BoundedCodeIntersectionOracle> decode_bounded_code_oracle(
    std::span<const uint8_t> bytes);

}  // namespace zorvane::lexer
