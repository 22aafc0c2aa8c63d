#include "zorvane/grammar/rewrite/right_linear.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>

#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/grammar/model/expr_nfa.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/utf8.hpp"

namespace zorvane::grammar::right_linear {

namespace {

using G = GrammarExpr;

// One rule per name, at the position of its first definition and with its
// flags; a repeated name's body is the choice of all its definitions.
std::vector<NamedRule> merge_duplicate_rules(const std::vector<NamedRule>& rules) {
  std::map<std::string, size_t> index;
  std::vector<NamedRule> out;
  std::vector<std::vector<GrammarExpr>> defs;
  for (const auto& r : rules) {
    auto [it, fresh] = index.emplace(r.name, out.size());
    if (fresh) {
      out.push_back(NamedRule{r.name, GrammarExpr(), r.is_terminal, r.is_internal});
      defs.emplace_back();
    }
    defs[it->second].push_back(r.expr);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].expr = defs[i].size() == 1 ? std::move(defs[i].front()) : G::choice(std::move(defs[i]));
  }
  return out;
}

bool has_partitions_or_ignore(const NamedGrammar& g) {
  return g.ignore_terminal || g.default_lexer_partition || !g.lexer_partitions.empty() ||
         !g.literal_lexer_partitions.empty();
}

bool nesting_ok(const std::vector<NamedRule>& rules) {
  for (const auto& r : rules) {
    if (!check_grammar_expr_nesting(r.expr)) return false;
  }
  return true;
}

std::string lower_trimmed(const std::optional<std::string>& v) {
  if (!v || !util::is_valid_utf8(*v)) return {};
  std::string s(util::trim_ascii(*v));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool profile_on() {
  return util::switches::profile_compile() || util::switches::profile_compile_summary();
}

// Every Ref name of the tree (ExprNFA symbols included), duplicates kept.
void collect_all_refs(const GrammarExpr& root, std::vector<std::string>& out) {
  std::vector<const GrammarExpr*> stack{&root};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    if (const auto* ref = e->as<G::RefNode>()) out.push_back(ref->name);
    push_grammar_expr_children(*e, stack, true);
  }
}

size_t count_edges(const ExprNFA& a) {
  size_t n = 0;
  for (const auto& s : a.nfa.states) {
    for (const auto& [label, targets] : s.transitions) n += targets.size();
    n += s.epsilons.size();
  }
  return n;
}

struct Vocabulary {
  std::vector<NamedRule> merged;
  std::unordered_map<std::string, const GrammarExpr*> by_name;
  NameSet terminal_names;
  std::vector<std::string> parser_rule_names;
};

void fill_vocabulary(Vocabulary& v, const std::vector<NamedRule>& rules) {
  v.merged = merge_duplicate_rules(rules);
  for (const auto& r : rules) {
    if (r.is_terminal) v.terminal_names.insert(r.name);
  }
  for (const auto& r : v.merged) {
    v.by_name[r.name] = &r.expr;
    if (!r.is_terminal) v.parser_rule_names.push_back(r.name);
  }
}

}  // namespace

std::optional<RightLinearBuilder> RightLinearBuilder::make(const NameSet& parser_names, const std::string& entry) {
  if (!parser_names.contains(entry)) return std::nullopt;
  RightLinearBuilder b;
  b.parser_names = &parser_names;
  b.state_of_name[entry] = b.builder.nfa.start_states.front();
  std::vector<std::string> others;
  for (const auto& n : parser_names) {
    if (n != entry) others.push_back(n);
  }
  std::sort(others.begin(), others.end());
  for (const auto& n : others) b.state_of_name[n] = b.builder.add_state();
  b.accept_state = b.builder.add_state();
  b.builder.nfa.states[b.accept_state].is_accepting = true;
  return b;
}

