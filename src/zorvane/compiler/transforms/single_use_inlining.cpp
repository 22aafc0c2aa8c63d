#include "zorvane/compiler/transforms/single_use_inlining.hpp"

#include <algorithm>

#include "zorvane/glr/analysis/rule_symbols.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler {

using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;

SingleUseInlineIndexes SingleUseInlineIndexes::build(std::span<const Rule> rules) {
  SingleUseInlineIndexes idx;
  // nonterminal_bound checks every id against the analysis bound, so the
  // tables below cannot be sized by a hostile id.
  const size_t n = rules.empty() ? 1 : glr::nonterminal_bound(rules);
  idx.rule_of_lhs.assign(n, std::nullopt);
  idx.has_several_rules.assign(n, false);
  idx.use_count.assign(n, 0);
  idx.single_user_rule.assign(n, std::nullopt);
  for (uint32_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (idx.rule_of_lhs[r.lhs]) idx.has_several_rules[r.lhs] = true;
    idx.rule_of_lhs[r.lhs] = i;
    if (!r.rhs.empty() && r.rhs.front().is_nonterminal()) {
      idx.left_corner_pairs.insert({r.rhs.front().id, r.lhs});
    }
    for (const Symbol& s : r.rhs) {
      if (!s.is_nonterminal()) continue;
      uint32_t& count = idx.use_count[s.id];
      if (count < UINT32_MAX) ++count;
      idx.single_user_rule[s.id] = count == 1 ? std::optional<uint32_t>(i) : std::nullopt;
    }
  }
  return idx;
}

bool inline_protected_nonterminals_enabled() {
  return util::switches::inline_protected_nonterminals();
}

namespace {

bool contains_nonterminal(const std::vector<Symbol>& rhs, uint32_t id) {
  return std::any_of(rhs.begin(), rhs.end(),
                     [&](const Symbol& s) { return s.is_nonterminal() && s.id == id; });
}

// Conditions shared by both passes; `exactly_once` sharpens the use count.
bool eligible(const SingleUseInlineIndexes& idx, std::span<const Rule> rules, uint32_t nt,
              uint32_t start, const std::set<uint32_t>& protected_nts, bool inline_protected,
              bool exactly_once) {
  if (nt == start) return false;
  if (!idx.rule_of_lhs[nt] || idx.has_several_rules[nt]) return false;
  const std::vector<Symbol>& rhs = rules[*idx.rule_of_lhs[nt]].rhs;
  if (rhs.empty() || contains_nonterminal(rhs, nt)) return false;
  const uint32_t uses = idx.use_count[nt];
  if (exactly_once ? uses != 1 : uses < 1) return false;
  if (!inline_protected && protected_nts.contains(nt)) return false;
  if (!exactly_once && rhs.size() != 1 && uses != 1) return false;
  if (rhs.front().is_nonterminal() && idx.left_corner_pairs.contains({nt, rhs.front().id})) {
    return false;
  }
  return true;
}

// Edges A -> B, one per occurrence of candidate B in A's right-hand side.
std::map<uint32_t, std::vector<uint32_t>> candidate_edges(const InlineCandidates& cands) {
  std::map<uint32_t, std::vector<uint32_t>> edges;
  for (const auto& [a, entry] : cands) {
    auto& out = edges[a];
    for (const Symbol& s : entry.second) {
      if (s.is_nonterminal() && cands.contains(s.id)) out.push_back(s.id);
    }
  }
  return edges;
}

}  // namespace

void remove_cyclic_inline_candidates_by_reachability(InlineCandidates& candidates) {
  const auto edges = candidate_edges(candidates);
  std::set<uint32_t> cyclic;
  for (const auto& [c, unused] : candidates) {
    std::set<uint32_t> seen{c};
    std::vector<uint32_t> stack{c};
    bool found = false;
    while (!stack.empty() && !found) {
      const uint32_t a = stack.back();
      stack.pop_back();
      for (uint32_t b : edges.at(a)) {
        if (b == c) {
          found = true;
          break;
        }
        if (seen.insert(b).second) stack.push_back(b);
      }
    }
    if (found) cyclic.insert(c);
  }
  for (uint32_t c : cyclic) candidates.erase(c);
}

void remove_cyclic_inline_candidates_by_scc(InlineCandidates& candidates) {
  const auto edges = candidate_edges(candidates);
  std::map<uint32_t, std::vector<uint32_t>> reverse;
  for (const auto& [a, outs] : edges) {
    reverse[a];
    for (uint32_t b : outs) reverse[b].push_back(a);
  }
  // Forward depth-first passes record the finishing order.
  std::set<uint32_t> visited;
  std::vector<uint32_t> finish;
  for (const auto& [root, unused] : edges) {
    if (!visited.insert(root).second) continue;
    std::vector<std::pair<uint32_t, size_t>> stack{{root, 0}};
    while (!stack.empty()) {
      auto& [node, pos] = stack.back();
      const auto& outs = edges.at(node);
      if (pos < outs.size()) {
        const uint32_t next = outs[pos++];
        if (visited.insert(next).second) stack.push_back({next, 0});
      } else {
        finish.push_back(node);
        stack.pop_back();
      }
    }
  }
  // Backward passes in reverse finishing order collect the components.
  std::set<uint32_t> assigned;
  std::set<uint32_t> cyclic;
  for (auto it = finish.rbegin(); it != finish.rend(); ++it) {
    if (!assigned.insert(*it).second) continue;
    std::vector<uint32_t> component{*it};
    std::vector<uint32_t> stack{*it};
    while (!stack.empty()) {
      const uint32_t node = stack.back();
      stack.pop_back();
      for (uint32_t prev : reverse.at(node)) {
        if (assigned.insert(prev).second) {
          component.push_back(prev);
          stack.push_back(prev);
        }
      }
    }
    const auto& own = edges.at(component.front());
    const bool self_loop = std::find(own.begin(), own.end(), component.front()) != own.end();
    if (component.size() >= 2 || self_loop) cyclic.insert(component.begin(), component.end());
  }
  for (uint32_t c : cyclic) candidates.erase(c);
}

