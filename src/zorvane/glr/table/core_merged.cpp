#include "zorvane/glr/table/core_merged.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <unordered_map>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "zorvane/glr/table/same_core_merge.hpp"
#include "zorvane/glr/table/table_env.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
void for_each_index(size_t n, F&& f) {
  if (n > 1 && tbb::this_task_arena::max_concurrency() > 1) {
    tbb::parallel_for(size_t{0}, n, f);
  } else {
    for (size_t i = 0; i < n; ++i) f(i);
  }
}

struct CompatSig {
  uint32_t cls = 0;
  std::vector<std::tuple<uint32_t, uint32_t, bool, bool>> terminals;
  std::vector<std::tuple<uint32_t, uint32_t, bool>> nonterminals;
  bool operator==(const CompatSig&) const = default;
  bool operator<(const CompatSig& o) const {
    return std::tie(cls, terminals, nonterminals) < std::tie(o.cls, o.terminals, o.nonterminals);
  }
};

// Refines `classes` until the signatures (current class, transitions by
// target class and flags) stop splitting it. `sig_of(state, classes)`.
template <class SigOf>
StateMap refine_classes(StateMap classes, size_t n, SigOf&& sig_of) {
  while (true) {
    std::map<CompatSig, uint32_t> numbers;
    StateMap next(n);
    for (uint32_t s = 0; s < n; ++s) {
      CompatSig sig = sig_of(s, classes);
      std::sort(sig.terminals.begin(), sig.terminals.end());
      std::sort(sig.nonterminals.begin(), sig.nonterminals.end());
      next[s] = numbers.emplace(std::move(sig), static_cast<uint32_t>(numbers.size())).first->second;
    }
    if (next == classes) return classes;
    classes = std::move(next);
  }
}

// Dense core classes numbered by first appearance.
StateMap initial_classes(const std::vector<std::vector<Item>>& cores) {
  std::map<std::vector<Item>, uint32_t> ids;
  StateMap out(cores.size());
  for (uint32_t s = 0; s < cores.size(); ++s) {
    out[s] = ids.emplace(cores[s], static_cast<uint32_t>(ids.size())).first->second;
  }
  return out;
}

uint32_t class_target(const StateMap& classes, uint32_t target) { return map_state(classes, target); }

GLRTable core_merged_from_items(const AnalyzedGrammar& g, const std::vector<LR1ItemSet>& items,
                                const std::vector<TransitionMap>& transitions) {
  const size_t n = items.size();
  std::vector<std::vector<Item>> cores(n);
  for_each_index(n, [&](size_t s) { cores[s] = lr1_core_key(items[s]); });
  StateMap classes = refine_classes(initial_classes(cores), n, [&](uint32_t s, const StateMap& cls) {
    CompatSig sig;
    sig.cls = cls[s];
    for (const auto& [sym, t] : transitions[s]) {
      if (sym.is_terminal()) {
        sig.terminals.emplace_back(sym.id, class_target(cls, t.target), t.replace_top, t.forwarded);
      } else {
        sig.nonterminals.emplace_back(sym.id, class_target(cls, t.target), t.replace_top);
      }
    }
    return sig;
  });
  uint32_t k = 0;
  for (uint32_t c : classes) k = std::max(k, c + 1);
  std::vector<std::vector<uint32_t>> members(k);
  for (uint32_t s = 0; s < n; ++s) members[classes[s]].push_back(s);
  std::vector<ActionRow> rows(k);
  std::vector<GotoMap> gotos(k);
  std::vector<std::vector<uint32_t>> forwarded(k);
  for_each_index(k, [&](size_t c) {
    ZORVANE_ASSERT(!members[c].empty(), "core-merged class {} has no member", c);
    PendingMap pending;
    for (const auto& [sym, t] : transitions[members[c][0]]) {
      const uint32_t target = class_target(classes, t.target);
      if (sym.is_nonterminal()) {
        gotos[c][sym.id] = ShiftTarget{target, t.replace_top};
        continue;
      }
      PendingAction& p = pending[sym.id];
      if (!p.shift) p.shift = ShiftTarget{target, t.replace_top};
      if (t.forwarded) forwarded[c].push_back(sym.id);
    }
    for (uint32_t s : members[c]) {
      for (const auto& [item, la] : items[s]) {
        if (item.transferred) continue;
        ZORVANE_ASSERT(item.rule < g.rules.size(), "core-merged item names rule {} of {}", item.rule,
                       g.rules.size());
        if (item.dot != g.rules[item.rule].rhs.size()) continue;
        for (uint64_t b : la.iter_ones()) {
          const uint32_t t = b == g.num_terminals ? kEndOfInput : static_cast<uint32_t>(b);
          PendingAction& p = pending[t];
          if (item.rule == 0) {
            p.accept = true;
          } else {
            p.reduces.push_back(ReduceEntry{g.rules[item.rule].lhs, item.stack_depth});
          }
        }
      }
    }
    rows[c] = finish_pending_row(std::move(pending));
  });
  GLRTable table;
  table.action = std::move(rows);
  for (GotoMap& m : gotos) table.goto_rows.push_back(GotoRow::from_hash_map(std::move(m)));
  table.num_states = k;
  table.num_terminals = g.num_terminals;
  table.num_rules = static_cast<uint32_t>(g.rules.size());
  table.rules = g.rules;
  table.nonterminal_display_names = g.nonterminal_names;
  table.construction = GlrTableConstruction::ExperimentalCoreMerged;
  table.admission_policy = AdmissionPolicy::ExactSimulation;
  for (uint32_t c = 0; c < k; ++c) {
    for (uint32_t t : forwarded[c]) table.forwarded_shifts.emplace(c, t);
  }
  table.rebuild_advance_rows_from_actions();
  return table;
}

