// Test support: a constraint whose static mask tables are built from a
// random many-to-one map of original tokens to internal tokens, with knobs
// that leave tables out or change their form so that every expansion route
// is reached, and the brute-force expansion the kernels must equal.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"

namespace zorvane::testing {

inline constexpr uint32_t kNoInternal = 0xFFFFFFFFu;

// Which tables the fixture builds and in which form.
struct TableShape {
  bool op_costs = true;            // per-token and per-word-group costs
  bool word_groups = true;         // word-group sparse masks and prefix counts
  bool partial_word_groups = false;  // only the first half of the word groups
  bool prefix_rows = true;         // word-prefix rows
  bool run_rows = true;            // pair .. giga run rows
  bool small_groups = true;        // byte and nibble groups
  bool group_dense_rows = true;    // dense rows for heavy byte and nibble groups
  bool heavy_tokens = true;        // dense rows for heavy tokens
  bool all_tokens = true;          // the all-tokens mask
  bool backed_flat = false;        // per-token entries read from "artifact" bytes
  int row_storage = 0;             // 0 flat, 1 rows, 2 backed
};

struct StaticTablesCase {
  runtime::Constraint constraint;
  std::vector<uint32_t> map;  // original token -> internal token
  size_t n = 0;               // internal tokens
  size_t mask_words = 0;      // body words
};

// Builds the tables of `c` for the map (original ids index `map`).
void build_static_tables(runtime::Constraint& c, const std::vector<uint32_t>& map, size_t n, const TableShape& shape);

// A random map: `vocab` original tokens onto `n` internal tokens (every
// internal token gets at least one original token when vocab >= n), about
// one in ten original tokens unmapped.
std::vector<uint32_t> random_token_map(std::mt19937_64& rng, size_t vocab, size_t n);

StaticTablesCase make_static_tables_case(const std::vector<uint32_t>& map, size_t n, const TableShape& shape);

// The vocabulary bits of the internal tokens set in `dense`, OR-ed into
// `buf`.
void brute_force_expand(const std::vector<uint32_t>& map, const std::vector<uint64_t>& dense,
                        std::vector<uint32_t>& buf);

}  // namespace zorvane::testing
