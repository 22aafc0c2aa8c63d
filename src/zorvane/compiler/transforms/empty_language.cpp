#include "zorvane/compiler/transforms/empty_language.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/runtime_residual/residual_arena.hpp"

namespace zorvane::compiler {

using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;
using grammar::Terminal;
using lexer::Expr;

namespace {

enum class Language : uint8_t { Empty, NonEmpty, Unknown };

void push_children(const Expr& e, std::vector<const Expr*>& out) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::IntersectNode>) {
          out.push_back(n.expr.get());
          out.push_back(n.intersect.get());
        } else if constexpr (std::is_same_v<N, Expr::ExcludeNode>) {
          out.push_back(n.expr.get());
          out.push_back(n.exclude.get());
        } else if constexpr (std::is_same_v<N, Expr::SeqNode> || std::is_same_v<N, Expr::ChoiceNode>) {
          for (const Expr& item : n.items) out.push_back(&item);
        } else if constexpr (std::is_same_v<N, Expr::RepeatNode>) {
          out.push_back(n.expr.get());
        } else if constexpr (std::is_same_v<N, Expr::SharedNode>) {
          out.push_back(n.expr.get());
        }
      },
      e.node());
}

// The node's language from its children's (already known) languages.
Language combine(const Expr& e, const std::unordered_map<const Expr*, Language>& known) {
  auto of = [&](const Expr* child) { return known.at(child); };
  switch (e.kind()) {
    case lexer::ExprKind::U8Seq:
    case lexer::ExprKind::Epsilon:
      return Language::NonEmpty;
    case lexer::ExprKind::U8Class:
      return e.as<Expr::U8ClassNode>()->set.is_empty() ? Language::Empty : Language::NonEmpty;
    case lexer::ExprKind::Dfa: {
      const auto& dfa = e.as<Expr::DfaNode>()->dfa;
      if (!dfa || dfa->num_states() == 0) return Language::Unknown;
      return dfa->min_match_byte_len() ? Language::NonEmpty : Language::Empty;
    }
    case lexer::ExprKind::Intersect: {
      const auto& n = *e.as<Expr::IntersectNode>();
      const Language a = of(n.expr.get()), b = of(n.intersect.get());
      return a == Language::Empty || b == Language::Empty ? Language::Empty : Language::Unknown;
    }
    case lexer::ExprKind::Exclude: {
      const auto& n = *e.as<Expr::ExcludeNode>();
      const Language a = of(n.expr.get());
      if (a == Language::Empty) return Language::Empty;
      return of(n.exclude.get()) == Language::Empty ? a : Language::Unknown;
    }
    case lexer::ExprKind::Seq: {
      Language out = Language::NonEmpty;
      for (const Expr& item : e.as<Expr::SeqNode>()->items) {
        const Language l = of(&item);
        if (l == Language::Empty) return Language::Empty;
        if (l == Language::Unknown) out = Language::Unknown;
      }
      return out;
    }
    case lexer::ExprKind::Choice: {
      Language out = Language::Empty;
      for (const Expr& item : e.as<Expr::ChoiceNode>()->items) {
        const Language l = of(&item);
        if (l == Language::NonEmpty) return Language::NonEmpty;
        if (l == Language::Unknown) out = Language::Unknown;
      }
      return out;
    }
    case lexer::ExprKind::Repeat: {
      const auto& n = *e.as<Expr::RepeatNode>();
      if (n.max && *n.max < n.min) return Language::Unknown;
      return n.min == 0 ? Language::NonEmpty : of(n.expr.get());
    }
    case lexer::ExprKind::Shared:
      return of(e.as<Expr::SharedNode>()->expr.get());
  }
  return Language::Unknown;
}

