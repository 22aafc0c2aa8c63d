#include "zorvane/glr/analysis/grammar_sets.hpp"

#include <algorithm>
#include <deque>
#include <limits>

namespace zorvane::glr {

namespace {

constexpr uint32_t kNever = std::numeric_limits<uint32_t>::max();

// The bit a terminal enters into a FIRST or FOLLOW set of t + 1 bits.
uint64_t terminal_bit(uint32_t id, uint32_t t) {
  return id == kEndOfInputTerminal ? uint64_t{t} : uint64_t{id};
}

// Sorts and deduplicates every dependants list, then propagates each set
// into its dependants until nothing grows.
void propagate(std::vector<BitSet>& sets, std::vector<std::vector<uint32_t>>& dependants) {
  const size_t n = sets.size();
  for (auto& list : dependants) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  std::deque<uint32_t> queue;
  std::vector<bool> queued(n, false);
  for (uint32_t a = 0; a < n; ++a) {
    if (!sets[a].is_empty()) {
      queue.push_back(a);
      queued[a] = true;
    }
  }
  while (!queue.empty()) {
    const uint32_t b = queue.front();
    queue.pop_front();
    queued[b] = false;
    const BitSet source = sets[b];
    for (uint32_t a : dependants[b]) {
      BitSet missing = source.difference(sets[a]);
      if (missing.is_empty()) continue;
      sets[a].union_with_prefix(missing);
      if (!queued[a]) {
        queued[a] = true;
        queue.push_back(a);
      }
    }
  }
}

}  // namespace

std::set<uint32_t> compute_nullable(std::span<const Rule> rules, uint32_t n) {
  std::set<uint32_t> nullable;
  const bool any_empty = std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
    return r.lhs < n && r.rhs.empty();
  });
  if (!any_empty) return nullable;
  std::vector<uint32_t> counter(rules.size(), kNever);
  std::vector<std::vector<uint32_t>> occurrences(n);
  std::vector<bool> is_nullable(n, false);
  std::deque<uint32_t> queue;
  for (uint32_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (r.lhs >= n) continue;
    if (r.rhs.empty()) {
      counter[i] = 0;
      if (!is_nullable[r.lhs]) {
        is_nullable[r.lhs] = true;
        queue.push_back(r.lhs);
      }
      continue;
    }
    bool complete = true;
    for (const Symbol& s : r.rhs) {
      if (!is_nonterminal(s) || symbol_id(s) >= n) {
        complete = false;
        break;
      }
      occurrences[symbol_id(s)].push_back(i);
    }
    if (complete) counter[i] = static_cast<uint32_t>(r.rhs.size());
  }
  while (!queue.empty()) {
    const uint32_t a = queue.front();
    queue.pop_front();
    for (uint32_t i : occurrences[a]) {
      if (counter[i] == 0 || counter[i] == kNever) continue;
      if (--counter[i] == 0 && !is_nullable[rules[i].lhs]) {
        is_nullable[rules[i].lhs] = true;
        queue.push_back(rules[i].lhs);
      }
    }
  }
  for (uint32_t a = 0; a < n; ++a) {
    if (is_nullable[a]) nullable.insert(a);
  }
  return nullable;
}

std::vector<BitSet> compute_first(std::span<const Rule> rules, uint32_t n, uint32_t t,
                                  const std::set<uint32_t>& nullable) {
  std::vector<BitSet> first(n, BitSet(uint64_t{t} + 1));
  std::vector<std::vector<uint32_t>> dependants(n);
  for (const Rule& r : rules) {
    if (r.lhs >= n) continue;
    for (const Symbol& s : r.rhs) {
      if (!is_nonterminal(s)) {
        first[r.lhs].set(terminal_bit(symbol_id(s), t));
        break;
      }
      const uint32_t b = symbol_id(s);
      if (b >= n) break;
      dependants[b].push_back(r.lhs);
      if (!nullable.contains(b)) break;
    }
  }
  propagate(first, dependants);
  return first;
}

