#include "zorvane/runtime/commit/full_width.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "zorvane/runtime/commit/actionable_terminals.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/commit/disallowed_terminals.hpp"
#include "zorvane/runtime/commit/end_state_admission.hpp"
#include "zorvane/runtime/commit/parser_advance.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/commit/tokenizer_scan.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::runtime::commit {

namespace {

using Clock = std::chrono::steady_clock;

using util::ns_since;

bool has_nonempty_acc(const ParserGss& g) {
  return !g.all_accs_satisfy([](const glr::TerminalsDisallowed& a) { return a.is_empty(); });
}

}  // namespace

std::optional<ParserGss> advance_terminal_match(
    const Constraint& constraint, const ParserGss& gss, uint32_t terminal,
    const lexer::TokenizerExecResult& scan,
    std::unordered_map<GssTerminalKey, std::pair<ParserGss, ParserGss>, GssTerminalKeyHash>& memo,
    std::unordered_map<uint32_t, ParserGss, FxIntHash>& advance_map) {
  if (auto it = advance_map.find(terminal); it != advance_map.end()) {
    if (it->second.is_empty()) return std::nullopt;
    return it->second;
  }
  const GssTerminalKey key{gss.root().get(), terminal};
  ParserGss advanced;
  if (auto it = memo.find(key); it != memo.end()) {
    advanced = it->second.second;
  } else {
    advanced = advance_parser_stacks(constraint, gss, terminal);
    memo.emplace(key, std::make_pair(gss, advanced));
  }
  ParserGss r = apply_future_terminal_disallow_for_states(
      constraint, std::span<const uint32_t>(scan.end_states.data(), scan.end_states.size()), terminal, advanced);
  advance_map[terminal] = r;
  if (r.is_empty()) return std::nullopt;
  return r;
}

void sweep_terminal_match_memo(CommitWork& w) {
  auto& memo = w.terminal_match_memo;
  if (memo.size() < w.terminal_match_memo_sweep_at) return;
  // A root node referenced only from the memo's own entries (as a key or as
  // an advance) can never be met again in the queue, so its entries can go.
  // Counting the memo's references first frees a whole chain (an entry's
  // advance is the next entry's key) in one pass.
  auto& refs = w.memo_root_refs;
  refs.clear();
  for (const auto& [key, entry] : memo) {
    ++refs[entry.first.root().get()];
    ++refs[entry.second.root().get()];
  }
  std::erase_if(memo, [&](const auto& item) {
    const auto& root = item.second.first.root();
    return static_cast<size_t>(root.use_count()) == refs[root.get()];
  });
  refs.clear();
  // Sweep again only after the memo has doubled: linear work overall.
  w.terminal_match_memo_sweep_at = std::max(CommitWork::kFirstMemoSweep, 2 * memo.size());
}

bool queue_parser_reset_state(const Constraint& constraint, std::vector<PendingMap>& maps,
                              PendingMap& pending, size_t offset, size_t len, ParserGss gss) {
  PendingMap& target = offset == len ? pending : maps[offset];
  merge_parser_state(target, start_tokenizer_state(constraint), std::move(gss));
  return true;
}

bool queue_parser_ignored_reset_state(const Constraint& constraint, std::vector<PendingMap>& maps,
                                      PendingMap& pending, size_t offset, size_t len, ParserGss gss) {
  return queue_parser_reset_state(constraint, maps, pending, offset, len, std::move(gss));
}

ParserStateMap finalize_pending_state(PendingMap& pending) {
  ParserStateMap out;
  if (pending.empty()) return out;
  for (auto& [key, gss] : pending) {
    ParserGss fused = gss.fuse(1);
    if (!fused.is_empty()) out.push(key, std::move(fused));  // std::map keys: sorted, unique
  }
  pending.clear();
  return out;
}