void inline_single_use_nonterminals(GrammarDef& grammar, const std::set<uint32_t>& protected_nts,
                                    uint32_t start) {
  const bool inline_protected = inline_protected_nonterminals_enabled();
  while (true) {
    const SingleUseInlineIndexes idx = SingleUseInlineIndexes::build(grammar.rules);
    InlineCandidates cands;
    for (uint32_t nt = 0; nt < idx.size(); ++nt) {
      if (eligible(idx, grammar.rules, nt, start, protected_nts, inline_protected, false)) {
        const uint32_t rule = *idx.rule_of_lhs[nt];
        cands.emplace(nt, std::make_pair(rule, grammar.rules[rule].rhs));
      }
    }
    if (cands.empty()) return;
    if (util::switches::disable_inline_candidate_scc()) {
      remove_cyclic_inline_candidates_by_reachability(cands);
    } else if (util::switches::validate_inline_candidate_scc()) {
      InlineCandidates reference = cands;
      remove_cyclic_inline_candidates_by_scc(cands);
      remove_cyclic_inline_candidates_by_reachability(reference);
      ZORVANE_ASSERT(reference == cands, "SCC pruning changed exact inline candidates");
    } else {
      remove_cyclic_inline_candidates_by_scc(cands);
    }
    if (cands.empty()) return;

    // Expand in dependency order (the remaining graph is acyclic): a
    // candidate is finished once every candidate it mentions is.
    std::map<uint32_t, std::vector<Symbol>> expanded;
    for (const auto& [root, unused] : cands) {
      if (expanded.contains(root)) continue;
      std::vector<std::pair<uint32_t, size_t>> stack{{root, 0}};
      while (!stack.empty()) {
        auto& [node, pos] = stack.back();
        const auto& rhs = cands.at(node).second;
        bool pushed = false;
        while (pos < rhs.size()) {
          const Symbol& s = rhs[pos++];
          if (s.is_nonterminal() && cands.contains(s.id) && !expanded.contains(s.id)) {
            stack.push_back({s.id, 0});
            pushed = true;
            break;
          }
        }
        if (pushed) continue;
        std::vector<Symbol> out;
        for (const Symbol& s : rhs) {
          auto it = s.is_nonterminal() ? expanded.find(s.id) : expanded.end();
          if (it != expanded.end() && cands.contains(s.id)) {
            out.insert(out.end(), it->second.begin(), it->second.end());
          } else {
            out.push_back(s);
          }
        }
        expanded.emplace(node, std::move(out));
        stack.pop_back();
      }
    }

    std::vector<bool> drop(grammar.rules.size(), false);
    for (const auto& [nt, entry] : cands) drop[entry.first] = true;
    std::vector<Rule> next;
    next.reserve(grammar.rules.size() - cands.size());
    for (size_t i = 0; i < grammar.rules.size(); ++i) {
      if (drop[i]) continue;
      Rule& r = grammar.rules[i];
      const bool mentions = std::any_of(r.rhs.begin(), r.rhs.end(), [&](const Symbol& s) {
        return s.is_nonterminal() && cands.contains(s.id);
      });
      if (mentions) {
        std::vector<Symbol> rhs;
        for (const Symbol& s : r.rhs) {
          if (s.is_nonterminal() && cands.contains(s.id)) {
            const auto& e = expanded.at(s.id);
            rhs.insert(rhs.end(), e.begin(), e.end());
          } else {
            rhs.push_back(s);
          }
        }
        r.rhs = std::move(rhs);
      }
      next.push_back(std::move(r));
    }
    grammar.rules = std::move(next);
  }
}

bool inline_post_bound_single_use_nonterminals(GrammarDef& grammar,
                                               const std::set<uint32_t>& protected_nts,
                                               uint64_t bound, uint32_t start) {
  const bool inline_protected = inline_protected_nonterminals_enabled();
  bool changed = false;
  while (true) {
    const SingleUseInlineIndexes idx = SingleUseInlineIndexes::build(grammar.rules);
    bool found = false;
    for (uint32_t nt = 0; nt < idx.size() && !found; ++nt) {
      if (!eligible(idx, grammar.rules, nt, start, protected_nts, inline_protected, true)) continue;
      const uint32_t own = *idx.rule_of_lhs[nt];
      const uint32_t user = *idx.single_user_rule[nt];
      const auto& own_rhs = grammar.rules[own].rhs;
      const auto& user_rhs = grammar.rules[user].rhs;
      if (user_rhs.size() - 1 + own_rhs.size() > bound) continue;
      std::vector<Symbol> merged;
      merged.reserve(user_rhs.size() - 1 + own_rhs.size());
      for (const Symbol& s : user_rhs) {
        if (s.is_nonterminal() && s.id == nt) {
          merged.insert(merged.end(), own_rhs.begin(), own_rhs.end());
        } else {
          merged.push_back(s);
        }
      }
      grammar.rules[user].rhs = std::move(merged);
      grammar.rules.erase(grammar.rules.begin() + own);
      found = true;
    }
    if (!found) return changed;
    changed = true;
  }
}

}  // namespace zorvane::compiler
