#include "zorvane/grammar/lower/choice_factoring.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

#include "zorvane/grammar/lower/depth_guard.hpp"
#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::grammar {

namespace {

using G = GrammarExpr;

void collect_refs_impl(const GrammarExpr& expr, std::unordered_set<std::string>& out) {
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    if (auto* r = e->as<G::RefNode>()) out.insert(r->name);
    push_grammar_expr_children(*e, stack, true);
  }
}

bool qualifies(const std::string& name, bool is_terminal, const GrammarExpr& expr) {
  return !name.empty() && name[0] == '_' && !is_terminal && !contains_regex_features(expr);
}

uint64_t list_hash(const std::vector<GrammarExpr>& list) {
  util::FxHasher h;
  h.add(list.size());
  for (const GrammarExpr& e : list) h.add(e.hash());
  return h.finish();
}

struct RuleEntry {
  std::string name;
  bool is_terminal;
  bool is_internal;
};

class ChoiceFactorer {
 public:
  std::vector<NamedRule> output;
  std::unordered_map<std::string, GrammarExpr> rule_map;
  std::unordered_set<std::string> terminal_names;
  std::unordered_set<std::string> recursive;

  GrammarExpr factor_expr(GrammarExpr e, const std::string& rule, uint32_t depth) {
    // Factoring is optional; past the depth limit (or the stack budget) the
    // expression is kept as it is rather than walked further.
    detail::LoweringDepthGuard guard;
    if (!guard.ok() || depth > detail::kMaxLoweringDepth) return e;
    switch (e.kind()) {
      case GrammarExprKind::Sequence:
        for (GrammarExpr& item : e.as_mut<G::SequenceNode>()->items) {
          item = factor_expr(std::move(item), rule, depth + 1);
        }
        return e;
      case GrammarExprKind::Choice: {
        auto& alts = e.as_mut<G::ChoiceNode>()->alternatives;
        if (alts.size() < 2) return e;
        return factor_choice(std::move(alts), rule);
      }
      case GrammarExprKind::Exclude: {
        auto* x = e.as_mut<G::ExcludeNode>();
        *x->left = factor_expr(std::move(*x->left), rule, depth + 1);
        *x->right = factor_expr(std::move(*x->right), rule, depth + 1);
        return e;
      }
      case GrammarExprKind::Repeat: {
        auto* r = e.as_mut<G::RepeatNode>();
        *r->expr = factor_expr(std::move(*r->expr), rule, depth + 1);
        return e;
      }
      default:
        return e;
    }
  }

  bool is_safe_alternative(const GrammarExpr& e) const {
    std::unordered_set<std::string> refs;
    collect_refs_impl(e, refs);
    for (const std::string& r : refs) {
      if (recursive.contains(r)) return false;
    }
    return true;
  }

  static std::optional<std::pair<GrammarExpr, GrammarExpr>> extract_tail_pattern(
      const GrammarExpr& e) {
    const auto* seq = e.as<G::SequenceNode>();
    if (!seq || seq->items.size() < 3) return std::nullopt;
    const size_t n = seq->items.size();
    const auto* colon = seq->items[n - 2].as<G::LiteralNode>();
    if (!colon || colon->bytes != std::vector<uint8_t>{':'}) return std::nullopt;
    if (seq->items[n - 1].kind() != GrammarExprKind::Ref) return std::nullopt;
    GrammarExpr head = n == 3 ? seq->items[0]
                              : GrammarExpr::sequence(std::vector<GrammarExpr>(
                                    seq->items.begin(), seq->items.end() - 2));
    return std::make_pair(std::move(head), seq->items[n - 1]);
  }

