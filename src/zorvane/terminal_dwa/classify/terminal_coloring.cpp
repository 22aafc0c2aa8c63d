#include "zorvane/terminal_dwa/classify/terminal_coloring.hpp"

#include <algorithm>

#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::terminal_dwa::classify {

TerminalColoring TerminalColoring::identity(uint32_t terminals) {
  TerminalColoring out;
  for (uint32_t t = 0; t < terminals; ++t) out.colors.push_back(t);
  out.num_colors = terminals;
  return out;
}

TerminalColoring compute_terminal_coloring_from_rows(const std::vector<std::vector<uint32_t>>& row_keys,
                                                     uint32_t t_count) {
  TerminalColoring out;
  out.colors.assign(t_count, 0);
  if (t_count == 0) return out;
  out.num_colors = 1;
  if (t_count == 1) return out;
  std::vector<std::vector<uint32_t>> cliques_of(t_count);
  std::vector<std::vector<uint32_t>> clique_colors;
  for (const auto& keys : row_keys) {
    std::vector<uint32_t> clique;
    for (uint32_t t : keys) {
      if (t < t_count) clique.push_back(t);
    }
    std::sort(clique.begin(), clique.end());
    clique.erase(std::unique(clique.begin(), clique.end()), clique.end());
    if (clique.empty()) continue;
    const auto id = static_cast<uint32_t>(clique_colors.size());
    clique_colors.emplace_back();
    for (uint32_t t : clique) cliques_of[t].push_back(id);
  }
  if (clique_colors.empty()) return out;
  std::vector<uint32_t> order(t_count);
  for (uint32_t t = 0; t < t_count; ++t) order[t] = t;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return cliques_of[a].size() > cliques_of[b].size(); });
  // Barred colours are stamped with the visit number, so nothing is
  // cleared between terminals.
  std::vector<uint32_t> stamp;
  uint32_t visit = 0;
  out.num_colors = 0;
  for (uint32_t t : order) {
    if (cliques_of[t].empty()) continue;  // colour 0, count unchanged
    if (++visit == 0) {
      std::fill(stamp.begin(), stamp.end(), 0);
      visit = 1;
    }
    for (uint32_t c : cliques_of[t]) {
      for (uint32_t color : clique_colors[c]) {
        if (color >= stamp.size()) stamp.resize(color + 1, 0);
        stamp[color] = visit;
      }
    }
    uint32_t color = 0;
    while (color < stamp.size() && stamp[color] == visit) ++color;
    out.colors[t] = color;
    for (uint32_t c : cliques_of[t]) clique_colors[c].push_back(color);
    out.num_colors = std::max(out.num_colors, color + 1);
  }
  return out;
}

TerminalColoring compute_terminal_coloring(const glr::GLRTable& table) {
  std::vector<std::vector<uint32_t>> keys;
  for (const auto& row : table.action) {
    std::vector<uint32_t> k;
    row.for_each([&](uint32_t t, const auto&) { k.push_back(t); });
    keys.push_back(std::move(k));
  }
  return compute_terminal_coloring_from_rows(keys, table.num_terminals);
}

}  // namespace zorvane::terminal_dwa::classify
