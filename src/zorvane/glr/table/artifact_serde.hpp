// The compact saved form of a GLR table: the "GTC3" container.
//
//   "GTC3" ("GTC2" reads the same), u64 A, u64 G, u64 V, u64 M, then the
//   action section (A bytes), goto section (G), advance section (V) and meta
//   section (M); nothing after.
//   action   plain: the record list of action rows; "GSA1": rows packed by
//            hand (shift, reduce, split, accept, skip only) in chunks;
//            "GTA1": record-encoded rows in chunks. Both chunked forms:
//            u32 rows R, u32 chunks C, C × (u32 rows, u64 payload length),
//            then the payloads.
//   goto     the record list of goto rows.
//   advance  a CompactAdvance record: u32 bit length, one u32 row id per
//            state, the distinct rows as lists of set bit indices.
//   meta     plain: the CompactTableMeta record; "GTM2" (1024 rules or more):
//            u32 rule count, u64 L, u64 N, the rule list record (L bytes,
//            kept undecoded on reading), then the metadata record without
//            the rules but with the first rule (N bytes).
//
// Readers take untrusted bytes: every count, length and id is checked, and
// failures are Error::serialization with a fixed text. A table read back has
// empty `unconditional_advance` and `guarded_shift_index` (rebuilt by
// runtime preparation) and, when its rules were deferred, only its first
// rule in `rules`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::glr::artifact_serde {

// The record encoding of the full rule list (u64 count, then the rules),
// kept undecoded: a shared copy (owned) or a range of the artifact's backing
// buffer (backed); either way `start` + `len` lies inside `buffer`.
struct DeferredRuleBytes {
  std::shared_ptr<const std::vector<uint8_t>> buffer;
  size_t start = 0;
  size_t len = 0;
  bool backed = false;
  std::span<const uint8_t> as_slice() const {
    return std::span<const uint8_t>(*buffer).subspan(start, len);
  }
};

struct DecodedCompactTable {
  GLRTable table;
  std::optional<DeferredRuleBytes> deferred_rules;
};

// Writes the table with its own rules.
std::vector<uint8_t> to_compact_bytes(const GLRTable& table);
// Writes the table with a rule list held outside it: exactly `num_rules`
// rules whose first equals the table's first (broken invariant otherwise).
std::vector<uint8_t> to_compact_bytes_with_rules(const GLRTable& table,
                                                 std::span<const grammar::Rule> rules);
std::vector<uint8_t> to_compact_bytes_impl(const GLRTable& table,
                                           std::span<const grammar::Rule> rules);

// A container that is not part of a shared buffer; deferred rules are copied.
[[nodiscard]] Result<DecodedCompactTable> from_compact_bytes_deferred(std::span<const uint8_t> bytes);
// A container lying in `backing` at `offset` (`bytes` must be that range of
// the same memory); deferred rules stay a range of the buffer.
[[nodiscard]] Result<DecodedCompactTable> from_compact_bytes_deferred_backed(
    std::span<const uint8_t> bytes, std::shared_ptr<const std::vector<uint8_t>> backing,
    size_t offset);
[[nodiscard]] Result<DecodedCompactTable> from_compact_bytes_deferred_impl(
    std::span<const uint8_t> bytes, const std::shared_ptr<const std::vector<uint8_t>>* backing,
    size_t offset);

// Per-thread switch: while on, a record that embeds a table writes the byte
// 0 in its place (the table travels in its own compact section). Returns
// the previous value.
bool set_external_serde(bool on);
bool external_serde_enabled();

}  // namespace zorvane::glr::artifact_serde
