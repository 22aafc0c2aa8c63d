#include "zorvane/glr/table/prune.hpp"

#include <numeric>

#include "zorvane/invariant/check.hpp"

namespace zorvane::glr {

std::optional<StateMap> prune_unreachable_states_impl(GLRTable& table, bool want_map) {
  const uint32_t n = table.num_states;
  if (n == 0) return want_map ? std::optional<StateMap>(StateMap{}) : std::nullopt;
  std::vector<uint8_t> reached(n, 0);
  std::vector<uint32_t> stack{0};
  reached[0] = 1;
  while (!stack.empty()) {
    const uint32_t g = stack.back();
    stack.pop_back();
    ZORVANE_ASSERT(g < table.action.size() && g < table.goto_rows.size(),
                   "index out of range: state {} has no rows ({} action, {} goto)", g,
                   table.action.size(), table.goto_rows.size());
    table.action[g].for_each([&](uint32_t, const Action& a) { push_action_targets(a, reached, stack); });
    table.goto_rows[g].for_each([&](uint32_t, const ShiftTarget& e) {
      if (e.target < n && !reached[e.target]) {
        reached[e.target] = 1;
        stack.push_back(e.target);
      }
    });
  }
  std::vector<uint32_t> kept;
  StateMap map(n, kDroppedState);
  for (uint32_t s = 0; s < n; ++s) {
    if (reached[s]) {
      map[s] = static_cast<uint32_t>(kept.size());
      kept.push_back(s);
    }
  }
  if (kept.size() == n) {
    if (!want_map) return std::nullopt;
    return map;
  }
  std::vector<ActionRow> action;
  std::vector<GotoRow> gotos;
  action.reserve(kept.size());
  gotos.reserve(kept.size());
  for (uint32_t s : kept) {
    SparseRow<Action> row;
    table.action[s].for_each(
        [&](uint32_t t, const Action& a) { row.insert(t, remap_action_targets(a, map)); });
    action.emplace_back(std::move(row));
    GotoRow goto_row;
    table.goto_rows[s].for_each([&](uint32_t nt, const ShiftTarget& e) {
      goto_row.insert(nt, ShiftTarget{map_state(map, e.target), e.replace_top});
    });
    gotos.push_back(std::move(goto_row));
  }
  if (table.advance.size() == n) {
    std::vector<BitSet> advance;
    advance.reserve(kept.size());
    for (uint32_t s : kept) advance.push_back(table.advance[s]);
    table.advance = std::move(advance);
  }
  std::set<std::pair<uint32_t, uint32_t>> forwarded;
  for (const auto& [s, t] : table.forwarded_shifts) {
    if (map_state(map, s) != kDroppedState) forwarded.emplace(map[s], t);
  }
  std::vector<DirectRegularWideFrontierDescriptor> frontiers;
  for (const DirectRegularWideFrontierDescriptor& d : table.direct_regular_wide_frontiers) {
    bool keep = map_state(map, d.source_state) != kDroppedState;
    for (uint32_t t : d.target_states) keep = keep && map_state(map, t) != kDroppedState;
    if (!keep) continue;
    DirectRegularWideFrontierDescriptor out{map[d.source_state], d.terminal, {}};
    for (uint32_t t : d.target_states) out.target_states.push_back(map[t]);
    frontiers.push_back(std::move(out));
  }
  table.action = std::move(action);
  table.goto_rows = std::move(gotos);
  table.forwarded_shifts = std::move(forwarded);
  table.direct_regular_wide_frontiers = std::move(frontiers);
  table.num_states = static_cast<uint32_t>(kept.size());
  if (!want_map) return std::nullopt;
  return map;
}

}  // namespace zorvane::glr