  GrammarExpr factor_choice(std::vector<GrammarExpr> alternatives, const std::string& rule) {
    if (alternatives.size() < 2) {
      return alternatives.empty() ? GrammarExpr::sequence({}) : std::move(alternatives[0]);
    }
    std::vector<GrammarExpr> safe;
    std::vector<GrammarExpr> unsafe;
    for (GrammarExpr& a : alternatives) {
      (is_safe_alternative(a) ? safe : unsafe).push_back(std::move(a));
    }
    std::vector<GrammarExpr> out;
    if (safe.size() >= 2) {
      out.push_back(GrammarExpr::ref(create_helper_rule(std::move(safe), rule + "_safe")));
    } else if (safe.size() == 1) {
      out.push_back(std::move(safe[0]));
    }
    // Groups by tail, in order of their first member.
    std::vector<std::pair<GrammarExpr, std::vector<GrammarExpr>>> groups;
    std::unordered_map<GrammarExpr, size_t> group_index;
    std::vector<bool> grouped(unsafe.size(), false);
    for (size_t i = 0; i < unsafe.size(); ++i) {
      auto pattern = extract_tail_pattern(unsafe[i]);
      if (!pattern || !is_safe_alternative(pattern->first)) continue;
      grouped[i] = true;
      auto [it, fresh] = group_index.try_emplace(pattern->second, groups.size());
      if (fresh) groups.emplace_back(std::move(pattern->second), std::vector<GrammarExpr>{});
      groups[it->second].second.push_back(std::move(pattern->first));
    }
    for (auto& [tail, heads] : groups) {
      if (heads.size() >= 2) {
        const std::string h = create_helper_rule(std::move(heads), rule + "_keys");
        out.push_back(GrammarExpr::sequence({GrammarExpr::ref(h), GrammarExpr::literal(":"), tail}));
        continue;
      }
      if (heads.empty()) invariant::fail_internal_invariant("single head should exist");
      GrammarExpr& h = heads[0];
      const GrammarExpr* inner = &h;
      while (auto* g = inner->as<G::GroupNode>()) inner = g->expr.get();
      const bool complex = inner->kind() == GrammarExprKind::Choice ||
                           inner->kind() == GrammarExprKind::Exclude ||
                           inner->kind() == GrammarExprKind::Repeat ||
                           (inner->kind() == GrammarExprKind::Sequence &&
                            inner->as<G::SequenceNode>()->items.size() > 2);
      if (complex) {
        std::vector<GrammarExpr> one;
        one.push_back(std::move(h));
        const std::string name = create_helper_rule(std::move(one), rule + "_key");
        out.push_back(GrammarExpr::sequence({GrammarExpr::ref(name), GrammarExpr::literal(":"), tail}));
      } else {
        out.push_back(GrammarExpr::sequence({std::move(h), GrammarExpr::literal(":"), tail}));
      }
    }
    for (size_t i = 0; i < unsafe.size(); ++i) {
      if (!grouped[i]) out.push_back(std::move(unsafe[i]));
    }
    if (out.empty()) return GrammarExpr::sequence({});
    if (out.size() == 1) return std::move(out[0]);
    return GrammarExpr::choice(std::move(out));
  }

  std::string create_helper_rule(std::vector<GrammarExpr> alternatives, const std::string& base) {
    const uint64_t h = list_hash(alternatives);
    if (auto it = helper_cache_.find(h); it != helper_cache_.end()) {
      for (const auto& [list, name] : it->second) {
        if (list == alternatives) return name;
      }
    }
    std::string candidate = "__" + base;
    for (uint64_t k = 1; rule_map.contains(candidate) || output_names_.contains(candidate); ++k) {
      candidate = fmt::format("__{}_{}", base, k);
    }
    GrammarExpr body = alternatives.size() == 1 ? alternatives[0] : GrammarExpr::choice(alternatives);
    push_output(NamedRule{candidate, std::move(body), false, false});
    helper_cache_[h].emplace_back(std::move(alternatives), candidate);
    return candidate;
  }

  void push_output(NamedRule rule) {
    output_names_.insert(rule.name);
    output.push_back(std::move(rule));
  }

 private:
  std::unordered_set<std::string> output_names_;
  std::unordered_map<uint64_t, std::vector<std::pair<std::vector<GrammarExpr>, std::string>>>
      helper_cache_;
};

}  // namespace

bool contains_regex_features(const GrammarExpr& expr) {
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case GrammarExprKind::CharClass:
      case GrammarExprKind::Regex:
      case GrammarExprKind::LexerDfa:
      case GrammarExprKind::AnyByte:
        return true;
      default:
        push_grammar_expr_children(*e, stack, true);
    }
  }
  return false;
}

bool factoring_is_provably_noop(const std::vector<NamedRule>& rules) {
  std::unordered_set<std::string> seen;
  for (const NamedRule& rule : rules) {
    if (!seen.insert(rule.name).second) return false;
    if (qualifies(rule.name, rule.is_terminal, rule.expr)) return false;
  }
  return true;
}

