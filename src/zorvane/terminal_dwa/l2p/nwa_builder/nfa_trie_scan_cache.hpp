// NfaTrieScanCache: cheap scans of prefix-tree byte segments through a lexer
// with epsilon edges. A scan follows a configuration (a sorted, duplicate-free
// list of lexer states, interned to a dense u32 id) byte by byte and reports
// the end states and, per terminal, its longest match in the segment with the
// states it matched in.
//
// Memos (grow only, valid for the cache's lifetime): configuration interning,
// the successor of every configuration on every byte (a 256-entry row made at
// the first step), the configuration of each raw start state's epsilon
// closure, and the matched terminals of each configuration. The per-terminal
// longest-match records belong to the current scan: a scan starts by advancing
// a stamp, which makes older records stale without clearing them.
//
// Thread-safety: none; owned by one builder on one thread. The tokenizer is
// only read and must outlive the cache.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::terminal_dwa::l2p::nwa_builder {

using ScanStateList = absl::InlinedVector<uint32_t, 1>;

class NfaTrieScanCache {
 public:
  // Successor-row entries: not yet computed, and computed without successor.
  static constexpr uint32_t kUnknown = 0xFFFFFFFFu;
  static constexpr uint32_t kDead = 0xFFFFFFFEu;

  // `terminal_filter`, when present, observes terminal t only when t is below
  // its length and its entry is non-zero. Reads
  // ZORVANE_L2P_NWA_NFA_SCAN_STRICT_REFERENCE (presence).
  NfaTrieScanCache(const lexer::Tokenizer& tokenizer, std::optional<std::vector<uint8_t>> terminal_filter);

  uint32_t intern_config(std::vector<uint32_t> states);
  uint32_t config_for_raw_start(uint32_t state);
  std::optional<uint32_t> step_config(uint32_t config, uint8_t byte);
  void ensure_observations(uint32_t config);
  // One complete scan of `bytes` from raw lexer state `start`; `out` is
  // cleared and filled with the longest matches in first-recorded order.
  // Returns the end states (empty when the scan died before the end).
  ScanStateList execute_into(std::span<const uint8_t> bytes, uint32_t start,
                             std::vector<lexer::TokenizerMatch>& out);
  // Starts a scan driven from outside: returns the new stamp.
  uint32_t begin_scan();
  void record_native_match(uint32_t terminal, uint32_t state, size_t width, uint32_t stamp);

  // Read access for the cursors and tests.
  std::span<const uint32_t> config_states(uint32_t config) const;
  const std::vector<std::pair<uint32_t, uint32_t>>& observations(uint32_t config) const;
  size_t num_configs() const { return configs_.size(); }
  uint32_t stamp() const { return stamp_; }
  // Tests only: jump the stamp to exercise its wrap.
  void set_stamp_for_testing(uint32_t stamp) { stamp_ = stamp; }
  uint32_t match_stamp_for_testing(uint32_t terminal) const { return match_stamps_.at(terminal); }
  bool strict_reference() const { return strict_reference_; }

 private:
  bool observed(uint32_t terminal) const;
  void record(uint32_t terminal, uint32_t state, size_t width, uint32_t stamp);

  std::vector<std::vector<uint32_t>> configs_;
  absl::flat_hash_map<std::vector<uint32_t>, uint32_t> config_ids_;
  std::vector<std::unique_ptr<std::array<uint32_t, 256>>> step_rows_;
  std::vector<std::optional<std::vector<std::pair<uint32_t, uint32_t>>>> observations_;
  std::vector<uint32_t> raw_start_configs_;
  std::vector<uint32_t> match_stamps_;
  std::vector<size_t> match_widths_;
  std::vector<ScanStateList> match_states_;
  std::vector<uint32_t> touched_terminals_;
  std::optional<std::vector<uint8_t>> terminal_filter_;
  const lexer::Tokenizer* tokenizer_;
  uint32_t stamp_ = 0;
  bool strict_reference_ = false;
};

}  // namespace zorvane::terminal_dwa::l2p::nwa_builder