std::optional<GLRTable> core_merged_from_rows(const AnalyzedGrammar& g, const std::vector<LR1ItemSet>& items,
                                              const std::vector<TransitionMap>& transitions) {
  GLRTable canon = build_lr1_table(g, items, transitions);
  const size_t n = canon.num_states;
  std::vector<std::vector<Item>> cores(n);
  for_each_index(n, [&](size_t s) { cores[s] = lr1_core_key(items[s]); });
  StateMap classes = refine_classes(initial_classes(cores), n, [&](uint32_t s, const StateMap& cls) {
    CompatSig sig;
    sig.cls = cls[s];
    canon.action[s].for_each([&](uint32_t t, const Action& a) {
      std::optional<ShiftTarget> sh;
      if (const auto* x = a.get_if<action::Shift>()) sh = ShiftTarget{x->target, x->replace_top};
      if (const auto* x = a.get_if<action::Split>()) sh = x->shift;
      if (sh) {
        sig.terminals.emplace_back(t, class_target(cls, sh->target), sh->replace_top,
                                   canon.forwarded_shifts.contains({s, t}));
      }
    });
    canon.goto_rows[s].for_each([&](uint32_t nt, const ShiftTarget& e) {
      sig.nonterminals.emplace_back(nt, class_target(cls, e.target), e.replace_top);
    });
    return sig;
  });
  uint32_t k = 0;
  for (uint32_t c : classes) k = std::max(k, c + 1);
  std::vector<PendingMap> pending(k);
  std::vector<GotoMap> gotos(k);
  ForwardedShifts forwarded;
  for (uint32_t s = 0; s < n; ++s) {
    const uint32_t c = classes[s];
    bool unsupported = false;
    canon.action[s].for_each([&](uint32_t t, const Action& a) {
      PendingAction& p = pending[c][t];
      auto add_shift = [&](ShiftTarget sh) {
        if (!p.shift) p.shift = ShiftTarget{class_target(classes, sh.target), sh.replace_top};
        if (canon.forwarded_shifts.contains({s, t})) forwarded.emplace(c, t);
      };
      switch (a.kind()) {
        case ActionKind::Shift: {
          const auto& x = a.as<action::Shift>();
          add_shift(ShiftTarget{x.target, x.replace_top});
          break;
        }
        case ActionKind::Split: {
          const auto& x = a.as<action::Split>();
          if (x.shift) add_shift(*x.shift);
          p.reduces.insert(p.reduces.end(), x.reduces.begin(), x.reduces.end());
          p.accept |= x.accept;
          break;
        }
        case ActionKind::Reduce: {
          const auto& x = a.as<action::Reduce>();
          p.reduces.push_back(ReduceEntry{x.nonterminal, x.pop});
          break;
        }
        case ActionKind::Accept:
          p.accept = true;
          break;
        default:
          unsupported = true;
      }
    });
    if (unsupported) return std::nullopt;
    bool conflict = false;
    canon.goto_rows[s].for_each([&](uint32_t nt, const ShiftTarget& e) {
      ShiftTarget mapped{class_target(classes, e.target), e.replace_top};
      auto [it, fresh] = gotos[c].try_emplace(nt, mapped);
      if (!fresh && !(it->second == mapped)) conflict = true;
    });
    if (conflict) return std::nullopt;
  }
  GLRTable table;
  for (uint32_t c = 0; c < k; ++c) {
    std::vector<std::pair<uint32_t, Action>> entries;
    for (auto& [t, p] : pending[c]) {
      if (auto a = PendingAction::maybe_finish(std::move(p))) entries.emplace_back(t, std::move(*a));
    }
    table.action.emplace_back(SparseRow<Action>::from_sorted(std::move(entries)));
    table.goto_rows.push_back(GotoRow::from_hash_map(std::move(gotos[c])));
  }
  for (const DirectRegularWideFrontierDescriptor& d : canon.direct_regular_wide_frontiers) {
    DirectRegularWideFrontierDescriptor m{class_target(classes, d.source_state), d.terminal, {}};
    for (uint32_t t : d.target_states) m.target_states.push_back(class_target(classes, t));
    std::sort(m.target_states.begin(), m.target_states.end());
    m.target_states.erase(std::unique(m.target_states.begin(), m.target_states.end()), m.target_states.end());
    table.direct_regular_wide_frontiers.push_back(std::move(m));
  }
  table.forwarded_shifts = std::move(forwarded);
  table.num_states = k;
  table.num_terminals = canon.num_terminals;
  table.num_rules = canon.num_rules;
  table.rules = std::move(canon.rules);
  table.nonterminal_display_names = std::move(canon.nonterminal_display_names);
  table.control_terminals = std::move(canon.control_terminals);
  table.skip_terminals = std::move(canon.skip_terminals);
  table.construction = GlrTableConstruction::ExperimentalCoreMerged;
  table.admission_policy = AdmissionPolicy::ExactSimulation;
  table.rebuild_advance_rows_from_actions();
  return table;
}

}  // namespace