NamedGrammar factor_named_grammar(NamedGrammar grammar) {
  const bool profile = util::switches::profile_named_factoring();
  const auto start = std::chrono::steady_clock::now();
  auto print = [&](size_t in, size_t out, bool fast) {
    util::ProfileLine("named_factoring")
        .kv("input_rules", in)
        .kv("output_rules", out)
        .kv("fast_path", fast ? "true" : "false")
        .ms("elapsed_ms", util::elapsed_ms(start))
        .emit();
  };
  if (factoring_is_provably_noop(grammar.rules)) {
    if (profile) print(grammar.rules.size(), grammar.rules.size(), true);
    return grammar;
  }
  const size_t input_rules = grammar.rules.size();
  ChoiceFactorer f;
  f.terminal_names = grammar.terminal_names_set();
  std::vector<RuleEntry> order;
  for (NamedRule& rule : grammar.rules) {
    auto it = f.rule_map.find(rule.name);
    if (it == f.rule_map.end()) {
      order.push_back({rule.name, rule.is_terminal, rule.is_internal});
      f.rule_map.emplace(rule.name, std::move(rule.expr));
      continue;
    }
    GrammarExpr& stored = it->second;
    if (auto* c = stored.as_mut<G::ChoiceNode>()) {
      c->alternatives.push_back(std::move(rule.expr));
    } else {
      std::vector<GrammarExpr> alts;
      alts.push_back(std::move(stored));
      alts.push_back(std::move(rule.expr));
      stored = GrammarExpr::choice(std::move(alts));
    }
  }
  // Recursive names: N reaches N in the reference graph, that is N has a
  // self-edge or shares a strongly connected component with another name.
  // One iterative Tarjan pass instead of a search per name, which would be
  // quadratic on long chains of rules.
  {
    std::unordered_map<std::string, size_t> index_of;
    for (size_t i = 0; i < order.size(); ++i) index_of.emplace(order[i].name, i);
    std::vector<std::vector<size_t>> adj(order.size());
    std::vector<bool> self_loop(order.size(), false);
    for (size_t i = 0; i < order.size(); ++i) {
      std::unordered_set<std::string> refs;
      collect_refs_impl(f.rule_map.at(order[i].name), refs);
      for (const std::string& r : refs) {
        auto it = index_of.find(r);
        if (it == index_of.end()) continue;
        if (it->second == i) self_loop[i] = true;
        adj[i].push_back(it->second);
      }
    }
    constexpr size_t kUnvisited = SIZE_MAX;
    std::vector<size_t> index(order.size(), kUnvisited), low(order.size(), 0);
    std::vector<bool> on_stack(order.size(), false);
    std::vector<size_t> stack;
    std::vector<std::pair<size_t, size_t>> calls;  // (node, next edge)
    size_t counter = 0;
    for (size_t root = 0; root < order.size(); ++root) {
      if (index[root] != kUnvisited) continue;
      calls.emplace_back(root, 0);
      index[root] = low[root] = counter++;
      stack.push_back(root);
      on_stack[root] = true;
      while (!calls.empty()) {
        auto& [v, edge] = calls.back();
        if (edge < adj[v].size()) {
          const size_t w = adj[v][edge++];
          if (index[w] == kUnvisited) {
            index[w] = low[w] = counter++;
            stack.push_back(w);
            on_stack[w] = true;
            calls.emplace_back(w, 0);
          } else if (on_stack[w]) {
            low[v] = std::min(low[v], index[w]);
          }
          continue;
        }
        const size_t done = v;
        calls.pop_back();
        if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
        if (low[done] != index[done]) continue;
        std::vector<size_t> component;
        for (;;) {
          const size_t w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          component.push_back(w);
          if (w == done) break;
        }
        for (size_t w : component) {
          if (component.size() > 1 || self_loop[w]) f.recursive.insert(order[w].name);
        }
      }
    }
  }
  for (const RuleEntry& entry : order) {
    auto it = f.rule_map.find(entry.name);
    if (it == f.rule_map.end()) {
      invariant::fail_internal_invariant("rule order and rule map should stay aligned");
    }
    GrammarExpr expr = it->second;
    if (!f.terminal_names.contains(entry.name) && qualifies(entry.name, false, expr)) {
      expr = f.factor_expr(std::move(expr), entry.name, 0);
    }
    f.push_output(NamedRule{entry.name, std::move(expr), entry.is_terminal, entry.is_internal});
  }
  if (profile) print(input_rules, f.output.size(), false);
  grammar.rules = std::move(f.output);
  return grammar;
}

}  // namespace zorvane::grammar