// Post-order over the tree with an explicit stack (expressions can nest
// deeper than the call stack allows); shared subexpressions are visited once.
Language structural_language(const Expr& root) {
  std::unordered_map<const Expr*, Language> known;
  std::vector<std::pair<const Expr*, bool>> stack{{&root, false}};
  std::vector<const Expr*> children;
  while (!stack.empty()) {
    auto [e, expanded] = stack.back();
    stack.pop_back();
    if (known.contains(e)) continue;
    if (expanded) {
      known.emplace(e, combine(*e, known));
      continue;
    }
    stack.emplace_back(e, true);
    children.clear();
    push_children(*e, children);
    for (const Expr* child : children) {
      if (!known.contains(child)) stack.emplace_back(child, false);
    }
  }
  return known.at(&root);
}

// Exact emptiness by a bounded derivative search, drawing on `states_left`;
// undecided counts as non-empty so that nothing is pruned on a guess.
bool residual_search_says_empty(const Expr& expr, uint64_t& states_left) {
  const uint64_t states = std::min(kEmptyTerminalSearchStates, states_left);
  if (states == 0) return false;
  auto built = lexer::ResidualArena::from_expr(expr);
  if (!built) return false;
  auto& [arena, root] = *built;
  if (arena.nullable(root)) return false;
  lexer::ResidualLivenessBudget budget{.max_states = states, .max_transitions = states * 64};
  auto future = arena.has_future_with_work_budget(root, budget);
  states_left -= std::min(states_left, budget.states_used);
  return future && !*future;
}

bool expr_language_is_empty_within(const Expr& expr, uint64_t& states_left) {
  switch (structural_language(expr)) {
    case Language::Empty: return true;
    case Language::NonEmpty: return false;
    case Language::Unknown: break;
  }
  return residual_search_says_empty(expr, states_left);
}

bool terminal_language_is_empty_within(const Terminal& terminal, uint64_t& states_left) {
  if (const auto* p = terminal.as<Terminal::Pattern>()) {
    return expr_language_is_empty_within(lexer::parse_regex(p->pattern, p->utf8), states_left);
  }
  if (const auto* e = terminal.as<Terminal::Expr>()) return expr_language_is_empty_within(e->expr, states_left);
  return false;
}

std::string start_display_name(const GrammarDef& g) {
  auto it = g.nonterminal_names.find(g.start);
  return it != g.nonterminal_names.end() ? it->second : fmt::format("N{}", g.start);
}

// Removes automaton transitions on empty terminals and into states that
// cannot reach acceptance; answers whether a start state can still reach an
// accepting state.
bool prune_automaton(grammar::DirectRegularAutomaton& a, const std::vector<bool>& empty_terminal,
                     size_t& removed) {
  const size_t n = a.states.size();
  auto terminal_empty = [&](uint32_t t) { return t < empty_terminal.size() && empty_terminal[t]; };
  // Co-reachability over the reversed edges that survive the terminal test.
  std::vector<std::vector<uint32_t>> reverse(n);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t t : a.states[s].epsilons) {
      if (t < n) reverse[t].push_back(s);
    }
    for (const auto& [terminal, targets] : a.states[s].transitions) {
      if (terminal_empty(terminal)) continue;
      for (uint32_t t : targets) {
        if (t < n) reverse[t].push_back(s);
      }
    }
  }
  std::vector<bool> live(n, false);
  std::deque<uint32_t> queue;
  for (uint32_t s = 0; s < n; ++s) {
    if (a.states[s].is_accepting) {
      live[s] = true;
      queue.push_back(s);
    }
  }
  while (!queue.empty()) {
    const uint32_t s = queue.front();
    queue.pop_front();
    for (uint32_t p : reverse[s]) {
      if (!live[p]) {
        live[p] = true;
        queue.push_back(p);
      }
    }
  }
  bool any_live_start = false;
  for (uint32_t s : a.start_states) any_live_start = any_live_start || (s < n && live[s]);
  if (!any_live_start) return false;
  auto dead = [&](uint32_t t) { return t < n && !live[t]; };
  for (auto& state : a.states) {
    removed += static_cast<size_t>(std::erase_if(state.epsilons, dead));
    for (auto it = state.transitions.begin(); it != state.transitions.end();) {
      if (terminal_empty(it->first)) {
        removed += it->second.size();
        it = state.transitions.erase(it);
        continue;
      }
      removed += static_cast<size_t>(std::erase_if(it->second, dead));
      it = it->second.empty() ? state.transitions.erase(it) : std::next(it);
    }
  }
  return true;
}

}  // namespace