bool RightLinearBuilder::has_parser_ref(const GrammarExpr& expr) const {
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case GrammarExprKind::Ref:
        if (parser_names->contains(e->as<G::RefNode>()->name)) return true;
        break;
      case GrammarExprKind::Group: stack.push_back(e->as<G::GroupNode>()->expr.get()); break;
      case GrammarExprKind::Repeat: stack.push_back(e->as<G::RepeatNode>()->expr.get()); break;
      case GrammarExprKind::Sequence:
        for (const auto& c : e->as<G::SequenceNode>()->items) stack.push_back(&c);
        break;
      case GrammarExprKind::Choice:
        for (const auto& c : e->as<G::ChoiceNode>()->alternatives) stack.push_back(&c);
        break;
      case GrammarExprKind::Exclude:
        stack.push_back(e->as<G::ExcludeNode>()->left.get());
        stack.push_back(e->as<G::ExcludeNode>()->right.get());
        break;
      case GrammarExprKind::Intersect:
        stack.push_back(e->as<G::IntersectNode>()->left.get());
        stack.push_back(e->as<G::IntersectNode>()->right.get());
        break;
      case GrammarExprKind::SeparatedSequence:
      case GrammarExprKind::ExprNFA: return true;
      default: break;
    }
  }
  return false;
}

bool RightLinearBuilder::compile(const GrammarExpr& expr, uint32_t from, uint32_t to) {
  if (!has_parser_ref(expr)) {
    if (expr.kind() == GrammarExprKind::Epsilon) {
      builder.add_epsilon(from, to);
    } else {
      builder.add_transition(from, expr, to);
    }
    return true;
  }
  switch (expr.kind()) {
    case GrammarExprKind::Ref: {
      if (to != accept_state) return false;
      auto it = state_of_name.find(expr.as<G::RefNode>()->name);
      if (it == state_of_name.end()) invariant::fail_internal_invariant("parser name without automaton state");
      builder.add_epsilon(from, it->second);
      return true;
    }
    case GrammarExprKind::Group: return compile(*expr.as<G::GroupNode>()->expr, from, to);
    case GrammarExprKind::Sequence: {
      const auto& items = expr.as<G::SequenceNode>()->items;
      uint32_t cur = from;
      for (size_t i = 0; i < items.size(); ++i) {
        const uint32_t next = i + 1 == items.size() ? to : builder.add_state();
        if (!compile(items[i], cur, next)) return false;
        cur = next;
      }
      return true;
    }
    case GrammarExprKind::Choice:
      for (const auto& a : expr.as<G::ChoiceNode>()->alternatives) {
        if (!compile(a, from, to)) return false;
      }
      return true;
    case GrammarExprKind::Repeat: {
      const auto* r = expr.as<G::RepeatNode>();
      if (r->quantifier.kind != QuantifierKind::Optional) return false;
      builder.add_epsilon(from, to);
      return compile(*r->expr, from, to);
    }
    default: return false;
  }
}

std::set<std::string> nonterminal_dependencies(const GrammarExpr& expr, const NameSet& terminal_names) {
  std::vector<std::string> refs;
  collect_all_refs(expr, refs);
  std::set<std::string> out;
  for (auto& r : refs) {
    if (!terminal_names.contains(r)) out.insert(std::move(r));
  }
  return out;
}

