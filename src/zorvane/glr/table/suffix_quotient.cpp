#include "zorvane/glr/table/suffix_quotient.hpp"

#include <algorithm>

#include "zorvane/glr/table/prune.hpp"
#include "zorvane/glr/table/row_merge.hpp"
#include "zorvane/glr/table/stack_effect_frames.hpp"
#include "zorvane/glr/table/table_env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

namespace {

std::vector<uint32_t> sorted_keys(const ActionRow& row) {
  std::vector<uint32_t> keys = row.keys();
  std::sort(keys.begin(), keys.end());
  return keys;
}

struct GuardKeyLess {
  bool operator()(const std::pair<std::vector<StackShiftGuard>, uint32_t>& a,
                  const std::pair<std::vector<StackShiftGuard>, uint32_t>& b) const {
    return a < b;
  }
};

}  // namespace

void normalize_guarded_effects_for_suffix_quotient(std::vector<GuardedStackShift>& effects) {
  for (GuardedStackShift& e : effects) {
    for (StackShiftGuard& g : e.guards) {
      std::sort(g.states.begin(), g.states.end());
      g.states.erase(std::unique(g.states.begin(), g.states.end()), g.states.end());
    }
    std::stable_sort(e.guards.begin(), e.guards.end(),
                     [](const StackShiftGuard& a, const StackShiftGuard& b) { return a.pop < b.pop; });
    e.guards.erase(std::unique(e.guards.begin(), e.guards.end()), e.guards.end());
  }
  std::stable_sort(effects.begin(), effects.end());
  effects.erase(std::unique(effects.begin(), effects.end()), effects.end());
}

SuffixQuotient SuffixQuotient::from_env() {
  SuffixQuotient q;
  q.max_states = util::switches::recognizer_suffix_quotient_max_states();
  q.max_alts = util::switches::recognizer_suffix_quotient_max_alts();
  q.max_width = util::switches::recognizer_suffix_quotient_max_width();
  q.max_depth = util::switches::recognizer_suffix_quotient_max_depth();
  q.max_work = util::switches::recognizer_suffix_quotient_max_work();
  return q;
}

const char* SuffixQuotient::limit_reason() const {
  if (work_ > max_work) return "work";
  if (hit_state_limit_) return "max_states";
  return "none";
}

bool SuffixQuotient::action_row_has_multi_stack_shifts(const ActionRow& row) {
  bool found = false;
  row.for_each([&](uint32_t, const Action& a) {
    if (const auto* s = a.get_if<action::StackShifts>()) found |= s->shifts.size() >= 2;
  });
  return found;
}

std::optional<Action> SuffixQuotient::normalize_action(GLRTable& table, Action action) {
  std::optional<Action> r;
  if (const auto* s = action.get_if<action::StackShifts>()) {
    std::vector<GuardedStackShift> effects;
    for (const StackShift& x : s->shifts) effects.push_back({{}, x.pop, x.pushes});
    r = quotient_effect_groups(table, std::move(effects));
  } else if (const auto* g = action.get_if<action::GuardedStackShifts>()) {
    r = quotient_effect_groups(table, g->shifts);
  } else if (const auto* sp = action.get_if<action::Split>()) {
    if (sp->reduces.empty() && !sp->accept && sp->shift) return Action::shift(sp->shift->target, sp->shift->replace_top);
    return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!r) return std::nullopt;
  if (const auto* s = r->get_if<action::StackShifts>(); s && s->shifts.size() >= 2) return std::nullopt;
  return r;
}

std::optional<Action> SuffixQuotient::quotient_effect_groups(GLRTable& table, std::vector<GuardedStackShift> effects) {
  normalize_guarded_effects_for_suffix_quotient(effects);
  if (effects.empty()) return std::nullopt;
  std::map<std::pair<std::vector<StackShiftGuard>, uint32_t>, std::vector<std::vector<uint32_t>>, GuardKeyLess> groups;
  for (GuardedStackShift& e : effects) groups[{e.guards, e.pop}].push_back(std::move(e.pushes));
  std::vector<GuardedStackShift> emitted;
  for (auto& [key, lists] : groups) {
    std::sort(lists.begin(), lists.end());
    lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
    const bool any_empty = std::any_of(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); });
    if (lists.size() >= 2 && !any_empty) {
      if (std::optional<uint32_t> s = ensure_suffix_state(table, lists)) {
        emitted.push_back({key.first, key.second, {*s}});
        continue;
      }
    }
    for (auto& l : lists) emitted.push_back({key.first, key.second, l});
  }
  normalize_guarded_effects_for_suffix_quotient(emitted);
  const bool guarded = std::any_of(emitted.begin(), emitted.end(), [](const auto& e) { return !e.guards.empty(); });
  if (guarded) return Action(action::GuardedStackShifts{std::move(emitted)});
  std::vector<StackShift> shifts;
  for (auto& e : emitted) shifts.push_back({e.pop, std::move(e.pushes)});
  return stack_shift_action(std::move(shifts));
}

