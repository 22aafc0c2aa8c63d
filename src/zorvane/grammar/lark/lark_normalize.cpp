#include "zorvane/grammar/lark/lark_normalize.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <unordered_set>

#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/grammar/model/expr_nfa.hpp"
#include "zorvane/grammar/rewrite/right_linear.hpp"
#include "zorvane/lexer/compiler/expression_labeled_nfa.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::grammar::lark {

namespace {

using G = GrammarExpr;

std::unexpected<Error> fail(std::string m) { return std::unexpected(Error::grammar_parse(std::move(m))); }

enum class Visit : uint8_t { Unvisited, OnPath, Finished };

}  // namespace

std::vector<std::string> lark_ref_names(const GrammarExpr& root) {
  std::vector<std::string> out;
  std::vector<const GrammarExpr*> stack{&root};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    if (const auto* ref = e->as<G::RefNode>()) out.push_back(ref->name);
    push_grammar_expr_children(*e, stack, true);
  }
  return out;
}

std::set<std::string> reachable_lark_terminal_rules(
    const std::unordered_map<std::string, std::vector<std::string>>& terminal_refs, const std::string& root) {
  std::set<std::string> seen{root};
  std::vector<std::string> work{root};
  while (!work.empty()) {
    std::string n = std::move(work.back());
    work.pop_back();
    auto it = terminal_refs.find(n);
    if (it == terminal_refs.end()) continue;
    for (const auto& r : it->second) {
      if (seen.insert(r).second) work.push_back(r);
    }
  }
  return seen;
}

