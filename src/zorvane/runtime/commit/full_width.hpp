// The general full-width commit path and the terminal-match operations it
// uses (internal to runtime/commit). The path follows every state-map entry
// through the bytes offset by offset: each taken terminal advances the
// stacks and restarts lexing at the reset state; stacks reach the result
// through end states admitted at the last byte or terminals ending there.
// It never declines.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/commit/commit_buffers.hpp"
#include "zorvane/runtime/commit/commit_profile.hpp"
#include "zorvane/runtime/commit/commit_work.hpp"

namespace zorvane::runtime::commit {

inline constexpr const char* kResetRoutingFailed = "recursive tokenizer reset routing failed";

// Advances `gss` by `terminal` once per (GSS node, terminal) in a run, then
// forbids the terminal at the scan's end states that can still complete it.
std::optional<ParserGss> advance_terminal_match(
    const Constraint& constraint, const ParserGss& gss, uint32_t terminal,
    const lexer::TokenizerExecResult& scan,
    std::unordered_map<GssTerminalKey, std::pair<ParserGss, ParserGss>, GssTerminalKeyHash>& memo,
    std::unordered_map<uint32_t, ParserGss, FxIntHash>& advance_map);
// Drops the memo entries whose GSS only the memo still holds, once the memo
// has doubled since the last sweep.
void sweep_terminal_match_memo(CommitWork& w);
// Files `gss` under the reset state at `offset` (the pending map when it is
// `len`). Answers whether it was routed.
bool queue_parser_reset_state(const Constraint& constraint, std::vector<PendingMap>& maps,
                              PendingMap& pending, size_t offset, size_t len, ParserGss gss);
bool queue_parser_ignored_reset_state(const Constraint& constraint, std::vector<PendingMap>& maps,
                                      PendingMap& pending, size_t offset, size_t len, ParserGss gss);
// The pending states (emptied) as a state map; fused; empty GSSs dropped.
ParserStateMap finalize_pending_state(PendingMap& pending);

Result<void> commit_full_width(const Constraint& constraint, ParserStateMap& map,
                               std::span<const uint8_t> bytes, CommitBuffers& buffers);
// The short variant for at most two entries whose bytes complete at most one
// actionable terminal, ending at the last byte. Declined: nothing changed.
enum class ShortPathOutcome : uint8_t { kCommitted, kFailed, kDeclined };
ShortPathOutcome commit_short_full_width(const Constraint& constraint, ParserStateMap& map,
                                         std::span<const uint8_t> bytes, CommitBuffers& buffers);

Result<void> commit_full_width_profiled(const Constraint& constraint,
                                        ParserStateMap& map,
                                        std::span<const uint8_t> bytes,
                                        CommitProfile& profile,
                                        std::vector<PerAdvanceEntry>* per_advance);

}  // namespace zorvane::runtime::commit
