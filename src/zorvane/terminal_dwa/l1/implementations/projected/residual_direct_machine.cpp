#include "zorvane/terminal_dwa/l1/implementations/projected/residual_direct_machine.hpp"

#include <algorithm>
#include <chrono>

#include <tbb/parallel_for.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/residual_coordinates.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::l1::projected {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

DirectLocalResidual build_direct_local_residual(const lexer::DFA& dfa, uint32_t group,
                                                std::span<const uint8_t> alphabet,
                                                const std::array<uint8_t, 256>& byte_to_symbol) {
  const auto t_start = Clock::now();
  DirectLocalResidual out;
  const auto& states = dfa.states();
  out.state_map.assign(states.size(), kNoTarget);
  uint32_t live = 0;
  for (size_t d = 0; d < states.size(); ++d) {
    if (states[d].finalizers.contains(group) || states[d].possible_future_group_ids.contains(group)) {
      out.state_map[d] = live++;
    }
  }
  ProjectedEdges edges(live);
  const uint64_t transitions = dfa.transition_count();
  if (transitions >= 500000 && !states.empty()) {
    const uint64_t per_state = (transitions + states.size() - 1) / states.size();
    const uint64_t hint = std::max<uint64_t>(1, (per_state * alphabet.size() + 255) / 256);
    for (auto& l : edges) l.reserve(static_cast<size_t>(hint));
  }
  size_t edge_count = 0;
  for (size_t d = 0; d < states.size(); ++d) {
    const uint32_t from = out.state_map[d];
    if (from == kNoTarget) continue;
    for (const auto& [b, target] : states[d].transitions.entries()) {
      const uint8_t sym = byte_to_symbol[b];
      if (sym == 0xFF || target >= out.state_map.size() || out.state_map[target] == kNoTarget) continue;
      edges[from].emplace_back(sym, out.state_map[target]);
      ++edge_count;
    }
  }
  if (edge_count >= 5000) {
    out.edges = std::move(edges);
  } else {
    const Minimized m = minimize_seeded(edges, alphabet, std::nullopt);
    for (auto& s : out.state_map) {
      if (s != kNoTarget) s = m.state_map[s];
    }
    out.edges.assign(m.class_count, {});
    for (size_t a = 0; a < m.transitions.size(); ++a) {
      for (size_t c = 0; c < m.class_count; ++c) {
        if (m.transitions[a][c] != kNoTarget) out.edges[c].emplace_back(static_cast<uint8_t>(a), m.transitions[a][c]);
      }
    }
  }
  out.elapsed_ms = util::elapsed_ms(t_start);
  return out;
}