Result<NamedGrammar> normalize_lark_named(NamedGrammar grammar) {
  const auto terminal_names = grammar.terminal_names_set();
  std::unordered_set<std::string> rule_names;
  for (const auto& r : grammar.rules) rule_names.insert(r.name);

  // References.
  std::unordered_map<std::string, std::vector<std::string>> refs_of;
  for (const auto& r : grammar.rules) {
    const auto refs = lark_ref_names(r.expr);
    if (terminal_names.contains(r.name)) {
      for (const auto& n : refs) {
        if (!rule_names.contains(n)) return fail(fmt::format("terminal rule {} references undefined rule {}", r.name, n));
        if (!terminal_names.contains(n)) return fail(fmt::format("terminal rule {} references nonterminal {}", r.name, n));
      }
      auto& list = refs_of[r.name];
      list.insert(list.end(), refs.begin(), refs.end());
    } else {
      for (const auto& n : refs) {
        if (!rule_names.contains(n)) return fail(fmt::format("unknown Lark rule reference {}", n));
      }
    }
  }

  // Cycles among terminals.
  std::vector<std::string> sorted_terminals(terminal_names.begin(), terminal_names.end());
  std::sort(sorted_terminals.begin(), sorted_terminals.end());
  std::unordered_map<std::string, Visit> state;
  auto visit_of = [&](const std::string& n) {
    auto it = state.find(n);
    return it == state.end() ? Visit::Unvisited : it->second;
  };
  for (const auto& t : sorted_terminals) {
    if (visit_of(t) == Visit::Finished) continue;
    std::vector<std::pair<std::string, bool>> stack{{t, false}};
    while (!stack.empty()) {
      auto [n, leaving] = std::move(stack.back());
      stack.pop_back();
      if (leaving) {
        state[n] = Visit::Finished;
        continue;
      }
      const Visit v = visit_of(n);
      if (v == Visit::Finished) continue;
      if (v == Visit::OnPath) return fail(fmt::format("cyclic Lark terminal definition involving {}", n));
      state[n] = Visit::OnPath;
      stack.emplace_back(n, true);
      std::vector<std::string> children;
      if (auto it = refs_of.find(n); it != refs_of.end()) {
        for (const auto& c : it->second) {
          if (terminal_names.contains(c)) children.push_back(c);
        }
      }
      std::sort(children.begin(), children.end());
      children.erase(std::unique(children.begin(), children.end()), children.end());
      for (auto c = children.rbegin(); c != children.rend(); ++c) {
        const Visit cv = visit_of(*c);
        if (cv == Visit::OnPath) return fail(fmt::format("cyclic Lark terminal definition involving {}", *c));
        if (cv == Visit::Finished) continue;
        stack.emplace_back(*c, false);
      }
    }
  }

  // A terminal start gets a wrapper so that the start is a rule of its own.
  NamedGrammar g;
  g.rules = std::move(grammar.rules);
  g.start = std::move(grammar.start);
  g.ignore_terminal = std::move(grammar.ignore_terminal);
  g.lexer_partitions = std::move(grammar.lexer_partitions);
  g.literal_lexer_partitions = std::move(grammar.literal_lexer_partitions);
  if (terminal_names.contains(g.start)) {
    g.rules.insert(g.rules.begin(), NamedRule{"start", G::ref(g.start), true, false});
    g.start = "start";
  }
  const auto terms = g.terminal_names_set();

  std::set<std::string> roots;
  if (terms.contains(g.start)) roots.insert(g.start);
  if (g.ignore_terminal) roots.insert(*g.ignore_terminal);
  for (const auto& [name, part] : g.lexer_partitions) roots.insert(name);
  for (const auto& r : g.rules) {
    if (r.is_terminal) continue;
    for (auto& n : lark_ref_names(r.expr)) {
      if (terms.contains(n)) roots.insert(std::move(n));
    }
  }

  // Large terminal graphs compiled once into a lexer DFA.
  std::unordered_map<std::string, std::vector<std::string>> term_refs;
  std::map<std::string, std::vector<const GrammarExpr*>> defs;
  for (const auto& r : g.rules) {
    if (!r.is_terminal) continue;
    auto refs = lark_ref_names(r.expr);
    auto& list = term_refs[r.name];
    list.insert(list.end(), refs.begin(), refs.end());
    defs[r.name].push_back(&r.expr);
  }
  std::map<std::string, G::DfaHandle> compiled;
  size_t dfa_states = 0;
  std::set<std::string> kept;
  for (const auto& root : roots) {
    const auto reach = reachable_lark_terminal_rules(term_refs, root);
    bool done = false;
    if (reach.size() > kLargestUncompiledTerminalGraph) {
      NamedGrammar sub;
      sub.start = root;
      for (const auto& n : reach) {
        auto d = defs.find(n);
        if (d == defs.end()) return fail(fmt::format("internal error resolving Lark terminal graph rule {}", n));
        std::vector<GrammarExpr> bodies;
        for (const GrammarExpr* e : d->second) bodies.push_back(*e);
        GrammarExpr body = bodies.size() == 1 ? std::move(bodies.front()) : G::choice(std::move(bodies));
        auto tr = term_refs.find(n);
        const bool leaf = tr == term_refs.end() || tr->second.empty();
        sub.rules.push_back(NamedRule{n, std::move(body), leaf, false});
      }
      if (right_linear::compress_right_linear_grammar_impl(sub, right_linear::kMinParserRules, false)) {
        auto it = std::find_if(sub.rules.begin(), sub.rules.end(), [&](const NamedRule& r) {
          return r.name == root && !r.is_terminal && r.expr.kind() == GrammarExprKind::ExprNFA;
        });
        if (it == sub.rules.end()) {
          return fail(fmt::format("internal error compressing Lark terminal graph rooted at {}", root));
        }
        ExprNFA nfa = std::move(*it->expr.as_mut<G::ExprNfaNode>()->nfa);
        auto resolved = resolve_terminal_subexpressions(g, nfa.symbols);
        if (!resolved) return std::unexpected(resolved.error());
        auto dfa = lexer::compile_expression_labeled_nfa(nfa.nfa, *resolved);
        if (!dfa) return fail(dfa.error());
        dfa_states += dfa->num_states();
        compiled.emplace(root, std::make_shared<const lexer::DFA>(std::move(*dfa)));
        done = true;
      }
    }
    if (!done) kept.insert(reach.begin(), reach.end());
  }

  for (auto& r : g.rules) {
    if (!r.is_terminal) continue;
    r.is_internal = !roots.contains(r.name);
    if (auto c = compiled.find(r.name); c != compiled.end()) r.expr = G::lexer_dfa(c->second);
  }
  std::erase_if(g.rules, [&](const NamedRule& r) {
    return r.is_terminal && !roots.contains(r.name) && !kept.contains(r.name);
  });
  if (!compiled.empty() &&
      (util::switches::profile_compile() || util::switches::profile_compile_summary())) {
    std::fputs(fmt::format("[zorvane/profile][lark_terminal_graph] roots={} compiled={} dfa_states={}\n",
                           roots.size(), compiled.size(), dfa_states)
                   .c_str(),
               stderr);
  }
  return g;
}

}  // namespace zorvane::grammar::lark