std::optional<ExpandedMacro> expand_with_known_macros(const GrammarExpr& expr, const NameSet& terminal_names,
                                                      const Macros& macros) {
  auto limit = [](ExpandedMacro m) -> std::optional<ExpandedMacro> {
    if (m.size > kMaxMacroSize) return std::nullopt;
    return m;
  };
  switch (expr.kind()) {
    case GrammarExprKind::Ref: {
      const auto& name = expr.as<G::RefNode>()->name;
      if (terminal_names.contains(name)) return ExpandedMacro{expr, 1};
      if (auto it = macros.find(name); it != macros.end()) return it->second;
      return std::nullopt;
    }
    case GrammarExprKind::Group: {
      auto inner = expand_with_known_macros(*expr.as<G::GroupNode>()->expr, terminal_names, macros);
      if (!inner) return std::nullopt;
      return limit({G::group(std::move(inner->expr)), inner->size + 1});
    }
    case GrammarExprKind::Repeat: {
      const auto* r = expr.as<G::RepeatNode>();
      auto inner = expand_with_known_macros(*r->expr, terminal_names, macros);
      if (!inner) return std::nullopt;
      return limit({G::repeat(std::move(inner->expr), r->quantifier), inner->size + 1});
    }
    case GrammarExprKind::Sequence:
    case GrammarExprKind::Choice: {
      const bool is_seq = expr.kind() == GrammarExprKind::Sequence;
      const auto& items = is_seq ? expr.as<G::SequenceNode>()->items : expr.as<G::ChoiceNode>()->alternatives;
      std::vector<GrammarExpr> out;
      uint64_t size = 1;
      for (const auto& it : items) {
        auto e = expand_with_known_macros(it, terminal_names, macros);
        if (!e) return std::nullopt;
        size += e->size;
        if (size > kMaxMacroSize) return std::nullopt;
        out.push_back(std::move(e->expr));
      }
      return ExpandedMacro{is_seq ? G::sequence(std::move(out)) : G::choice(std::move(out)), size};
    }
    case GrammarExprKind::Exclude:
    case GrammarExprKind::Intersect: {
      const bool ex = expr.kind() == GrammarExprKind::Exclude;
      const GrammarExpr& l = ex ? *expr.as<G::ExcludeNode>()->left : *expr.as<G::IntersectNode>()->left;
      const GrammarExpr& r = ex ? *expr.as<G::ExcludeNode>()->right : *expr.as<G::IntersectNode>()->right;
      auto a = expand_with_known_macros(l, terminal_names, macros);
      if (!a) return std::nullopt;
      auto b = expand_with_known_macros(r, terminal_names, macros);
      if (!b) return std::nullopt;
      const uint64_t size = a->size + b->size + 1;
      return limit({ex ? G::exclude(std::move(a->expr), std::move(b->expr))
                       : G::intersect(std::move(a->expr), std::move(b->expr)),
                    size});
    }
    case GrammarExprKind::SeparatedSequence:
    case GrammarExprKind::ExprNFA: return std::nullopt;
    default: return ExpandedMacro{expr, 1};
  }
}

Macros discover_macros(const std::unordered_map<std::string, const GrammarExpr*>& rules_by_name,
                       const NameSet& terminal_names, const std::vector<std::string>& parser_rule_names,
                       const std::string& start) {
  std::set<std::string> candidates(parser_rule_names.begin(), parser_rule_names.end());
  candidates.erase(start);
  std::map<std::string, size_t> open;
  std::map<std::string, std::vector<std::string>> dependents;
  for (const auto& c : candidates) {
    auto it = rules_by_name.find(c);
    std::set<std::string> deps;
    if (it != rules_by_name.end()) deps = nonterminal_dependencies(*it->second, terminal_names);
    open[c] = deps.size();
    for (const auto& d : deps) dependents[d].push_back(c);
  }
  for (auto& [name, list] : dependents) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  std::deque<std::string> queue;
  for (const auto& c : candidates) {
    if (open[c] == 0) queue.push_back(c);
  }
  Macros macros;
  while (!queue.empty()) {
    std::string n = std::move(queue.front());
    queue.pop_front();
    auto it = rules_by_name.find(n);
    if (it == rules_by_name.end()) continue;
    auto e = expand_with_known_macros(*it->second, terminal_names, macros);
    if (!e) continue;
    macros.emplace(n, std::move(*e));
    if (auto d = dependents.find(n); d != dependents.end()) {
      for (const auto& dep : d->second) {
        auto o = open.find(dep);
        if (o != open.end() && --o->second == 0) queue.push_back(dep);
      }
    }
  }
  return macros;
}

GrammarExpr rewrite_macros(const GrammarExpr& expr, const NameSet& terminal_names, const Macros& macros) {
  switch (expr.kind()) {
    case GrammarExprKind::Ref: {
      const auto& name = expr.as<G::RefNode>()->name;
      if (!terminal_names.contains(name)) {
        if (auto it = macros.find(name); it != macros.end()) return it->second.expr;
      }
      return expr;
    }
    case GrammarExprKind::Group:
      return G::group(rewrite_macros(*expr.as<G::GroupNode>()->expr, terminal_names, macros));
    case GrammarExprKind::Repeat: {
      const auto* r = expr.as<G::RepeatNode>();
      return G::repeat(rewrite_macros(*r->expr, terminal_names, macros), r->quantifier);
    }
    case GrammarExprKind::Sequence: {
      std::vector<GrammarExpr> out;
      for (const auto& i : expr.as<G::SequenceNode>()->items) out.push_back(rewrite_macros(i, terminal_names, macros));
      return G::sequence(std::move(out));
    }
    case GrammarExprKind::Choice: {
      std::vector<GrammarExpr> out;
      for (const auto& i : expr.as<G::ChoiceNode>()->alternatives) {
        out.push_back(rewrite_macros(i, terminal_names, macros));
      }
      return G::choice(std::move(out));
    }
    case GrammarExprKind::Exclude: {
      const auto* n = expr.as<G::ExcludeNode>();
      return G::exclude(rewrite_macros(*n->left, terminal_names, macros), rewrite_macros(*n->right, terminal_names, macros));
    }
    case GrammarExprKind::Intersect: {
      const auto* n = expr.as<G::IntersectNode>();
      return G::intersect(rewrite_macros(*n->left, terminal_names, macros),
                          rewrite_macros(*n->right, terminal_names, macros));
    }
    default: return expr;
  }
}