std::optional<uint32_t> SuffixQuotient::ensure_suffix_state(GLRTable& table, SuffixSet set) {
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  if (set.empty() || set.size() > max_alts) return std::nullopt;
  for (const auto& a : set) {
    if (a.empty() || a.size() > max_width) return std::nullopt;
  }
  if (set.size() == 1 && set[0].size() == 1) return set[0][0];
  if (auto it = suffix_states_.find(set); it != suffix_states_.end()) return it->second;
  if (failed_suffix_sets_.contains(set)) return std::nullopt;
  if (created_states_ >= max_states || depth_ >= max_depth) {
    hit_state_limit_ = true;
    return std::nullopt;
  }
  // Past the work limit every enumeration fails at once; refusing here keeps
  // the set unmarked and costs nothing.
  if (work_ > max_work) return std::nullopt;

  const uint32_t fresh = table.num_states;
  const bool complete = table.advance.size() == table.num_states;
  const uint64_t created_before = created_states_;
  ++table.num_states;
  table.action.emplace_back();
  table.goto_rows.emplace_back();
  if (complete) table.advance.push_back(action_presence_row(ActionRow(), table.num_terminals));
  ++created_states_;
  suffix_states_.emplace(set, fresh);
  ActionRow action;
  GotoRow gotos;
  ++depth_;
  const bool ok = build_rows(table, set, action, gotos) && !action_row_has_multi_stack_shifts(action);
  --depth_;
  if (!ok) {
    // Roll back this state and every state made while building it.
    std::erase_if(suffix_states_, [&](const auto& e) { return e.second >= fresh; });
    table.action.resize(fresh);
    table.goto_rows.resize(fresh);
    if (complete) table.advance.resize(fresh);
    table.num_states = fresh;
    created_states_ = created_before;
    failed_suffix_sets_.insert(std::move(set));
    return std::nullopt;
  }
  if (complete) table.advance[fresh] = action_presence_row(action, table.num_terminals);
  table.action[fresh] = std::move(action);
  table.goto_rows[fresh] = std::move(gotos);
  return fresh;
}

bool SuffixQuotient::build_rows(GLRTable& table, const SuffixSet& set, ActionRow& action, GotoRow& goto_row) {
  std::set<uint32_t> terminals;
  std::set<uint32_t> nonterminals;
  for (const auto& a : set) {
    const uint32_t top = a.back();
    for (uint32_t t : table.action.at(top).keys()) terminals.insert(t);  // ordered set: hash-order free
    table.goto_rows.at(top).for_each([&](uint32_t nt, const ShiftTarget&) { nonterminals.insert(nt); });
  }
  for (uint32_t t : terminals) {
    std::vector<GuardedStackShift> effects;
    uint64_t accepts = 0;
    // One collector per terminal: the table does not change while the
    // effects of all alternatives are gathered, so continuations are shared.
    SuffixEffectCollector collector(table, t, work_, max_work);
    for (const auto& a : set) {
      if (table.action[a.back()].get(t) == nullptr) continue;
      if (collector.collect(a.back(), StackEffectFrame{1, a, {}}, effects, accepts)) return false;
    }
    if (accepts > 0) {
      if (!effects.empty()) return false;
      (void)action.insert(t, Action::accept());
    } else if (!effects.empty()) {
      std::optional<Action> r = quotient_effect_groups(table, std::move(effects));
      if (!r) return false;
      (void)action.insert(t, std::move(*r));
    }
  }
  for (uint32_t nt : nonterminals) {
    SuffixSet next;
    for (const auto& a : set) {
      const ShiftTarget* g = table.goto_rows[a.back()].get(nt);
      if (g == nullptr) continue;
      std::vector<uint32_t> alt = a;
      if (g->replace_top) {
        alt.back() = g->target;
      } else {
        alt.push_back(g->target);
      }
      next.push_back(std::move(alt));
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    if (next.empty()) continue;
    uint32_t target = 0;
    if (next.size() == 1 && next[0].size() == 1) {
      target = next[0][0];
    } else if (std::optional<uint32_t> s = ensure_suffix_state(table, std::move(next))) {
      target = *s;
    } else {
      return false;
    }
    (void)goto_row.insert(nt, ShiftTarget{target, true});
  }
  return true;
}

SuffixQuotientReport quotient_recognizer_stack_suffixes_except(GLRTable& table, const BitSet& except) {
  SuffixQuotientReport report;
  if (util::switches::disable_recognizer_suffix_quotient()) return report;
  report.ran = true;
  SuffixQuotient q = SuffixQuotient::from_env();
  const uint32_t n = table.num_states;
  bool changed = false;
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t t : sorted_keys(table.action.at(s))) {
      if (t != kEndOfInput && except.contains(t)) continue;
      const Action* current = table.action[s].get(t);
      if (current == nullptr) continue;
      Action copy = *current;
      std::optional<Action> r = q.normalize_action(table, copy);
      if (!r || *r == copy) continue;
      (void)table.action[s].insert(t, std::move(*r));
      changed = true;
      ++report.changed_cells;
    }
  }
  report.created_states = q.created_states();
  report.work = q.work();
  report.limit_reason = q.limit_reason();
  if (!changed && q.created_states() == 0) return report;
  table.extend_advance_rows_from_actions();
  table.validate_structure("recognizer suffix quotient before prune");
  prune_unreachable_states_impl(table, false);
  merge_identical_rows(table);
  table.validate_structure("recognizer suffix quotient after merge");
  return report;
}

}  // namespace zorvane::glr
