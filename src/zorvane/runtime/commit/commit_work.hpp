// The commit engine's per-commit work buffers, held by CommitBuffers behind
// an owned pointer (internal to runtime/commit). Nothing here carries meaning
// from one commit to the next; every buffer is emptied at the start of the
// path that uses it and keeps its capacity. Maps that a loop walks are
// ordered (std::map) so that no result depends on hash order; hash maps are
// only looked up.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"
#include "zorvane/runtime/commit/tokenizer_scan.hpp"
#include "zorvane/runtime/dynamic_mask/fx_maps.hpp"

namespace zorvane::runtime::commit {

struct GssTerminalKey {
  const void* gss = nullptr;
  uint32_t terminal = 0;
  bool operator==(const GssTerminalKey&) const = default;
};
struct GssTerminalKeyHash {
  size_t operator()(const GssTerminalKey& k) const {
    return FxIntHash()(reinterpret_cast<uintptr_t>(k.gss) * 31u + k.terminal);
  }
};

using PendingMap = std::map<uint32_t, ParserGss>;

struct CommitWork {
  // Queue of the full-width loop: map o holds stacks waiting to lex from
  // byte offset o.
  std::vector<PendingMap> pending_by_position;
  // Stacks alive after the last byte, by tokenizer state.
  PendingMap pending_states;
  // (GSS identity, terminal) -> (that GSS, its advance). The GSS is held so
  // the identity cannot be reused while the entry lives. Entries whose GSS
  // nothing but the memo holds any more are swept out during a long commit
  // (full_width.cpp): kept for the whole call, they held every intermediate
  // parse of the bytes alive, and a deep stack copies its run at every push.
  std::unordered_map<GssTerminalKey, std::pair<ParserGss, ParserGss>, GssTerminalKeyHash>
      terminal_match_memo;
  // The memo size at which the next sweep runs, and the sweep's count of the
  // memo's own references per root node. The first sweep comes early: every
  // retained parse of a deep stack is a large block, and keeping even a few
  // of them made one call slower than the same bytes in pieces.
  size_t terminal_match_memo_sweep_at = kFirstMemoSweep;
  std::unordered_map<const void*, size_t> memo_root_refs;
  static constexpr size_t kFirstMemoSweep = 2;
  // Terminal -> advanced stacks, for the queue entry being processed.
  std::unordered_map<uint32_t, ParserGss, FxIntHash> advance_by_terminal;
  // (match width, terminal) pairs already taken for one queue entry.
  std::set<std::pair<uint64_t, uint32_t>> unique_matches;
  // Scans made before the loop, by start tokenizer state.
  std::unordered_map<uint32_t, lexer::TokenizerExecResult, FxIntHash> tokenizer_results;
  std::vector<uint32_t> state_ids_a;
  std::vector<uint32_t> state_ids_b;
  // The reusable scans' scratches (capacity 512 in ordinary buffers).
  ReusableTokenizerExecScratch exec_scratch_a;
  ReusableTokenizerExecScratch exec_scratch_b;

  void clear() {
    exec_scratch_a.clear();
    exec_scratch_b.clear();
    terminal_match_memo.clear();
    terminal_match_memo_sweep_at = kFirstMemoSweep;
    memo_root_refs.clear();
    pending_states.clear();
    unique_matches.clear();
    advance_by_terminal.clear();
    tokenizer_results.clear();
    state_ids_a.clear();
    state_ids_b.clear();
    for (PendingMap& m : pending_by_position) m.clear();
  }
};

}  // namespace zorvane::runtime::commit