bool compress_right_linear_grammar_impl(NamedGrammar& grammar, size_t min_parser_rules, bool profile) {
  if (has_partitions_or_ignore(grammar)) return false;
  const size_t parser_rules = static_cast<size_t>(
      std::count_if(grammar.rules.begin(), grammar.rules.end(), [](const NamedRule& r) { return !r.is_terminal; }));
  if (parser_rules < min_parser_rules) return false;
  // The walks below recurse once per nesting level.
  if (!nesting_ok(grammar.rules)) return false;
  Vocabulary v;
  fill_vocabulary(v, grammar.rules);
  const Macros macros = discover_macros(v.by_name, v.terminal_names, v.parser_rule_names, grammar.start);
  NameSet region;
  for (const auto& n : v.parser_rule_names) {
    if (!macros.contains(n)) region.insert(n);
  }
  auto b = RightLinearBuilder::make(region, grammar.start);
  if (!b) return false;
  std::vector<std::string> order(region.begin(), region.end());
  std::sort(order.begin(), order.end());
  for (const auto& n : order) {
    const GrammarExpr e = rewrite_macros(*v.by_name.at(n), v.terminal_names, macros);
    if (!b->compile(e, b->state_of_name.at(n), b->accept_state)) return false;
  }
  ExprNFA nfa = std::move(b->builder).build();
  nfa.direct_emit = true;
  nfa.direct_regular_parser = true;
  const size_t states = nfa.nfa.states.size();
  const size_t edges = count_edges(nfa);
  const size_t input_rules = grammar.rules.size();
  std::vector<NamedRule> kept;
  for (auto& r : v.merged) {
    if (r.is_terminal) kept.push_back(std::move(r));
  }
  kept.push_back(NamedRule{grammar.start, G::expr_nfa(std::move(nfa)), false, false});
  grammar.rules = std::move(kept);
  if (profile && profile_on()) {
    std::fputs(fmt::format("[zorvane/profile][right_linear_compression] selected=true input_rules={} "
                           "parser_rules={} macros={} nfa_states={} nfa_transitions={}\n",
                           input_rules, parser_rules, macros.size(), states, edges)
                   .c_str(),
               stderr);
  }
  return true;
}

