#include "zorvane/terminal_dwa/classify/follow_sets.hpp"

#include <algorithm>

namespace zorvane::terminal_dwa {

using glr::AnalyzedGrammar;
using grammar::Symbol;

namespace {

void add_bits_below(std::set<uint32_t>& out, const glr::BitSet* bits, uint32_t t) {
  if (bits == nullptr) return;
  for (uint64_t b : bits->iter()) {
    if (b < t) out.insert(static_cast<uint32_t>(b));
  }
}

const glr::BitSet* entry(const std::vector<glr::BitSet>& table, uint32_t n) {
  return n < table.size() ? &table[n] : nullptr;
}

FollowTable to_lists(const std::vector<std::set<uint32_t>>& sets) {
  FollowTable out(sets.size());
  for (size_t i = 0; i < sets.size(); ++i) out[i].assign(sets[i].begin(), sets[i].end());
  return out;
}

FollowTable to_lists(const std::vector<std::optional<std::set<uint32_t>>>& sets) {
  FollowTable out(sets.size());
  for (size_t i = 0; i < sets.size(); ++i) {
    if (sets[i]) out[i].assign(sets[i]->begin(), sets[i]->end());
  }
  return out;
}

void intersect_into(std::optional<std::set<uint32_t>>& acc, const std::set<uint32_t>& f) {
  if (!acc) {
    acc = f;
    return;
  }
  std::set<uint32_t> kept;
  std::set_intersection(acc->begin(), acc->end(), f.begin(), f.end(),
                        std::inserter(kept, kept.end()));
  acc = std::move(kept);
}

// Calls f(terminal, occurrence follow set) for every terminal occurrence.
template <class F>
void for_each_occurrence(const AnalyzedGrammar& g, F&& f) {
  for (const auto& rule : g.rules) {
    for (size_t i = 0; i < rule.rhs.size(); ++i) {
      const Symbol& s = rule.rhs[i];
      if (s.is_terminal() && s.id < g.num_terminals) {
        f(s.id, occurrence_follow_set(g, rule.lhs, rule.rhs, i));
      }
    }
  }
}

}  // namespace

namespace {

// The FIRST walk of the symbols after `position`; true when it passes the end
// of the right-hand side (everything after the position is nullable).
bool first_walk(const AnalyzedGrammar& g, std::span<const Symbol> rhs, size_t position, std::set<uint32_t>& out) {
  const uint32_t t = g.num_terminals;
  for (size_t i = position + 1; i < rhs.size(); ++i) {
    const Symbol& s = rhs[i];
    if (s.is_terminal()) {
      if (s.id < t) out.insert(s.id);
      return false;
    }
    add_bits_below(out, entry(g.first, s.id), t);
    if (!g.nullable.contains(s.id)) return false;
  }
  return true;
}

// What comes directly after each nonterminal in every one of its contexts:
// the greatest fixpoint of "the intersection, over its occurrences, of what
// always follows there", starting from FOLLOW. FOLLOW itself is the union
// over all contexts, so reading it at the end of a rule would make "always"
// mean "in some context", and the L2P build folds always-allowed terminals
// into the final weight; that fold is sound only for the intersection.
std::vector<std::set<uint32_t>> always_follow_of_nonterminals(const AnalyzedGrammar& g) {
  const uint32_t t = g.num_terminals;
  std::vector<std::set<uint32_t>> af(g.follow.size());
  // A nonterminal that the end of input may follow has a context after which
  // nothing comes.
  for (size_t n = 0; n < af.size(); ++n) {
    if (!g.follow[n].contains(t)) add_bits_below(af[n], &g.follow[n], t);
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& rule : g.rules) {
      for (size_t i = 0; i < rule.rhs.size(); ++i) {
        const Symbol& s = rule.rhs[i];
        if (s.is_terminal() || s.id >= af.size() || af[s.id].empty()) continue;
        std::set<uint32_t> here;
        if (first_walk(g, rule.rhs, i, here) && rule.lhs < af.size()) {
          here.insert(af[rule.lhs].begin(), af[rule.lhs].end());
        }
        const size_t before = af[s.id].size();
        std::erase_if(af[s.id], [&](uint32_t b) { return !here.contains(b); });
        changed |= af[s.id].size() != before;
      }
    }
  }
  return af;
}

}  // namespace

std::set<uint32_t> occurrence_follow_set(const AnalyzedGrammar& g, uint32_t lhs,
                                         std::span<const Symbol> rhs, size_t position) {
  std::set<uint32_t> out;
  if (first_walk(g, rhs, position, out)) add_bits_below(out, entry(g.follow, lhs), g.num_terminals);
  return out;
}