std::optional<GLRTable> build_experimental_core_merged_table(const AnalyzedGrammar& g,
                                                             const std::vector<LR1ItemSet>& items,
                                                             const std::vector<TransitionMap>& transitions) {
  if (items.size() != transitions.size()) return std::nullopt;
  if (util::switches::disable_direct_core_table()) return core_merged_from_rows(g, items, transitions);
  return core_merged_from_items(g, items, transitions);
}

GLRTable build_legacy_row_bisim_table(const AnalyzedGrammar& g, const std::vector<LR1ItemSet>& items,
                                      const std::vector<TransitionMap>& transitions) {
  const bool profiling = profile_compile();
  Clock::time_point t0;
  if (profiling) t0 = Clock::now();
  GLRTable canon = build_lr1_table(g, items, transitions);
  const double canonical_ms = profiling ? util::elapsed_ms(t0) : 0;
  uint32_t limit = 4096;
  if (auto v = u32_of(util::switches::same_core_max_pre_merge_states())) limit = *v;
  if (limit != 0 && canon.num_states > limit) {
    if (profiling) {
      util::ProfileLine("glr_legacy_build")
          .ms("canonical_table_ms", canonical_ms)
          .ms("core_keys_ms", 0)
          .ms("same_core_merge_ms", 0)
          .kv("pre_merge_states", items.size())
          .kv("post_core_states", canon.num_states)
          .kv("same_core_skip_reason", "pre_merge_states")
          .emit();
    }
    return canon;
  }
  if (profiling) t0 = Clock::now();
  std::vector<std::vector<Item>> cores(items.size());
  for_each_index(items.size(), [&](size_t s) { cores[s] = lr1_core_key(items[s]); });
  const double core_ms = profiling ? util::elapsed_ms(t0) : 0;
  if (profiling) t0 = Clock::now();
  GLRTable merged = merge_same_core_lr1_states(std::move(canon), cores);
  if (profiling) {
    util::ProfileLine("glr_legacy_build")
        .ms("canonical_table_ms", canonical_ms)
        .ms("core_keys_ms", core_ms)
        .ms("same_core_merge_ms", util::elapsed_ms(t0))
        .kv("pre_merge_states", items.size())
        .kv("post_core_states", merged.num_states)
        .kv("same_core_skip_reason", "none")
        .emit();
  }
  return merged;
}

}  // namespace zorvane::glr
