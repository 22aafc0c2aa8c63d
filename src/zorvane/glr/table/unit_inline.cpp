#include "zorvane/glr/table/unit_inline.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include "zorvane/glr/table/cell_rewrites.hpp"
#include "zorvane/glr/table/predecessors.hpp"
#include "zorvane/glr/table/table_env.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

namespace {

using Clock = std::chrono::steady_clock;

bool excepted(const BitSet& except, uint32_t t) { return t != kEndOfInput && except.contains(t); }

std::vector<uint32_t> sorted_keys(const ActionRow& row) {
  std::vector<uint32_t> keys = row.keys();
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::optional<ShiftTarget> shift_part(const Action* a) {
  if (a == nullptr) return std::nullopt;
  if (const auto* s = a->get_if<action::Shift>()) return ShiftTarget{s->target, s->replace_top};
  if (const auto* sp = a->get_if<action::Split>()) return sp->shift;
  return std::nullopt;
}

struct StateScan {
  uint32_t state = 0;
  std::vector<std::pair<uint32_t, StackInlineAttempt>> attempts;
  std::vector<ReadRecord> reads;
  uint64_t synthetic_states = 0;
  uint64_t stack_effect_visits = 0;
  uint8_t reason = 0;
};

struct PendingUpdate {
  uint32_t state;
  uint32_t terminal;
  std::optional<Action> action;
};

std::string bracketed(const uint64_t* v, size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

}  // namespace

UnitInlineUndo::UnitInlineUndo(const GLRTable& table)
    : action_rows_(table.action.size()),
      goto_rows_(table.goto_rows.size()),
      advance_rows_(table.advance.size()),
      num_states_(table.num_states) {}

void UnitInlineUndo::record_cell(const GLRTable& table, uint32_t state, uint32_t terminal) {
  if (state >= num_states_) return;
  if (!cells_.contains({state, terminal})) {
    const Action* a = table.action.at(state).get(terminal);
    cells_.emplace(CellRef{state, terminal}, a ? std::optional<Action>(*a) : std::nullopt);
  }
  if (advance_rows_ == action_rows_ && !advance_.contains(state) && state < table.advance.size()) {
    advance_.emplace(state, table.advance[state]);
  }
}

std::vector<uint32_t> UnitInlineUndo::changed_original_states() const {
  std::vector<uint32_t> out;
  for (const auto& [cell, _] : cells_) {
    if (out.empty() || out.back() != cell.first) out.push_back(cell.first);
  }
  return out;
}

void UnitInlineUndo::rollback(GLRTable& table) && {
  table.action.resize(action_rows_);
  table.goto_rows.resize(goto_rows_);
  table.advance.resize(advance_rows_);
  table.num_states = num_states_;
  for (auto& [cell, content] : cells_) {
    if (content) {
      (void)table.action[cell.first].insert(cell.second, std::move(*content));
    } else {
      (void)table.action[cell.first].remove(cell.second);
    }
  }
  for (auto& [state, row] : advance_) table.advance[state] = std::move(row);
}

UnitInlineReport collapse_sr_unit_reductions_with_compatible_gotos_except(GLRTable& table, const BitSet& except) {
  const bool profiling = profile_compile();
  const Clock::time_point journal0 = Clock::now();
  UnitInlineUndo undo(table);
  UnitInlineBudget budget = UnitInlineBudget::from_env();
  const double journal_ms = util::elapsed_ms(journal0);
  const Clock::time_point inner0 = Clock::now();
  const bool core_merged = table.construction == GlrTableConstruction::ExperimentalCoreMerged;
  const bool completed_work_abort =
      core_merged && util::switches::unit_inline_completed_work_abort();
  (void)completed_work_abort;

  const uint32_t n = table.num_states;
  SubsetBook book = SubsetBook::identity(n);
  std::set<uint32_t> changed_states;
  UnitInlineDependencies dependencies;
  std::optional<Predecessors> preds;
  std::optional<std::vector<CellRef>> worklist;

  (void)budget.charge_iteration();
  while (!budget.aborted()) {
    if (budget.time_exceeded()) break;
    const Clock::time_point refresh0 = Clock::now();
    if (!worklist && !changed_states.empty()) {
      refresh_merged_states_depending_on(table, n, book, changed_states, budget);
      changed_states.clear();
      if (budget.aborted()) break;
    }
    const double refresh_ms = util::elapsed_ms(refresh0);
    const Clock::time_point preds0 = Clock::now();
    double preds_ms = 0;
    if (!worklist) {
      preds = build_runtime_state_predecessors(table, n, book.members);
      preds_ms = util::elapsed_ms(preds0);
    }
    ZORVANE_ASSERT(preds.has_value(), "first unit-inlining pass constructs predecessors");

    // Candidate states and, with a worklist, the cells to rescan.
    const Clock::time_point scan0 = Clock::now();
    std::vector<uint32_t> candidates;
    std::set<CellRef> work_cells;
    if (worklist) {
      work_cells.insert(worklist->begin(), worklist->end());
      for (const CellRef& c : *worklist) {
        if (c.first < n && (candidates.empty() || candidates.back() != c.first)) candidates.push_back(c.first);
      }
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    } else {
      for (uint32_t s = 0; s < n; ++s) {
        bool any = false;
        table.action[s].for_each([&](uint32_t t, const Action& a) {
          any = any || (!excepted(except, t) && is_stack_inline_candidate(a));
        });
        if (any) candidates.push_back(s);
      }
    }

    const uint64_t global_limit = budget.max_stack_effect_visits;
    const uint64_t state_limit = util::switches::unit_reduction_inline_state_max_stack_visits();
    // The completed-work tracker stops the scan once the global visit limit is
    // certainly exceeded (the run then aborts whatever the remaining states
    // would find). It is kept on for every construction: a table of thousands
    // of states, each allowed the whole global limit, would otherwise scan
    // for minutes before the merge notices the overrun. The abort decision is
    // the same either way: the tracker exceeds the limit exactly when the
    // visits of all candidate states together do.
    const bool tracker_active = global_limit != UINT64_MAX;
    std::atomic<uint64_t> tracker{budget.stack_effect_visits.load()};

    std::vector<StateScan> scans(candidates.size());
    const Predecessors& pm = *preds;
    auto scan_state = [&](size_t i) {
      StateScan& out = scans[i];
      const uint32_t s = candidates[i];
      out.state = s;
      if (tracker_active && tracker.load(std::memory_order_relaxed) > global_limit) return;
      UnitInlineBudget local = budget.fresh_copy();
      local.max_stack_effect_visits = core_merged ? std::min(global_limit, state_limit) : global_limit;
      if (tracker_active) {
        // A state that alone uses more than what is left of the global limit
        // makes the run abort whatever it finds; stopping it there keeps one
        // expensive state from scanning on for its whole own allowance.
        const uint64_t used = tracker.load(std::memory_order_relaxed);
        local.max_stack_effect_visits =
            std::min(local.max_stack_effect_visits, used < global_limit ? global_limit - used : 0);
      }
      StackEffectCaches caches;
      for (uint32_t t : sorted_keys(table.action[s])) {
        if (excepted(except, t)) continue;
        const Action* a = table.action[s].get(t);
        if (!is_stack_inline_candidate(*a)) continue;
        if (worklist && !work_cells.contains({s, t})) continue;
        if (local.aborted()) {
          out.attempts.push_back({t, {std::nullopt, 1}});
        } else if (is_trivial_origin_dependent_one_push(table, pm, s, t, *a, out.reads)) {
          out.attempts.push_back({t, {std::nullopt, 4}});
        } else {
          out.attempts.push_back(
              {t, try_inline_action_to_stack_shifts_detailed(table, pm, s, t, *a, caches, out.reads, local)});
        }
      }
      out.synthetic_states = local.synthetic_states.load();
      out.stack_effect_visits = local.stack_effect_visits.load();
      out.reason = local.abort_reason.load();
      if (tracker_active) {
        uint64_t cur = tracker.load(std::memory_order_relaxed);
        uint64_t next;
        do {
          next = std::min(cur + out.stack_effect_visits, global_limit + 1);
          if (cur > global_limit) break;
        } while (!tracker.compare_exchange_weak(cur, next, std::memory_order_relaxed));
      }
    };
    const Clock::time_point stack0 = Clock::now();
    tbb::parallel_for(size_t{0}, candidates.size(), scan_state);
    const double stack_ms = util::elapsed_ms(stack0);

    const uint64_t cells_before = budget.cells.load();
    const uint64_t visits_before = budget.stack_effect_visits.load();
    if (tracker_active && tracker.load() > global_limit) {
      budget.set_reason(UnitInlineAbort::StackEffectVisits);
      if (profiling) {
        size_t nonempty = 0;
        for (const StateScan& sc : scans) nonempty += !sc.attempts.empty();
        util::ProfileLine("unit_reduction_completed_abort")
            .kv("candidates", candidates.size())
            .kv("nonempty_results", nonempty)
            .ms("stack_phase_ms", stack_ms)
            .kv("completed_stack_visits", tracker.load())
            .kv("max_stack_visits", global_limit)
            .emit();
      }
      break;
    }

    // Merge in candidate order.
    const Clock::time_point unit0 = Clock::now();
    uint64_t kinds[4] = {}, resolved_kinds[4] = {}, outcomes[7] = {};
    uint64_t n_candidates = 0, unit_candidates = 0, stack_resolved = 0, stack_updates = 0, unit_updates = 0;
    uint64_t direct_unit = 0, direct_unit_resolved = 0;
    std::vector<PendingUpdate> updates;
    for (StateScan& sc : scans) {
      budget.synthetic_states.fetch_add(sc.synthetic_states);
      if (budget.stack_effect_visits.fetch_add(sc.stack_effect_visits) + sc.stack_effect_visits > global_limit) {
        budget.set_reason(UnitInlineAbort::StackEffectVisits);
      }
      if (sc.reason != 0 && !(core_merged && sc.reason == static_cast<uint8_t>(UnitInlineAbort::StackEffectVisits))) {
        budget.set_reason(static_cast<UnitInlineAbort>(sc.reason));
      }
      dependencies.record_reads(sc.reads);
      if (budget.aborted()) break;
      const uint32_t s = sc.state;
      for (auto& [t, attempt] : sc.attempts) {
        const Action* current = table.action[s].get(t);
        if (current == nullptr) continue;
        const Action a = *current;
        ++outcomes[std::min<uint8_t>(attempt.kind, 6)];
        ++n_candidates;
        size_t shape = 3;
        if (const auto* r = a.get_if<action::Reduce>()) {
          shape = std::min<uint32_t>(r->pop, 2);
        } else {
          ZORVANE_ASSERT(a.is<action::Split>(),
                         "internal error: entered unreachable code: only stack-inlining candidates are classified");
        }
        ++kinds[shape];
        const auto* sp = a.get_if<action::Split>();
        const bool unit_candidate = sp != nullptr && sp->shift && !sp->reduces.empty() && !sp->accept;
        unit_candidates += unit_candidate;
        if (profiling) {
          if (const auto* r = a.get_if<action::Reduce>();
              r && r->pop == 1 && unit_reduce_destination(table, *preds, s, r->nonterminal)) {
            ++direct_unit;
            direct_unit_resolved += attempt.action.has_value();
          }
        }
        if (attempt.action) {
          ++stack_resolved;
          ++resolved_kinds[shape];
        }
        if (!budget.charge_cell() || budget.aborted() || budget.time_exceeded()) break;
        std::optional<std::optional<Action>> replacement;
        if (attempt.action) {
          replacement = std::move(attempt.action);
          ++stack_updates;
        } else if (unit_candidate) {
          std::set<CellRef> in_progress;
          UnitInlineOutcome o = try_inline_unit_reductions_for_cell_inner(table, *preds, s, t, a, book, in_progress,
                                                                          {s, t}, dependencies, budget);
          if (o.kind == UnitInlineOutcome::Kind::Replaced) {
            replacement = std::move(o.action);
            ++unit_updates;
          }
        }
        if (replacement && (!*replacement || **replacement != a)) updates.push_back({s, t, std::move(*replacement)});
      }
      if (budget.aborted()) break;
    }
    const double unit_ms = util::elapsed_ms(unit0);
    const double scan_ms = util::elapsed_ms(scan0);

    auto iteration_line = [&](double apply_ms, const char* terminal_word) {
      if (!profiling) return;
      util::ProfileLine("unit_reduction_inlining_iteration")
          .kv("iteration", budget.iterations.load())
          .ms("refresh_ms", refresh_ms)
          .ms("predecessors_ms", preds_ms)
          .ms("stack_phase_ms", stack_ms)
          .ms("unit_phase_ms", unit_ms)
          .ms("scan_ms", scan_ms)
          .ms("apply_ms", apply_ms)
          .kv("candidates", n_candidates)
          .kv("unit_candidates", unit_candidates)
          .kv("stack_resolved", stack_resolved)
          .kv("stack_updates", stack_updates)
          .kv("unit_updates", unit_updates)
          .kv("kinds", bracketed(kinds, 4))
          .kv("resolved_kinds", bracketed(resolved_kinds, 4))
          .kv("direct_unit_candidates", direct_unit)
          .kv("direct_unit_resolved", direct_unit_resolved)
          .kv("outcomes", bracketed(outcomes, 7))
          .kv("scanned_cells", budget.cells.load() - cells_before)
          .kv("stack_effect_visits", budget.stack_effect_visits.load() - visits_before)
          .kv("pending_updates", updates.size())
          .kv("terminal", terminal_word)
          .emit();
    };
    if (budget.aborted()) {
      iteration_line(0, "abort");
      break;
    }
    if (updates.empty()) {
      iteration_line(0, "stable");
      break;
    }

    // Apply.
    const Clock::time_point apply0 = Clock::now();
    const bool advance_complete = table.advance.size() == table.num_states;
    bool shift_changed = false;
    std::vector<CellRef> changed_cells;
    for (PendingUpdate& u : updates) {
      undo.record_cell(table, u.state, u.terminal);
      const Action* old = table.action[u.state].get(u.terminal);
      const std::optional<ShiftTarget> old_shift = shift_part(old);
      if (!u.action) {
        (void)table.action[u.state].remove(u.terminal);
        if (advance_complete && (u.terminal == kEndOfInput || u.terminal < table.num_terminals)) {
          table.advance[u.state].clear(u.terminal == kEndOfInput ? table.num_terminals : u.terminal);
        }
        shift_changed |= old_shift.has_value();
      } else {
        shift_changed |= old_shift != shift_part(&*u.action);
        (void)table.action[u.state].insert(u.terminal, std::move(*u.action));
      }
      changed_states.insert(u.state);
      changed_cells.push_back({u.state, u.terminal});
    }
    const bool states_added = table.num_states != n;
    if (!shift_changed && !states_added) {
      worklist = dependencies.worklist_for_changes(changed_cells);
    } else {
      worklist.reset();
    }
    iteration_line(util::elapsed_ms(apply0), "continue");
    if (!budget.charge_iteration()) break;
  }

  UnitInlineReport report;
  const double inner_ms = util::elapsed_ms(inner0);
  report.elapsed_ms = budget.elapsed_ms();
  report.iterations = budget.iterations.load();
  report.cells = budget.cells.load();
  report.synthetic_states = budget.synthetic_states.load();
  report.stack_effect_visits = budget.stack_effect_visits.load();
  if (budget.aborted()) {
    report.aborted = true;
    report.reason = unit_inline_abort_name(budget.reason());
    std::move(undo).rollback(table);
  } else {
    report.changed_states = undo.changed_original_states();
  }
  if (profiling) {
    util::ProfileLine("unit_reduction_inlining")
        .kv("outcome", report.aborted ? "aborted" : "committed")
        .kv("reason", report.reason.value_or("none"))
        .kv("iterations", report.iterations)
        .kv("cells", report.cells)
        .kv("synthetic_states", report.synthetic_states)
        .kv("stack_effect_visits", report.stack_effect_visits)
        .ms("journal_ms", journal_ms)
        .ms("inner_ms", inner_ms)
        .ms("elapsed_ms", report.elapsed_ms)
        .kv("max_ms", fmt::to_string(static_cast<uint64_t>(budget.max_ms)))
        .kv("max_iterations", budget.max_iterations)
        .kv("max_cells", budget.max_cells)
        .kv("max_synthetic_states", budget.max_synthetic_states)
        .kv("max_stack_effect_visits", budget.max_stack_effect_visits)
        .emit();
  }
  return report;
}

}  // namespace zorvane::glr