std::optional<std::pair<FollowTable, FollowTable>> direct_regular_follow_sets(
    const AnalyzedGrammar& g) {
  if (!g.direct_regular_automaton) return std::nullopt;
  const auto& states = g.direct_regular_automaton->states;
  const size_t n = states.size();
  const uint32_t t = g.num_terminals;

  // Tarjan's components over epsilon edges, with an explicit frame stack.
  std::vector<uint32_t> comp(n, UINT32_MAX), index(n, UINT32_MAX), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<uint32_t> scc_stack;
  uint32_t next_index = 0;
  uint32_t comps = 0;
  auto targets = [&](size_t s) -> const std::vector<uint32_t>& { return states[s].epsilons; };
  for (size_t root = 0; root < n; ++root) {
    if (index[root] != UINT32_MAX) continue;
    std::vector<std::pair<uint32_t, size_t>> frames{{static_cast<uint32_t>(root), 0}};
    index[root] = low[root] = next_index++;
    scc_stack.push_back(static_cast<uint32_t>(root));
    on_stack[root] = true;
    while (!frames.empty()) {
      auto& [v, pos] = frames.back();
      const auto& outs = targets(v);
      if (pos < outs.size()) {
        const uint32_t w = outs[pos++];
        if (w >= n) continue;
        if (index[w] == UINT32_MAX) {
          index[w] = low[w] = next_index++;
          scc_stack.push_back(w);
          on_stack[w] = true;
          frames.push_back({w, 0});
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      if (low[v] == index[v]) {
        while (true) {
          const uint32_t w = scc_stack.back();
          scc_stack.pop_back();
          on_stack[w] = false;
          comp[w] = comps;
          if (w == v) break;
        }
        ++comps;
      }
      const uint32_t done = v;
      frames.pop_back();
      if (!frames.empty()) low[frames.back().first] = std::min(low[frames.back().first], low[done]);
    }
  }

  std::vector<std::vector<uint32_t>> succ(comps);
  std::vector<std::set<uint32_t>> readable(comps);
  for (size_t s = 0; s < n; ++s) {
    for (uint32_t w : states[s].epsilons) {
      if (w < n && comp[w] != comp[s]) succ[comp[s]].push_back(comp[w]);
    }
    for (const auto& [label, unused] : states[s].transitions) {
      if (label < t) readable[comp[s]].insert(label);
    }
  }
  std::vector<uint32_t> indegree(comps, 0);
  for (auto& list : succ) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    for (uint32_t d : list) ++indegree[d];
  }
  // Topological order (lowest ready component first), then finish from the end.
  std::set<uint32_t> ready;
  for (uint32_t c = 0; c < comps; ++c) {
    if (indegree[c] == 0) ready.insert(c);
  }
  std::vector<uint32_t> order;
  while (!ready.empty()) {
    const uint32_t c = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(c);
    for (uint32_t d : succ[c]) {
      if (--indegree[d] == 0) ready.insert(d);
    }
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    for (uint32_t d : succ[*it]) readable[*it].insert(readable[d].begin(), readable[d].end());
  }

  std::vector<std::set<uint32_t>> ever(t);
  std::vector<std::optional<std::set<uint32_t>>> always(t);
  for (size_t s = 0; s < n; ++s) {
    for (const auto& [label, tos] : states[s].transitions) {
      if (label >= t) continue;
      for (uint32_t u : tos) {
        if (u >= n) continue;
        const auto& r = readable[comp[u]];
        ever[label].insert(r.begin(), r.end());
        intersect_into(always[label], r);
      }
    }
  }
  return std::make_pair(to_lists(ever), to_lists(always));
}

FollowTable compute_ever_allowed_follows(const AnalyzedGrammar& g) {
  if (auto d = direct_regular_follow_sets(g)) return std::move(d->first);
  std::vector<std::set<uint32_t>> ever(g.num_terminals);
  for_each_occurrence(g, [&](uint32_t a, const std::set<uint32_t>& f) {
    ever[a].insert(f.begin(), f.end());
  });
  return to_lists(ever);
}

FollowTable compute_always_allowed_follows(const AnalyzedGrammar& g) {
  if (auto d = direct_regular_follow_sets(g)) return std::move(d->second);
  const std::vector<std::set<uint32_t>> af = always_follow_of_nonterminals(g);
  std::vector<std::optional<std::set<uint32_t>>> always(g.num_terminals);
  for (const auto& rule : g.rules) {
    for (size_t i = 0; i < rule.rhs.size(); ++i) {
      const Symbol& s = rule.rhs[i];
      if (!s.is_terminal() || s.id >= g.num_terminals) continue;
      std::set<uint32_t> here;
      if (first_walk(g, rule.rhs, i, here) && rule.lhs < af.size()) {
        here.insert(af[rule.lhs].begin(), af[rule.lhs].end());
      }
      intersect_into(always[s.id], here);
    }
  }
  return to_lists(always);
}

std::pair<FollowTable, FollowTable> compute_allowed_follow_sets(const AnalyzedGrammar& g) {
  if (auto d = direct_regular_follow_sets(g)) return std::move(*d);
  return {compute_ever_allowed_follows(g), compute_always_allowed_follows(g)};
}

DisallowedFollows disallowed_follows_from_ever_allowed(const FollowTable& ever, uint32_t terminals) {
  DisallowedFollows out;
  for (uint32_t a = 0; a < terminals; ++a) {
    glr::BitSet bits(terminals);
    for (uint32_t b = 0; b < terminals; ++b) bits.set(b);
    if (a < ever.size()) {
      for (uint32_t b : ever[a]) {
        if (b < terminals) bits.clear(b);
      }
    }
    if (!bits.is_empty()) out.emplace(a, std::move(bits));
  }
  return out;
}

DisallowedFollows ignore_transparent_disallowed_follows(const DisallowedFollows& map,
                                                        std::optional<uint32_t> ignore) {
  DisallowedFollows out = map;
  if (!ignore) return out;
  out.erase(*ignore);
  for (auto it = out.begin(); it != out.end();) {
    if (it->second.len() > *ignore) it->second.clear(*ignore);
    it = it->second.is_empty() ? out.erase(it) : std::next(it);
  }
  return out;
}

}  // namespace zorvane::terminal_dwa
