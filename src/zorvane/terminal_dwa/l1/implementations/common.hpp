// The shared finishing step of the L1 builders and its two helpers, column
// compaction and the vocabulary id maps.
//
// A builder hands over a table (the row contract): token groups (column g =
// group g, each a list of original token ids that behave alike), a signature
// table (signature id -> sorted terminal ids), a state map (raw lexer state
// -> row index, kUnmapped for no row) and rows of signature ids, dense per
// group (`finish`), dense per class with the class vector of the groups
// (`finish_compacted`) or sparse (terminal, token class) pairs
// (`finish_sparse_terminal_rows`). The step merges identical columns into
// token classes (internal token ids), gives raw state 0 a TSID of its own,
// builds the tokenizer-state and vocabulary maps and the two-state terminal
// DWA: state 0 the start, one transition per completed terminal into state
// 1, whose final weight is the full weight.
//
// Absent result: no row left after the domain restriction, or no
// transition. Broken row contracts and the domain messages below unwind as
// internal invariant violations:
//   "an exact L1 initial-state domain requires a state map"
//   "exact L1 initial-state domain must cover the raw tokenizer coordinate"
//   "L1 state class lies outside row domain"
//
// Pure functions of their arguments (and the environment); weights go
// through the process-wide interners, which are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/terminal_dwa/l1/l1_build_input.hpp"
#include "zorvane/terminal_dwa/l1/local_id_map_terminal_dwa.hpp"

namespace zorvane::terminal_dwa::l1::common {

using Clock = std::chrono::steady_clock;
using TokenGroups = std::vector<std::vector<uint32_t>>;
using SignatureTable = std::vector<std::vector<uint32_t>>;
using Rows = std::vector<std::vector<uint32_t>>;
// (original token id, group index) pairs for the direct vocabulary map.
using TokenGroupPairs = std::vector<std::pair<uint32_t, uint32_t>>;
// Per row: (terminal id, token class) pairs, the pairs of one terminal adjacent.
using SparseRows = std::vector<std::vector<std::pair<uint32_t, uint32_t>>>;

struct Finished {
  LocalIdMapTerminalDwa result;
  double compact_ms = 0;
  double build_ms = 0;
  size_t num_tsids = 0;
  size_t num_token_classes = 0;
};

// Column compaction: for each column its class (numbered by first column),
// for each class its smallest column.
struct CompactedColumns {
  std::vector<uint32_t> classes;
  std::vector<uint32_t> representatives;
};
// `rows` each hold at least `n` cells below `v` (only the first n are read).
CompactedColumns compact_columns(const Rows& rows, size_t n, size_t v);

// The vocabulary map with the full original-to-internal array.
artifact::ManyToOneIdMap direct_vocab_id_map(uint32_t max_token_id, const TokenGroups& groups,
                                             std::span<const uint32_t> classes, uint32_t k,
                                             const TokenGroupPairs* pairs);
// Members and representatives only; `original_to_internal` stays empty.
artifact::ManyToOneIdMap grouped_vocab_id_map(const TokenGroups& groups, std::span<const uint32_t> classes,
                                              uint32_t k, const TokenGroupPairs* pairs);
// ZORVANE_L1_DIRECT_VOCAB_MAP, read on every call; unset: on for "p1" and
// "p2" without an identity order.
bool direct_vocab_map_enabled(const L1BuildInput& input);

std::optional<Finished> finish(const L1BuildInput& input, const TokenGroups& groups, const SignatureTable& signatures,
                               std::vector<uint32_t> state_map, Rows rows, Clock::time_point start, double scan_ms);
std::optional<Finished> finish_compacted(const L1BuildInput& input, const TokenGroups& groups,
                                         const SignatureTable& signatures, std::vector<uint32_t> state_map,
                                         Rows class_rows, std::vector<uint32_t> class_of_group,
                                         Clock::time_point start, double scan_ms, double compact_ms,
                                         const TokenGroupPairs* pairs);
std::optional<Finished> finish_sparse_terminal_rows(const L1BuildInput& input, const TokenGroups& groups,
                                                    std::vector<uint32_t> state_map, SparseRows rows,
                                                    std::vector<uint32_t> class_of_group,
                                                    const TokenGroupPairs* pairs, double scan_ms, double compact_ms,
                                                    Clock::time_point start);

// Drops the rows of raw states outside the exact initial-state domain (when
// `skip_unmapped_states`) and renumbers the remaining rows by raw-state order.
template <class Row>
void restrict_state_domain(const artifact::ManyToOneIdMap* domain, bool skip_unmapped_states,
                           std::vector<uint32_t>& state_map, std::vector<Row>& rows);

// The value as a quoted debug string: "..." with \" and \\ escaped.
std::string debug_quoted(std::string_view s);

}  // namespace zorvane::terminal_dwa::l1::common