bool expr_language_is_empty(const Expr& expr) {
  uint64_t states_left = kEmptyTerminalSearchStates;
  return expr_language_is_empty_within(expr, states_left);
}

bool terminal_language_is_empty(const Terminal& terminal) {
  uint64_t states_left = kEmptyTerminalSearchStates;
  return terminal_language_is_empty_within(terminal, states_left);
}

Result<EmptyLanguagePruning> prune_empty_language(GrammarDef& g) {
  EmptyLanguagePruning out;
  uint32_t terminal_bound = 0;
  for (const Terminal& t : g.terminals) terminal_bound = std::max(terminal_bound, t.id() + 1);
  std::vector<bool> empty_terminal(terminal_bound, false);
  uint64_t states_left = kEmptyLanguageSearchStates;
  for (const Terminal& t : g.terminals) {
    if (terminal_language_is_empty_within(t, states_left)) {
      empty_terminal[t.id()] = true;
      ++out.empty_terminals;
    }
  }
  auto terminal_empty = [&](uint32_t t) { return t < empty_terminal.size() && empty_terminal[t]; };

  // Productive nonterminals by counting, per rule, the right-hand-side
  // nonterminals not yet known productive (linear in the symbols).
  const uint32_t nts = g.num_nonterminals();
  std::vector<bool> productive(nts, false);
  auto is_productive = [&](uint32_t nt) { return nt < nts && productive[nt]; };
  std::vector<uint32_t> pending(g.rules.size(), 0);
  std::vector<bool> blocked(g.rules.size(), false);  // holds an empty terminal
  std::vector<std::vector<uint32_t>> uses(nts);      // nonterminal -> rules mentioning it
  std::vector<uint32_t> ready;
  for (uint32_t r = 0; r < g.rules.size(); ++r) {
    for (const Symbol& s : g.rules[r].rhs) {
      if (s.is_terminal()) {
        blocked[r] = blocked[r] || terminal_empty(s.id);
      } else {
        ++pending[r];
        uses[s.id].push_back(r);
      }
    }
    if (!blocked[r] && pending[r] == 0) ready.push_back(r);
  }
  while (!ready.empty()) {
    const uint32_t r = ready.back();
    ready.pop_back();
    const uint32_t lhs = g.rules[r].lhs;
    if (productive[lhs]) continue;
    productive[lhs] = true;
    for (uint32_t u : uses[lhs]) {
      // A rule naming the same nonterminal twice is counted once per mention.
      if (--pending[u] == 0 && !blocked[u]) ready.push_back(u);
    }
  }

  std::optional<grammar::DirectRegularAutomaton> automaton = g.direct_regular_automaton;
  bool automaton_live = false;
  if (automaton) automaton_live = prune_automaton(*automaton, empty_terminal, out.removed_automaton_transitions);
  if (!is_productive(g.start) && !automaton_live) {
    return std::unexpected(Error::compilation(fmt::format(
        "grammar has an empty language: start rule '{}' derives no sentence", start_display_name(g))));
  }
  // A dead automaton keeps its shape (the rules carry the language); a live
  // one loses the transitions that lead nowhere.
  if (automaton_live) g.direct_regular_automaton = std::move(automaton);

  auto rule_is_productive = [&](const Rule& rule) {
    for (const Symbol& s : rule.rhs) {
      if (s.is_terminal() ? terminal_empty(s.id) : !is_productive(s.id)) return false;
    }
    return true;
  };
  const size_t before = g.rules.size();
  std::erase_if(g.rules, [&](const Rule& rule) { return !rule_is_productive(rule); });
  out.removed_rules = before - g.rules.size();
  return out;
}

}  // namespace zorvane::compiler