std::vector<BitSet> compute_follow(std::span<const Rule> rules, uint32_t n, uint32_t t,
                                   uint32_t start, const std::vector<BitSet>& first,
                                   const std::set<uint32_t>& nullable) {
  std::vector<BitSet> follow(n, BitSet(uint64_t{t} + 1));
  std::vector<std::vector<uint32_t>> dependants(n);
  if (start < n) follow[start].set(t);
  for (const Rule& r : rules) {
    if (r.lhs >= n) continue;
    const size_t k = r.rhs.size();
    for (size_t j = 0; j < k; ++j) {
      const Symbol& xj = r.rhs[j];
      if (!is_nonterminal(xj) || symbol_id(xj) >= n) continue;
      const uint32_t x = symbol_id(xj);
      bool reached_end = true;
      for (size_t m = j + 1; m < k; ++m) {
        const Symbol& s = r.rhs[m];
        if (!is_nonterminal(s)) {
          follow[x].set(terminal_bit(symbol_id(s), t));
          reached_end = false;
          break;
        }
        const uint32_t u = symbol_id(s);
        if (u >= n) {
          reached_end = false;
          break;
        }
        follow[x].union_with_prefix(first[u]);
        if (!nullable.contains(u)) {
          reached_end = false;
          break;
        }
      }
      if (reached_end) dependants[r.lhs].push_back(x);
    }
  }
  propagate(follow, dependants);
  return follow;
}

std::optional<std::vector<uint32_t>> find_cycle(const NonterminalGraph& graph,
                                                size_t min_length) {
  enum : uint8_t { kUnvisited = 0, kOnPath = 1, kFinished = 2 };
  std::map<uint32_t, uint8_t> state;
  auto state_of = [&](uint32_t v) {
    auto it = state.find(v);
    return it == state.end() ? uint8_t{kUnvisited} : it->second;
  };
  static const std::set<uint32_t> kNoSuccessors;
  auto successors = [&](uint32_t v) -> const std::set<uint32_t>& {
    auto it = graph.find(v);
    return it == graph.end() ? kNoSuccessors : it->second;
  };
  struct Frame {
    uint32_t node;
    std::set<uint32_t>::const_iterator next;
  };
  std::vector<uint32_t> path;
  std::vector<Frame> stack;
  for (const auto& [root, unused] : graph) {
    if (state_of(root) != kUnvisited) continue;
    state[root] = kOnPath;
    path.push_back(root);
    stack.push_back(Frame{root, successors(root).begin()});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const std::set<uint32_t>& succ = successors(top.node);
      if (top.next == succ.end()) {
        state[top.node] = kFinished;
        path.pop_back();
        stack.pop_back();
        continue;
      }
      const uint32_t w = *top.next++;
      const uint8_t sw = state_of(w);
      if (sw == kOnPath) {
        auto pos = std::find(path.begin(), path.end(), w);
        if (static_cast<size_t>(path.end() - pos) >= min_length) {
          return std::vector<uint32_t>(pos, path.end());
        }
      } else if (sw == kUnvisited) {
        state[w] = kOnPath;
        path.push_back(w);
        stack.push_back(Frame{w, successors(w).begin()});
      }
    }
  }
  return std::nullopt;
}

std::set<uint32_t> acyclic_single_productions(
    const std::map<uint32_t, const std::vector<Symbol>*>& single) {
  enum : uint8_t { kInProgress, kAccepted, kRejected };
  std::map<uint32_t, uint8_t> state;
  struct Frame {
    uint32_t a;
    size_t next;
  };
  std::vector<Frame> stack;
  std::set<uint32_t> accepted;
  for (const auto& [root, unused] : single) {
    if (state.contains(root)) continue;
    state[root] = kInProgress;
    stack.push_back({root, 0});
    bool failed = false;  // a false answer travelling up the stack
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (failed) {
        state[f.a] = kRejected;
        stack.pop_back();
        continue;
      }
      const std::vector<Symbol>& rhs = *single.at(f.a);
      bool descended = false;
      while (!descended && !failed && f.next < rhs.size()) {
        const Symbol& s = rhs[f.next++];
        if (!is_nonterminal(s) || !single.contains(s.id)) continue;
        auto st = state.find(s.id);
        if (st == state.end()) {
          state[s.id] = kInProgress;
          stack.push_back({s.id, 0});
          descended = true;
        } else if (st->second != kAccepted) {
          failed = true;
        }
      }
      if (descended || failed) continue;
      state[f.a] = kAccepted;
      accepted.insert(f.a);
      stack.pop_back();
    }
  }
  return accepted;
}

std::vector<Symbol> flatten_rhs_symbols(std::span<const Symbol> rhs,
                                        const std::map<uint32_t, std::vector<Symbol>>& productions,
                                        const std::set<uint32_t>& expandable, FlattenMemo& memo) {
  auto production_of = [&](uint32_t a) -> const std::vector<Symbol>* {
    if (!expandable.contains(a)) return nullptr;
    auto it = productions.find(a);
    return it == productions.end() ? nullptr : &it->second;
  };
  auto flat = detail::flatten_rhs(rhs, production_of, memo);
  if (!flat) return std::vector<Symbol>(rhs.begin(), rhs.end());
  return std::move(*flat);
}

}  // namespace zorvane::glr
