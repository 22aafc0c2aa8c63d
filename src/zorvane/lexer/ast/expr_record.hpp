// Saved forms of Expr: the binary record (record encoding) and the JSON form
// (read only).
//
// Record: a u32 variant index, then the variant's fields in declaration order:
//   0 U8Seq     u64 n, n bytes                         12 + n
//   1 U8Class   the 32-byte U8Set record                36
//   2 Dfa       the lexer DFA record                    4 + that record
//   3 Intersect expr record, intersect record           4 + both
//   4 Seq       u64 count, the children's records      12 + children
//   5 Choice    u64 count, the children's records      12 + children
//   6 Exclude   expr record, exclude record             4 + both
//   7 Repeat    expr record, u64 min, tag (0/1) [u64 max]
//   8 Shared    the inner expression's record           4 + inner
//   9 Epsilon   nothing                                 4
// Sharing is not recorded: every occurrence of a Dfa or Shared handle is
// written in full and read back into a handle of its own. Decoding never
// repairs or normalises.
//
// JSON (externally tagged): "Epsilon" or {"Epsilon": null}; {"U8Seq": [bytes]};
// {"U8Class": U8Set}; {"Dfa": DfaWire}; {"Intersect": {"expr": E,
// "intersect": E}} or [E, E]; {"Seq": [E...]}; {"Choice": [E...]};
// {"Exclude": {"expr": E, "exclude": E}} or [E, E]; {"Repeat": {"expr": E,
// "min": u64, "max": u64|null (may be left out)}} or [E, min, max];
// {"Shared": E}.
//
// Limits: the binary reader refuses expressions nested deeper than
// kMaxExprRecordDepth with a Serialization error (hostile records must not
// exhaust the stack); JSON nesting is bounded by the JSON reader (127 open
// arrays and objects).
//
// Errors: writing fails only when a Dfa node's DFA cannot be written (passed
// up unchanged; the buffer is left as it was). Reading fails with the
// decoder's texts, e.g. "invalid value: integer `10`, expected variant index
// 0 <= i < 10". Threads: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/util/json_reader.hpp"
#include "zorvane/util/record.hpp"

namespace zorvane::lexer {

inline constexpr size_t kMaxExprRecordDepth = 2048;

// The exact encoded length.
[[nodiscard]] Result<size_t> expr_record_size(const Expr& e);
// Appends the record.
[[nodiscard]] Result<void> write_expr_record(util::RecordWriter& w, const Expr& e);
// The record in a new buffer of exactly its size.
[[nodiscard]] Result<std::vector<uint8_t>> serialize_expr(const Expr& e);

// Reads one record at the reader's position; throws util::DecodeError.
Expr read_expr_record(util::RecordReader& r);
// Reads one record from the start of `bytes` (bytes after it are allowed).
[[nodiscard]] Result<Expr> deserialize_expr(std::span<const uint8_t> bytes);

// Reads the JSON form of an already parsed value; throws util::JsonFail.
Expr expr_from_json_value(const util::JsonValue& v);
// Parses `text` and reads one Expr from it.
[[nodiscard]] std::expected<Expr, util::JsonError> expr_from_json(std::string_view text);

}  // namespace zorvane::lexer