std::optional<DirectResidualMachine> build_direct_terminal_residual_machine(
    std::string_view partition, const lexer::Tokenizer& tokenizer, std::span<const uint8_t> active_terminal_flags,
    std::span<const uint32_t> transition_table, std::span<const uint8_t> alphabet) {
  const bool profile = util::switches::profile_l1_implementations();
  const auto t_start = Clock::now();
  const auto& coords = lexer::terminal_residual_coordinates(tokenizer);
  if (coords == nullptr) return std::nullopt;
  const uint32_t n = tokenizer.num_states();
  const size_t offsets_len = coords->offsets ? coords->offsets->size() : 0;
  if (std::max<size_t>(offsets_len, 1) != size_t{n} + 1) return std::nullopt;
  const auto& dfas = coords->terminal_dfas;
  const auto& groups = coords->terminal_groups;
  const size_t dfa_count = dfas ? dfas->size() : 0;
  const size_t group_len = groups ? groups->size() : 0;
  if (dfa_count < active_terminal_flags.size()) return std::nullopt;

  std::vector<uint32_t> active;
  std::vector<size_t> position(active_terminal_flags.size(), SIZE_MAX);
  for (size_t t = 0; t < active_terminal_flags.size(); ++t) {
    if (active_terminal_flags[t] != 0) {
      position[t] = active.size();
      active.push_back(static_cast<uint32_t>(t));
    }
  }
  std::array<uint8_t, 256> table;
  table.fill(0xFF);
  for (size_t i = 0; i < alphabet.size(); ++i) table[alphabet[i]] = static_cast<uint8_t>(i);

  const auto t_index = Clock::now();
  for (uint32_t t : active) {
    if (t >= dfa_count || t >= group_len || (*dfas)[t] == nullptr) return std::nullopt;
  }
  uint64_t total_transitions = 0;
  for (uint32_t t : active) total_transitions += (*dfas)[t]->transition_count();
  std::vector<DirectLocalResidual> locals(active.size());
  const auto build_one = [&](size_t i) {
    const uint32_t t = active[i];
    locals[i] = build_direct_local_residual(*(*dfas)[t], (*groups)[t], alphabet, table);
  };
  if (active.size() < 5 && total_transitions <= 4096) {
    for (size_t i = 0; i < active.size(); ++i) build_one(i);
  } else {
    tbb::parallel_for(size_t{0}, active.size(), build_one);
  }
  const auto local_line = [&](std::string_view topic, size_t i, std::string_view states_key,
                              std::string_view edges_key) {
    const uint32_t t = active[i];
    size_t reduced_edges = 0;
    for (const auto& l : locals[i].edges) reduced_edges += l.size();
    util::ProfileLine(topic)
        .kv("partition", partition)
        .kv("terminal", t)
        .kv("source_states", (*dfas)[t]->num_states())
        .kv("source_edges", (*dfas)[t]->transition_count())
        .kv(states_key, locals[i].edges.size())
        .kv(edges_key, reduced_edges)
        .ms("elapsed_ms", locals[i].elapsed_ms)
        .emit();
  };
  double local_total = 0, local_max = 0;
  if (!active.empty()) {
    size_t slowest = 0;
    for (size_t i = 0; i < locals.size(); ++i) {
      local_total += locals[i].elapsed_ms;
      if (locals[i].elapsed_ms >= locals[slowest].elapsed_ms) slowest = i;
    }
    local_max = locals[slowest].elapsed_ms;
    if (profile) local_line("l1_direct_local_max", slowest, "reduced_states", "reduced_edges");
  }
  if (util::switches::profile_l1_direct_locals()) {
    for (size_t i = 0; i < active.size(); ++i) {
      if ((*dfas)[active[i]]->transition_count() >= 500) local_line("l1_direct_local", i, "output_states", "output_edges");
    }
  }

  // Assembly.
  const auto t_edges = Clock::now();
  std::vector<ProjectedConfig> configs;
  ProjectedEdges expansions;
  size_t edge_count = 0;
  for (size_t k = 0; k < locals.size(); ++k) {
    const auto offset = static_cast<uint32_t>(configs.size());
    for (auto& s : locals[k].state_map) {
      if (s != kNoTarget) s += offset;
    }
    for (size_t j = 0; j < locals[k].edges.size(); ++j) {
      configs.push_back(ProjectedConfig{static_cast<uint32_t>(k), ConfigStates{static_cast<uint32_t>(j), nullptr}});
      auto list = std::move(locals[k].edges[j]);
      for (auto& e : list) e.second += offset;
      edge_count += list.size();
      expansions.push_back(std::move(list));
    }
  }
  const double edges_ms = util::elapsed_ms(t_edges);
  const double index_ms = util::elapsed_ms(t_index);

  // Roots.
  const auto t_roots = Clock::now();
  const auto closures = tokenizer.all_singleton_epsilon_closures();
  const auto& offsets = *coords->offsets;
  const auto& entries = coords->entries ? *coords->entries : std::vector<lexer::TerminalResidualCoordinates::Pair>{};
  size_t root_closure_states = 0, root_memberships = 0;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rows(n);
  for (uint32_t s = 0; s < n; ++s) {
    const auto closure = (*closures)[s];
    root_closure_states += closure.size();
    auto& row = rows[s];
    for (uint32_t u : closure) {
      if (size_t{u} + 1 >= offsets.size()) return std::nullopt;
      ZORVANE_ASSERT(offsets[u] <= offsets[u + 1] && offsets[u + 1] <= entries.size(),
                     "index out of range: residual coordinates of state {}", u);
      for (uint32_t e = offsets[u]; e < offsets[u + 1]; ++e) {
        const auto [t, d] = entries[e];
        if (t >= active_terminal_flags.size() || active_terminal_flags[t] == 0) continue;
        const auto& map = locals[position[t]].state_map;
        if (d >= map.size()) return std::nullopt;
        const uint32_t g = map[d];
        if (g == kNoTarget) continue;
        const auto pos = static_cast<uint32_t>(position[t]);
        const auto it = std::find_if(row.begin(), row.end(), [&](const auto& p) { return p.first == pos; });
        if (it != row.end()) {
          if (it->second != g) return std::nullopt;
          continue;
        }
        row.emplace_back(pos, g);
        ++root_memberships;
      }
    }
    std::sort(row.begin(), row.end());
  }
  const double roots_ms = util::elapsed_ms(t_roots);

  const auto t_finish = Clock::now();
  std::vector<size_t> active_groups(active.size());
  for (size_t i = 0; i < active.size(); ++i) active_groups[i] = i;
  std::vector<size_t> terminal_group(active_terminal_flags.size(), SIZE_MAX);
  for (size_t i = 0; i < active.size(); ++i) terminal_group[active[i]] = i;
  const size_t k = active.size();
  const size_t states = configs.size();
  DirectResidualMachine out{Projected(tokenizer, active_terminal_flags, transition_table, active,
                                      std::move(active_groups), std::move(terminal_group), std::move(configs),
                                      std::move(expansions), k),
                            SparseRoots::from_rows(std::move(rows))};
  out.scanner.root_closure_states = root_closure_states;
  out.scanner.root_memberships = root_memberships;
  const double finish_ms = util::elapsed_ms(t_finish);
  if (profile) {
    util::ProfileLine("l1_direct_construct")
        .kv("partition", partition)
        .kv("terminals", k)
        .kv("states", states)
        .kv("edges", edge_count)
        .kv("root_memberships", root_memberships)
        .kv("local_minimize", "true")
        .ms("local_total_work_ms", local_total)
        .ms("local_max_ms", local_max)
        .ms("index_ms", index_ms)
        .ms("edges_ms", edges_ms)
        .ms("roots_ms", roots_ms)
        .ms("finish_ms", finish_ms)
        .ms("total_ms", util::elapsed_ms(t_start))
        .emit();
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::l1::projected
