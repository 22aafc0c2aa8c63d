#include "zorvane/glr/analysis/right_recursion.hpp"

#include <map>

#include "zorvane/invariant/check.hpp"

namespace zorvane::glr::normalization {

void inline_right_end(Edit& edit, uint32_t a, uint32_t b, const Nullable& nullable) {
  std::vector<std::vector<Symbol>> b_rhs;
  for (uint32_t p : edit.order()) {
    if (edit.rule(p).lhs == b) b_rhs.push_back(edit.rule(p).rhs);
  }
  if (b_rhs.empty()) return;
  std::vector<uint32_t> order;
  order.reserve(edit.order().size());
  const std::vector<uint32_t> current = edit.order();
  for (uint32_t p : current) {
    const Rule& r = edit.rule(p);
    std::optional<size_t> hit;
    if (r.lhs == a) {
      for (size_t q = r.rhs.size(); q-- > 0;) {
        const Symbol& s = r.rhs[q];
        if (!is_nonterminal(s)) break;
        if (s.id == b) {
          hit = q;
          break;
        }
        if (q == 0 || !nullable.contains(s.id)) break;
      }
    }
    if (!hit) {
      order.push_back(p);
      continue;
    }
    const std::vector<Symbol> rhs = r.rhs;  // the pool may move while pushing
    for (const std::vector<Symbol>& inner : b_rhs) {
      Rule w{a, {}};
      w.rhs.reserve(rhs.size() - 1 + inner.size());
      w.rhs.insert(w.rhs.end(), rhs.begin(), rhs.begin() + *hit);
      w.rhs.insert(w.rhs.end(), inner.begin(), inner.end());
      w.rhs.insert(w.rhs.end(), rhs.begin() + *hit + 1, rhs.end());
      order.push_back(edit.push(std::move(w)));
    }
  }
  edit.set_order(std::move(order));
}

bool eliminate_indirect_right_recursion(Edit& edit) {
  Nullable nullable = Nullable::compute(edit.view());
  BoundaryGraph graph = BoundaryGraph::build(edit.view(), nullable, true);
  if (!graph.has_indirect_cycle()) return true;
  std::optional<std::vector<uint32_t>> cycle = graph.first_indirect_cycle();
  for (size_t calls = 0;;) {
    if (!cycle) return true;
    ZORVANE_ASSERT(cycle->size() >= 2, "index out of bounds: the len is {} but the index is 1",
                   cycle->size());
    inline_right_end(edit, (*cycle)[0], (*cycle)[1], nullable);
    if (++calls == kMaxRightEndInlinings) return false;
    nullable = Nullable::compute(edit.view());
    graph = BoundaryGraph::build(edit.view(), nullable, true);
    cycle = graph.first_indirect_cycle();
  }
}

void resolve_direct_right_recursion(Edit& edit, const FreshId& fresh) {
  auto recursive = [](const Rule& r) {
    return !r.rhs.empty() && is_nonterminal_id(r.rhs.back(), r.lhs);
  };
  std::map<uint32_t, uint32_t> primes;  // A -> A'
  for (uint32_t p : edit.order()) {
    if (recursive(edit.rule(p))) primes.emplace(edit.rule(p).lhs, 0);
  }
  if (primes.empty()) return;
  for (auto& [a, prime] : primes) {
    prime = fresh();
    check_nonterminal_id(prime);
  }
  struct Group {
    std::vector<uint32_t> base;
    std::vector<uint32_t> rec;
  };
  std::map<uint32_t, Group> groups;
  std::vector<uint32_t> order;
  for (uint32_t p : edit.order()) {
    const Rule& r = edit.rule(p);
    auto it = primes.find(r.lhs);
    if (it == primes.end()) {
      order.push_back(p);
    } else if (recursive(r)) {
      groups[r.lhs].rec.push_back(p);
    } else {
      groups[r.lhs].base.push_back(p);
    }
  }
  for (const auto& [a, prime] : primes) {
    const Group& g = groups[a];
    order.insert(order.end(), g.base.begin(), g.base.end());
    for (uint32_t p : g.base) {
      Rule w{a, {nonterminal_symbol(prime)}};
      const std::vector<Symbol>& beta = edit.rule(p).rhs;
      w.rhs.insert(w.rhs.end(), beta.begin(), beta.end());
      order.push_back(edit.push(std::move(w)));
    }
    for (uint32_t p : g.rec) {
      const std::vector<Symbol>& alpha = edit.rule(p).rhs;
      order.push_back(edit.push(Rule{prime, {alpha.begin(), alpha.end() - 1}}));
    }
    for (uint32_t p : g.rec) {
      Rule w{prime, {nonterminal_symbol(prime)}};
      const std::vector<Symbol>& alpha = edit.rule(p).rhs;
      w.rhs.insert(w.rhs.end(), alpha.begin(), alpha.end() - 1);
      order.push_back(edit.push(std::move(w)));
    }
  }
  edit.set_order(std::move(order));
}

bool eliminate_right_recursion(std::vector<Rule>& rules, const FreshId& fresh) {
  Edit edit(std::move(rules));
  const bool clean = eliminate_indirect_right_recursion(edit);
  resolve_direct_right_recursion(edit, fresh);
  rules = std::move(edit).publish();
  return clean;
}

}  // namespace zorvane::glr::normalization