namespace {

// Shared by the plain and profiled loops; `prof` is null on the plain road.
Result<void> run_loop(const Constraint& constraint, ParserStateMap& map,
                      std::span<const uint8_t> bytes, CommitBuffers& buffers,
                      std::map<uint32_t, lexer::TokenizerExecResult>* initial_scans,
                      CommitProfile* prof, std::vector<PerAdvanceEntry>* per_advance) {
  CommitWork& w = buffers.work();
  const size_t len = bytes.size();
  w.pending_by_position.resize(len + 1);
  for (PendingMap& m : w.pending_by_position) m.clear();
  w.pending_states.clear();
  for (auto& [key, gss] : map) merge_parser_state(w.pending_by_position[0], key, std::move(gss));
  map.clear();
  const auto loop_start = Clock::now();
  for (size_t o = 0; o <= len; ++o) {
    sweep_terminal_match_memo(w);
    PendingMap current = std::move(w.pending_by_position[o]);
    w.pending_by_position[o].clear();
    for (auto& [state, entry_gss] : current) {
      ParserGss gss = std::move(entry_gss);
      if (prof) ++prof->n_queue_entries;
      // Scan from this state over the rest of the bytes.
      auto t = Clock::now();
      lexer::TokenizerExecResult scan;
      bool found = false;
      if (o == 0) {
        if (initial_scans != nullptr) {
          if (auto it = initial_scans->find(state); it != initial_scans->end()) {
            scan = it->second;
            found = true;
          }
        } else if (auto it = w.tokenizer_results.find(state); it != w.tokenizer_results.end()) {
          scan = std::move(it->second);
          w.tokenizer_results.erase(it);
          found = true;
        }
      }
      const std::span<const uint8_t> rest = bytes.subspan(o);
      if (!found) scan = tokenizer_scan::execute_tokenizer_from_state_small(constraint, rest, state);
      if (prof) {
        const uint64_t d = ns_since(t);
        prof->exec_ns += d;
        prof->queue_exec_ns += d;
      }
      // Accumulators travel over the bytes only from the entries present at
      // the start; stacks queued later carry the accumulators their advance
      // gave them.
      if (o == 0 && has_nonempty_acc(gss)) {
        t = Clock::now();
        gss = prune_single_initial_state_for_exec(constraint, gss, state, scan, rest);
        if (prof) prof->prune_ns += ns_since(t);
        if (gss.is_empty()) continue;
      }
      t = Clock::now();
      const std::optional<ActionableTerminals> actionable = ActionableTerminals::from_gss(constraint, gss);
      if (prof) prof->actionable_ns += ns_since(t);
      w.advance_by_terminal.clear();
      t = Clock::now();
      const std::vector<NormalizedMatch> matches = collect_unique_actionable_matches(
          constraint, actionable, scan.matches, prof ? nullptr : &w.unique_matches);
      if (prof) prof->queue_match_ns += ns_since(t);
      for (const NormalizedMatch& m : matches) {
        // A scan reads at least one byte before it reports a match; a
        // zero-width match would re-queue into the map being drained.
        if (m.length == 0 || o + m.length > len) continue;
        const size_t target = o + m.length;
        if (m.ignored) {
          t = Clock::now();
          const bool routed = queue_parser_ignored_reset_state(constraint, w.pending_by_position,
                                                               w.pending_states, target, len, gss);
          if (prof) prof->queue_enqueue_ns += ns_since(t);
          if (!routed) {
            map.clear();
            return std::unexpected(Error::state(kResetRoutingFailed));
          }
          continue;
        }
        std::optional<ParserGss> advanced;
        if (prof == nullptr) {
          advanced = advance_terminal_match(constraint, gss, m.terminal, scan, w.terminal_match_memo,
                                            w.advance_by_terminal);
        } else {
          ProfiledAdvance pa = advance_parser_stacks_profiled_if_possible(constraint, gss, m.terminal);
          prof->advance_may_check_ns += pa.may_check_ns;
          prof->advance_core_ns += pa.core_ns;
          if (pa.gss.is_empty()) continue;
          profile::apply_advance_profile(*prof, pa.profile);
          if (per_advance != nullptr) {
            prof->adv_summary_ns += record_per_advance_entry(
                *per_advance, state, m.terminal, gss, pa.gss, o, target, len, rest, m.length, pa.profile);
          }
          const auto tf = Clock::now();
          ParserGss r = apply_future_terminal_disallow_for_states(
              constraint, std::span<const uint32_t>(scan.end_states.data(), scan.end_states.size()),
              m.terminal, pa.gss);
          const uint64_t future_ns = ns_since(tf);
          prof->advance_future_disallow_ns += future_ns;
          if (r.is_empty()) continue;
          ++prof->n_advances;
          prof->advance_ns += pa.may_check_ns + pa.core_ns + future_ns;
          advanced = std::move(r);
        }
        if (!advanced) continue;
        t = Clock::now();
        const bool routed = queue_parser_reset_state(constraint, w.pending_by_position, w.pending_states,
                                                     target, len, std::move(*advanced));
        if (prof) prof->queue_enqueue_ns += ns_since(t);
        if (!routed) {
          map.clear();
          return std::unexpected(Error::state(kResetRoutingFailed));
        }
      }
      // End states: keep the stacks with every end state from which the
      // parser can still use a terminal the lexer may complete.
      const std::span<const uint32_t> ends(scan.end_states.data(), scan.end_states.size());
      if (ends.empty()) continue;
      t = Clock::now();
      if (prof == nullptr) {
        const std::optional<size_t> idx = cached_batched_end_state_admission(constraint, gss, ends, buffers);
        for (uint32_t e : ends) {
          const bool keep = idx ? end_state_may_advance_from_cache_entry(constraint, e, buffers.admission_cache()[*idx])
                                : cached_single_end_state_may_advance(constraint, gss, e, buffers);
          if (keep) merge_parser_state(w.pending_states, e, gss);
        }
      } else {
        const std::optional<lexer::BitSet> batch = batched_end_state_admitted_terminals(constraint, gss, ends);
        for (uint32_t e : ends) {
          if (end_state_may_advance_with_batch(constraint, gss, e, batch)) {
            merge_parser_state(w.pending_states, e, gss);
          }
        }
        prof->may_advance_ns += ns_since(t);
      }
    }
  }
  if (prof) {
    prof->queue_ns = ns_since(loop_start);
    const uint64_t parts = prof->queue_exec_ns + prof->actionable_ns + prof->queue_match_ns + prof->advance_ns +
                           prof->may_advance_ns + prof->queue_enqueue_ns;
    prof->queue_bookkeeping_ns = prof->queue_ns > parts ? prof->queue_ns - parts : 0;
  }
  const auto tf = Clock::now();
  map = finalize_pending_state(w.pending_states);
  if (prof) prof->fuse_ns = ns_since(tf);
  if (map.empty()) return std::unexpected(Error::state(kCommitRejected));
  return {};
}

}  // namespace

