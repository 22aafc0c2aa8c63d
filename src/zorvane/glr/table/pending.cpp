#include "zorvane/glr/table/pending.hpp"

#include <algorithm>

#include "zorvane/invariant/check.hpp"

namespace zorvane::glr {

std::optional<Action> PendingAction::maybe_finish(PendingAction p) {
  std::sort(p.reduces.begin(), p.reduces.end());
  p.reduces.erase(std::unique(p.reduces.begin(), p.reduces.end()), p.reduces.end());
  const size_t alternatives = p.reduces.size() + (p.shift ? 1 : 0) + (p.accept ? 1 : 0);
  if (alternatives == 0) return std::nullopt;
  if (alternatives == 1) {
    if (p.accept) return Action::accept();
    if (p.shift) return Action::shift(p.shift->target, p.shift->replace_top);
    return Action::reduce(p.reduces[0].nonterminal, p.reduces[0].pop);
  }
  return Action(action::Split{p.shift, std::move(p.reduces), p.accept});
}

Action PendingAction::finish(PendingAction p) {
  std::optional<Action> a = maybe_finish(std::move(p));
  ZORVANE_ASSERT(a.has_value(), "PendingAction::finish called on an empty action");
  return std::move(*a);
}

PendingTable initialize_pending_and_goto(const std::vector<TransitionMap>& transitions) {
  PendingTable out;
  out.pending.resize(transitions.size());
  out.gotos.resize(transitions.size());
  for (uint32_t i = 0; i < transitions.size(); ++i) {
    for (const auto& [sym, t] : transitions[i]) {
      if (sym.is_nonterminal()) {
        out.gotos[i][sym.id] = ShiftTarget{t.target, t.replace_top};
        continue;
      }
      PendingAction& p = out.pending[i][sym.id];
      if (!p.shift) p.shift = ShiftTarget{t.target, t.replace_top};
      if (t.forwarded) out.forwarded.emplace(i, sym.id);
    }
  }
  return out;
}

ActionRow finish_pending_row(PendingMap pending) {
  std::vector<std::pair<uint32_t, Action>> entries;
  entries.reserve(pending.size());
  for (auto& [t, p] : pending) entries.emplace_back(t, PendingAction::finish(std::move(p)));
  return ActionRow(SparseRow<Action>::from_sorted(std::move(entries)));
}

GLRTable finish_table(const AnalyzedGrammar& grammar, PendingTable pending,
                      GlrTableConstruction construction, AdmissionPolicy policy) {
  GLRTable table;
  table.action.reserve(pending.pending.size());
  for (PendingMap& p : pending.pending) table.action.push_back(finish_pending_row(std::move(p)));
  table.goto_rows.reserve(pending.gotos.size());
  for (GotoMap& g : pending.gotos) table.goto_rows.push_back(GotoRow::from_hash_map(std::move(g)));
  table.num_states = static_cast<uint32_t>(table.action.size());
  table.num_terminals = grammar.num_terminals;
  table.num_rules = static_cast<uint32_t>(grammar.rules.size());
  table.rules = grammar.rules;
  table.nonterminal_display_names = grammar.nonterminal_names;
  table.construction = construction;
  table.admission_policy = policy;
  table.forwarded_shifts = std::move(pending.forwarded);
  return table;
}

}  // namespace zorvane::glr