bool compress_large_right_linear_grammar(NamedGrammar& grammar) {
  const std::string table = lower_trimmed(util::switches::glr_table_construction());
  if (table == "lalr" || table == "legacy" || table == "core-lac" || table == "row-bisim" ||
      table == "legacy-row-bisim") {
    return false;
  }
  const std::string disable = lower_trimmed(util::switches::disable_right_linear_compression());
  if (disable == "1" || disable == "on" || disable == "yes" || disable == "true") return false;
  if (compress_right_linear_grammar_impl(grammar, kMinParserRules, true)) return true;
  if (has_partitions_or_ignore(grammar)) return false;
  if (!nesting_ok(grammar.rules)) return false;

  Vocabulary v;
  fill_vocabulary(v, grammar.rules);
  const Macros macros = discover_macros(v.by_name, v.terminal_names, v.parser_rule_names, grammar.start);
  auto start_it = v.by_name.find(grammar.start);
  if (start_it == v.by_name.end()) return false;
  const auto* choice = start_it->second->as<G::ChoiceNode>();
  if (choice == nullptr || choice->alternatives.empty()) return false;

  std::string new_name;
  for (uint64_t n = 0;; ++n) {
    new_name = fmt::format("__zorvane_regular_region_{}", n);
    if (!v.by_name.contains(new_name)) break;
  }

  struct Found {
    size_t index;
    ExprNFA nfa;
    size_t region_size;
  };
  std::optional<Found> found;
  for (size_t i = 0; i < choice->alternatives.size() && !found; ++i) {
    const GrammarExpr a = rewrite_macros(choice->alternatives[i], v.terminal_names, macros);
    std::deque<std::string> queue;
    for (const auto& d : nonterminal_dependencies(a, v.terminal_names)) queue.push_back(d);
    NameSet region;
    bool missing = false;
    while (!queue.empty() && !missing) {
      std::string n = std::move(queue.front());
      queue.pop_front();
      if (macros.contains(n) || region.contains(n)) continue;
      region.insert(n);
      auto it = v.by_name.find(n);
      if (it == v.by_name.end()) {
        missing = true;
        break;
      }
      const GrammarExpr body = rewrite_macros(*it->second, v.terminal_names, macros);
      for (const auto& d : nonterminal_dependencies(body, v.terminal_names)) queue.push_back(d);
    }
    if (missing || region.size() < kMinParserRules) continue;
    NameSet names = region;
    names.insert(new_name);
    auto b = RightLinearBuilder::make(names, new_name);
    if (!b->compile(a, b->state_of_name.at(new_name), b->accept_state)) continue;
    std::vector<std::string> order(region.begin(), region.end());
    std::sort(order.begin(), order.end());
    bool ok = true;
    for (const auto& n : order) {
      const GrammarExpr e = rewrite_macros(*v.by_name.at(n), v.terminal_names, macros);
      if (!b->compile(e, b->state_of_name.at(n), b->accept_state)) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    ExprNFA nfa = std::move(b->builder).build();
    nfa.direct_emit = true;
    found = Found{i, std::move(nfa), region.size()};
  }
  if (!found) return false;

  // Repeated names were merged above; the rewritten grammar uses that form
  // so the alternative index refers to the choice that was scanned.
  std::vector<NamedRule> rules = std::move(v.merged);
  auto rule_it = std::find_if(rules.begin(), rules.end(),
                              [&](const NamedRule& r) { return !r.is_terminal && r.name == grammar.start; });
  if (rule_it == rules.end()) invariant::fail_internal_invariant("start rule existed during partial right-linear discovery");
  auto* start_choice = rule_it->expr.as_mut<G::ChoiceNode>();
  if (start_choice == nullptr) invariant::fail_internal_invariant("start rule shape changed during partial compression");
  start_choice->alternatives[found->index] = G::ref(new_name);
  rules.push_back(NamedRule{new_name, G::expr_nfa(std::move(found->nfa)), false, true});
  grammar.rules = std::move(rules);
  retain_reachable_rules(grammar);
  if (profile_on()) {
    const size_t remaining = static_cast<size_t>(
        std::count_if(grammar.rules.begin(), grammar.rules.end(), [](const NamedRule& r) { return !r.is_terminal; }));
    std::fputs(fmt::format("[zorvane/profile][right_linear_partial_compression] selected=true compressed_rules={} "
                           "remaining_parser_rules={}\n",
                           found->region_size, remaining)
                   .c_str(),
               stderr);
  }
  return true;
}

void retain_reachable_rules(NamedGrammar& grammar) {
  std::unordered_map<std::string, std::vector<const GrammarExpr*>> by_name;
  for (const auto& r : grammar.rules) by_name[r.name].push_back(&r.expr);
  NameSet visited;
  std::deque<std::string> queue{grammar.start};
  while (!queue.empty()) {
    std::string n = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(n).second) continue;
    auto it = by_name.find(n);
    if (it == by_name.end()) continue;
    // Every definition of a repeated name counts (it means their choice).
    std::vector<std::string> refs;
    for (const GrammarExpr* e : it->second) collect_all_refs(*e, refs);
    std::sort(refs.begin(), refs.end());
    for (auto& r : refs) queue.push_back(std::move(r));
  }
  std::erase_if(grammar.rules, [&](const NamedRule& r) { return !visited.contains(r.name); });
}

}  // namespace zorvane::grammar::right_linear