Result<void> commit_full_width(const Constraint& constraint, ParserStateMap& map,
                               std::span<const uint8_t> bytes, CommitBuffers& buffers) {
  buffers.clear_all();
  CommitWork& w = buffers.work();
  for (const auto& [key, gss] : map) {
    w.tokenizer_results[key] = tokenizer_scan::execute_tokenizer_from_state_small(constraint, bytes, key);
  }
  return run_loop(constraint, map, bytes, buffers, nullptr, nullptr, nullptr);
}

ShortPathOutcome commit_short_full_width(const Constraint& constraint, ParserStateMap& map,
                                         std::span<const uint8_t> bytes, CommitBuffers& buffers) {
  if (map.size() > 2) return ShortPathOutcome::kDeclined;
  for (const auto& [state, gss] : map) {
    const bool needs_empty = constraint.tokenizer_has_epsilon_transitions || (map.size() == 2 && bytes.size() > 4);
    if (needs_empty && has_nonempty_acc(gss)) return ShortPathOutcome::kDeclined;
  }
  const bool controls = parser_has_controls(constraint);
  const uint32_t start = start_tokenizer_state(constraint);
  PendingMap pending;
  for (const auto& [state, entry_gss] : map) {
    const lexer::TokenizerExecResult scan =
        tokenizer_scan::execute_tokenizer_from_state_small(constraint, bytes, state);
    const std::optional<ActionableTerminals> actionable =
        controls ? std::nullopt : ActionableTerminals::from_gss(constraint, entry_gss);
    std::optional<uint32_t> taken;
    for (const lexer::TokenizerMatch& m : scan.matches) {
      if (m.width != bytes.size()) return ShortPathOutcome::kDeclined;
      if (constraint.ignore_terminal && *constraint.ignore_terminal == m.id) return ShortPathOutcome::kDeclined;
      if (!is_actionable_terminal(actionable, constraint, m.id)) continue;
      if (taken && *taken != m.id) return ShortPathOutcome::kDeclined;
      taken = m.id;
    }
    ParserGss gss = entry_gss;
    if (has_nonempty_acc(gss)) {
      gss = prune_single_initial_state_for_exec(constraint, gss, state, scan, bytes);
      if (gss.is_empty()) continue;
    }
    const std::span<const uint32_t> ends(scan.end_states.data(), scan.end_states.size());
    if (taken) {
      std::optional<ParserGss> advanced = advance_parser_stacks_if_possible(constraint, gss, *taken);
      if (!advanced) return ShortPathOutcome::kDeclined;
      ParserGss r = apply_future_terminal_disallow_for_states(constraint, ends, *taken, *advanced);
      if (!r.is_empty()) merge_parser_state(pending, start, std::move(r));
    }
    // The admission cache of the buffers (as in the general path) rather
    // than a fresh batch: a GSS that stays put across commits, as inside a
    // long string, is then decided once.
    const std::optional<size_t> idx = cached_batched_end_state_admission(constraint, gss, ends, buffers);
    for (uint32_t e : ends) {
      const bool keep = idx ? end_state_may_advance_from_cache_entry(constraint, e, buffers.admission_cache()[*idx])
                            : cached_single_end_state_may_advance(constraint, gss, e, buffers);
      if (keep) merge_parser_state(pending, e, gss);
    }
  }
  ParserStateMap result = finalize_pending_state(pending);
  const bool ok = !result.empty();
  if (ok) map = std::move(result);
  if (util::switches::debug_commit_path()) {
    std::fputs(fmt::format("[zorvane/debug][commit_path] full_width states={}\n", map.size()).c_str(), stderr);
  }
  return ok ? ShortPathOutcome::kCommitted : ShortPathOutcome::kFailed;
}

Result<void> commit_full_width_profiled(const Constraint& constraint,
                                        ParserStateMap& map,
                                        std::span<const uint8_t> bytes,
                                        CommitProfile& profile,
                                        std::vector<PerAdvanceEntry>* per_advance) {
  const auto t = Clock::now();
  InitialCommitScan scans = InitialCommitScan::collect(constraint, map, bytes);
  profile.scan_ns = ns_since(t);
  // The profiled twin has no state buffers of its own: fresh scratch.
  CommitBuffers scratch;
  return run_loop(constraint, map, bytes, scratch, &scans.scans, &profile, per_advance);
}

}  // namespace zorvane::runtime::commit
