#include "zorvane/glr/table/predecessors.hpp"

#include <algorithm>

#include "zorvane/glr/table/table_env.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/sorted.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

namespace {

// f(target, replace_top) for every shift-like edge of row p: actions first,
// then goto entries.
template <class F>
void for_each_edge(const GLRTable& table, uint32_t p, F f) {
  ZORVANE_ASSERT(p < table.action.size(), "index out of range: the len is {} but the index is {}",
                 table.action.size(), p);
  table.action[p].for_each([&](uint32_t, const Action& a) {
    if (const auto* s = a.get_if<action::Shift>()) f(s->target, s->replace_top);
    if (const auto* sp = a.get_if<action::Split>(); sp && sp->shift) f(sp->shift->target, sp->shift->replace_top);
  });
  if (p < table.goto_rows.size()) {
    table.goto_rows[p].for_each([&](uint32_t, const ShiftTarget& g) { f(g.target, g.replace_top); });
  }
}

}  // namespace

bool goto_row_included(const GLRTable& table, uint32_t c, uint32_t d) {
  const size_t n = table.goto_rows.size();
  ZORVANE_ASSERT(c < n && d < n, "index out of range: the len is {} but the index is {}", n, std::max(c, d));
  const GotoRow& rc = table.goto_rows[c];
  const GotoRow& rd = table.goto_rows[d];
  if (rc.empty()) return false;
  bool included = true;
  rc.for_each([&](uint32_t nt, const ShiftTarget& g) {
    if (!included) return;
    const ShiftTarget* h = rd.get(nt);
    included = h != nullptr && *h == g;
  });
  return included;
}

void canonicalize_stack_shift_predecessors_by_goto_superset(const GLRTable& table, std::vector<StackShift>& x) {
  for (size_t i = 1; i < x.size(); ++i) {
    const size_t len = x[i].pushes.size();
    if (len < 2) continue;
    for (size_t j = 0; j + 1 < len; ++j) {
      for (size_t k = 0; k < i; ++k) {
        if (x[k].pop != x[i].pop || x[k].pushes.size() != len) continue;
        bool same_elsewhere = true;
        for (size_t q = 0; q < len && same_elsewhere; ++q) {
          same_elsewhere = q == j || x[k].pushes[q] == x[i].pushes[q];
        }
        if (!same_elsewhere) continue;
        const uint32_t c = x[i].pushes[j];
        const uint32_t d = x[k].pushes[j];
        if (goto_row_included(table, c, d)) {
          x[i].pushes[j] = d;
          break;
        }
        if (goto_row_included(table, d, c)) {
          x[k].pushes[j] = c;
          break;
        }
      }
    }
  }
}

void canonicalize_stack_shift_predecessors_except(GLRTable& table, const BitSet& except) {
  if (util::switches::disable_stack_shift_predecessor_canonicalization()) return;
  const bool complete = table.advance.size() == table.num_states;
  for (uint32_t s = 0; s < table.num_states; ++s) {
    ZORVANE_ASSERT(s < table.action.size(), "index out of range: the len is {} but the index is {}",
                   table.action.size(), s);
    for (uint32_t t : table.action[s].keys()) {
      if (t != kEndOfInput && except.contains(t)) continue;
      const Action* a = table.action[s].get(t);
      if (a == nullptr || !a->is<action::StackShifts>()) continue;
      std::vector<StackShift> list = a->as<action::StackShifts>().shifts;
      canonicalize_stack_shift_predecessors_by_goto_superset(table, list);
      if (std::optional<Action> folded = stack_shift_action(std::move(list))) {
        (void)table.action[s].insert(t, std::move(*folded));
      } else {
        (void)table.action[s].remove(t);
        if (complete) {
          if (t == kEndOfInput) {
            table.advance[s].clear(table.num_terminals);
          } else if (t < table.num_terminals) {
            table.advance[s].clear(t);
          }
        }
      }
    }
  }
}

std::vector<std::vector<uint32_t>> build_runtime_state_predecessors(
    const GLRTable& table, uint32_t count, const std::vector<std::vector<uint32_t>>& origins) {
  const uint32_t n = table.num_states;
  std::vector<std::vector<uint32_t>> preds(n);
  auto entry = [&](uint32_t t) -> std::vector<uint32_t>& {
    ZORVANE_ASSERT(t < n, "index out of range: the len is {} but the index is {}", n, t);
    return preds[t];
  };
  for (uint32_t p = 0; p < n; ++p) {
    for_each_edge(table, p, [&](uint32_t t, bool replace_top) {
      if (replace_top) return;
      ZORVANE_ASSERT(p < origins.size(), "index out of range: the len is {} but the index is {}",
                     origins.size(), p);
      auto& e = entry(t);
      e.insert(e.end(), origins[p].begin(), origins[p].end());
    });
  }
  for (auto& e : preds) util::sort_unique(e);
  // Replace edges keep the state below: propagate to a fixed point. Each
  // sweep with a change grows some entry, so the loop ends.
  for (bool changed = count > 0; changed;) {
    changed = false;
    for (uint32_t d = 0; d < count && d < n; ++d) {
      const std::vector<uint32_t> snapshot = preds[d];
      for_each_edge(table, d, [&](uint32_t t, bool replace_top) {
        if (!replace_top) return;
        auto& e = entry(t);
        const size_t before = e.size();
        e.insert(e.end(), snapshot.begin(), snapshot.end());
        util::sort_unique(e);
        changed |= e.size() > before;
      });
    }
  }
  return preds;
}

const std::vector<uint32_t>* states_at_depth(const std::vector<std::vector<uint32_t>>& preds, uint32_t state,
                                             uint32_t depth, DepthCache& memo, UnitInlineBudget& budget) {
  const uint64_t key = (static_cast<uint64_t>(state) << 32) | depth;
  if (auto it = memo.find(key); it != memo.end()) return it->second ? &*it->second : nullptr;
  std::vector<uint32_t> current{state};
  std::vector<uint32_t> next;
  for (uint32_t level = 0; level < depth; ++level) {
    if (!budget.charge_stack_visit()) return nullptr;
    next.clear();
    for (uint32_t u : current) {
      if (u >= preds.size()) return nullptr;
      next.insert(next.end(), preds[u].begin(), preds[u].end());
    }
    util::sort_unique(next);
    if (next.empty()) {
      memo.emplace(key, std::nullopt);
      return nullptr;
    }
    current.swap(next);
  }
  auto [it, inserted] = memo.emplace(key, std::move(current));
  return &*it->second;
}

}  // namespace zorvane::glr
