#include "zorvane/glr/analysis/normalizer_types.hpp"

#include <algorithm>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "zorvane/glr/analysis/rule_dedup.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::glr::normalization {

uint32_t View::max_nt() const {
  uint32_t m = size() == 0 ? 0 : (*this)[0].lhs;
  for (size_t i = 0; i < size(); ++i) {
    const Rule& r = (*this)[i];
    m = std::max(m, r.lhs);
    for (const Symbol& s : r.rhs) {
      if (is_nonterminal(s)) m = std::max(m, s.id);
    }
  }
  check_nonterminal_id(m);
  return m;
}

Nullable Nullable::compute(const View& view) {
  Nullable out;
  bool any_empty = false;
  for (size_t i = 0; i < view.size() && !any_empty; ++i) any_empty = view[i].rhs.empty();
  if (!any_empty) return out;
  constexpr uint32_t kNever = std::numeric_limits<uint32_t>::max();
  const uint32_t n = view.max_nt() + 1;
  out.flags.assign(n, false);
  std::vector<uint32_t> counter(view.size(), kNever);
  std::vector<std::vector<uint32_t>> occurrences(n);
  std::vector<uint32_t> work;
  for (uint32_t i = 0; i < view.size(); ++i) {
    const Rule& r = view[i];
    if (r.rhs.empty()) {
      counter[i] = 0;
      if (!out.flags[r.lhs]) {
        out.flags[r.lhs] = true;
        work.push_back(r.lhs);
      }
      continue;
    }
    bool terminal = false;
    for (const Symbol& s : r.rhs) {
      if (!is_nonterminal(s)) {
        terminal = true;
        break;
      }
      occurrences[s.id].push_back(i);
    }
    if (!terminal) counter[i] = static_cast<uint32_t>(r.rhs.size());
  }
  for (size_t w = 0; w < work.size(); ++w) {
    const uint32_t b = work[w];
    for (uint32_t i : occurrences[b]) {
      if (counter[i] == 0 || counter[i] == kNever) continue;
      if (--counter[i] == 0) {
        const uint32_t a = view[i].lhs;
        if (!out.flags[a]) {
          out.flags[a] = true;
          work.push_back(a);
        }
      }
    }
  }
  out.count = static_cast<uint32_t>(work.size());
  return out;
}

BoundaryGraph BoundaryGraph::build(const View& view, const Nullable& nullable, bool from_right) {
  BoundaryGraph g;
  g.successors.resize(size_t{view.max_nt()} + 1);
  for (size_t i = 0; i < view.size(); ++i) {
    const Rule& r = view[i];
    const size_t k = r.rhs.size();
    for (size_t step = 0; step < k; ++step) {
      const Symbol& s = r.rhs[from_right ? k - 1 - step : step];
      if (!is_nonterminal(s)) break;
      g.successors[r.lhs].push_back(s.id);
      if (!nullable.contains(s.id)) break;
    }
  }
  return g;
}

bool BoundaryGraph::has_indirect_cycle() const {
  const size_t n = successors.size();
  if (n == 0) return false;
  std::vector<uint32_t> indegree(n, 0);
  for (uint32_t x = 0; x < n; ++x) {
    for (uint32_t y : successors[x]) {
      if (y != x) ++indegree[y];
    }
  }
  std::deque<uint32_t> queue;
  size_t queued = 0;
  for (uint32_t x = 0; x < n; ++x) {
    if (indegree[x] == 0) queue.push_back(x);
  }
  queued = queue.size();
  while (!queue.empty()) {
    const uint32_t x = queue.front();
    queue.pop_front();
    for (uint32_t y : successors[x]) {
      if (y != x && --indegree[y] == 0) {
        queue.push_back(y);
        ++queued;
      }
    }
  }
  return queued != n;
}

void BoundaryGraph::sort_lists() {
  if (sorted) return;
  for (auto& list : successors) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  sorted = true;
}

std::optional<std::vector<uint32_t>> BoundaryGraph::first_indirect_cycle() {
  sort_lists();
  const size_t n = successors.size();
  enum : uint8_t { kUnvisited, kOnStack, kDone };
  std::vector<uint8_t> state(n, kUnvisited);
  std::vector<uint32_t> stack_pos(n, 0);
  std::vector<std::pair<uint32_t, size_t>> stack;
  for (uint32_t root = 0; root < n; ++root) {
    if (state[root] != kUnvisited) continue;
    state[root] = kOnStack;
    stack_pos[root] = 0;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      auto& [x, next] = stack.back();
      if (next == successors[x].size()) {
        state[x] = kDone;
        stack.pop_back();
        continue;
      }
      const uint32_t s = successors[x][next++];
      if (s == x || state[s] == kDone) continue;
      if (state[s] == kUnvisited) {
        state[s] = kOnStack;
        stack_pos[s] = static_cast<uint32_t>(stack.size());
        stack.push_back({s, 0});
        continue;
      }
      std::vector<uint32_t> cycle;
      for (size_t i = stack_pos[s]; i < stack.size(); ++i) cycle.push_back(stack[i].first);
      return cycle;
    }
  }
  return std::nullopt;
}

Edit::Edit(std::vector<Rule> rules) : pool_(std::move(rules)), initial_len_(pool_.size()) {
  for (const Rule& r : pool_) symbols_ += r.rhs.size();
  order_.resize(pool_.size());
  for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
}

void check_rewrite_growth(size_t rules, size_t symbols) {
  // Rewriting passes can multiply rules and their lengths (inlining,
  // expansion); past this size the compile stops instead of exhausting
  // memory.
  if (rules > kMaxEditRules || symbols > kMaxEditSymbols) [[unlikely]] {
    invariant::fail_compilation_resource_limit(
        fmt::format("grammar normalisation grew past {} rules or {} symbols", kMaxEditRules,
                    kMaxEditSymbols));
  }
}

uint32_t Edit::push(Rule rule) {
  symbols_ += rule.rhs.size();
  check_rewrite_growth(pool_.size() + 1, symbols_);
  pool_.push_back(std::move(rule));
  return static_cast<uint32_t>(pool_.size() - 1);
}

void Edit::retain_non_reflexive_units() {
  std::erase_if(order_, [&](uint32_t p) {
    const Rule& r = pool_[p];
    return r.rhs.size() == 1 && is_nonterminal_id(r.rhs[0], r.lhs);
  });
}

std::vector<Rule> Edit::publish() && {
  bool identity = true;
  for (uint32_t i = 0; i < order_.size() && identity; ++i) identity = order_[i] == i;
  if (identity) {
    pool_.resize(order_.size());
    return std::move(pool_);
  }
  std::vector<Rule> out;
  out.reserve(order_.size());
  for (uint32_t p : order_) out.push_back(std::move(pool_[p]));
  return out;
}

void remove_unreachable_owned(std::vector<Rule>& rules, uint32_t start) {
  rules = remove_unreachable_rules(rules, start);
}

bool has_indirect_left_recursion(std::span<const Rule> rules) {
  const View view(rules);
  const Nullable nullable = Nullable::compute(view);
  return BoundaryGraph::build(view, nullable, false).has_indirect_cycle();
}

}  // namespace zorvane::glr::normalization
