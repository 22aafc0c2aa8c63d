#include "zorvane/grammar/lower/terminal_exprs.hpp"

#include <deque>
#include <utility>

#include <fmt/format.h>

#include "zorvane/error/catch.hpp"
#include "zorvane/grammar/lower/depth_guard.hpp"
#include "zorvane/grammar/model/expr_nfa.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/expression_labeled_nfa.hpp"

namespace zorvane::grammar {

namespace {

using G = GrammarExpr;

std::string char_class_text(const G::CharClassNode& c) {
  return c.negated ? fmt::format("[^{}]", c.body) : fmt::format("[{}]", c.body);
}

Result<std::vector<lexer::Expr>> convert_list(const std::vector<GrammarExpr>& items,
                                              const TerminalRuleTable& rules,
                                              TerminalExprCache& cache,
                                              std::unordered_set<std::string>& visiting) {
  std::vector<lexer::Expr> out;
  out.reserve(items.size());
  for (const GrammarExpr& item : items) {
    auto e = grammar_expr_to_expr(item, rules, cache, visiting);
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

Result<lexer::Expr> grammar_expr_to_expr(const GrammarExpr& expr, const TerminalRuleTable& rules,
                                         TerminalExprCache& cache,
                                         std::unordered_set<std::string>& visiting) {
  ZORVANE_LOWERING_DEPTH_GUARD();
  using lexer::Expr;
  switch (expr.kind()) {
    case GrammarExprKind::Ref: {
      const std::string& name = expr.as<G::RefNode>()->name;
      if (auto it = cache.find(name); it != cache.end()) return Expr::shared(it->second);
      auto rule = rules.find(name);
      if (rule == rules.end()) {
        return std::unexpected(Error::grammar_parse(fmt::format(
            "unresolved Ref({}) in terminal body \xE2\x80\x94 not found in terminal rules", name)));
      }
      if (!visiting.insert(name).second) {
        return std::unexpected(
            Error::grammar_parse(fmt::format("cycle detected in terminal rule references: {}", name)));
      }
      auto body = grammar_expr_to_expr(*rule->second, rules, cache, visiting);
      if (!body) return body;
      auto handle = std::make_shared<const Expr>(std::move(*body));
      cache[name] = handle;
      visiting.erase(name);
      return Expr::shared(std::move(handle));
    }
    case GrammarExprKind::Group:
      return grammar_expr_to_expr(*expr.as<G::GroupNode>()->expr, rules, cache, visiting);
    case GrammarExprKind::Sequence:
    case GrammarExprKind::Choice: {
      const bool seq = expr.kind() == GrammarExprKind::Sequence;
      const auto& items =
          seq ? expr.as<G::SequenceNode>()->items : expr.as<G::ChoiceNode>()->alternatives;
      auto list = convert_list(items, rules, cache, visiting);
      if (!list) return std::unexpected(std::move(list.error()));
      if (list->size() == 1) return std::move((*list)[0]);
      return seq ? Expr::seq(std::move(*list)) : Expr::choice(std::move(*list));
    }
    case GrammarExprKind::Epsilon:
      return Expr::epsilon();
    case GrammarExprKind::Exclude:
    case GrammarExprKind::Intersect: {
      const GrammarExpr* left;
      const GrammarExpr* right;
      if (auto* x = expr.as<G::ExcludeNode>()) {
        left = x->left.get();
        right = x->right.get();
      } else {
        left = expr.as<G::IntersectNode>()->left.get();
        right = expr.as<G::IntersectNode>()->right.get();
      }
      auto l = grammar_expr_to_expr(*left, rules, cache, visiting);
      if (!l) return l;
      auto r = grammar_expr_to_expr(*right, rules, cache, visiting);
      if (!r) return r;
      return expr.kind() == GrammarExprKind::Exclude ? Expr::exclude(std::move(*l), std::move(*r))
                                                     : Expr::intersect(std::move(*l), std::move(*r));
    }
    case GrammarExprKind::Repeat: {
      const auto* r = expr.as<G::RepeatNode>();
      auto inner = grammar_expr_to_expr(*r->expr, rules, cache, visiting);
      if (!inner) return inner;
      const Quantifier& q = r->quantifier;
      switch (q.kind) {
        case QuantifierKind::Optional:
          return Expr::repeat(std::move(*inner), 0, 1);
        case QuantifierKind::ZeroOrMore:
          return Expr::repeat(std::move(*inner), 0, std::nullopt);
        case QuantifierKind::OneOrMore:
          return Expr::repeat(std::move(*inner), 1, std::nullopt);
        case QuantifierKind::Range:
          return Expr::repeat(std::move(*inner), q.min, q.max);
      }
      return Expr::epsilon();
    }
    case GrammarExprKind::Literal:
      return Expr::u8seq(expr.as<G::LiteralNode>()->bytes);
    case GrammarExprKind::SpecialToken:
      return std::unexpected(Error::grammar_parse(
          fmt::format("@token({}) cannot be composed inside a byte terminal expression",
                      expr.as<G::SpecialTokenNode>()->token_id)));
    case GrammarExprKind::CharClass: {
      const auto* c = expr.as<G::CharClassNode>();
      return lexer::parse_regex(char_class_text(*c), c->utf8);
    }
    case GrammarExprKind::Regex:
      return lexer::parse_regex(expr.as<G::RegexNode>()->pattern, true);
    case GrammarExprKind::LexerDfa:
      return Expr::dfa(expr.as<G::LexerDfaNode>()->dfa);
    case GrammarExprKind::AnyByte:
      return Expr::u8class(lexer::U8Set::full());
    case GrammarExprKind::SeparatedSequence:
      return std::unexpected(Error::grammar_parse(
          "GrammarExpr::SeparatedSequence cannot appear inside a terminal rule"));
    case GrammarExprKind::ExprNFA: {
      const ExprNFA& nfa = *expr.as<G::ExprNfaNode>()->nfa;
      auto symbols = convert_list(nfa.symbols, rules, cache, visiting);
      if (!symbols) return std::unexpected(std::move(symbols.error()));
      // The lexer compiler unwinds on resource limits and broken
      // invariants; this entry is called from outside lowering too (the ZORV
      // and JSON Schema front ends), so they become grammar errors here.
      auto compiled = error::catch_grammar_unwinding(
          [&] { return lexer::compile_expression_labeled_nfa(nfa.nfa, *symbols); });
      if (!compiled) return std::unexpected(std::move(compiled.error()));
      auto& dfa = *compiled;
      if (!dfa) return std::unexpected(Error::grammar_parse(std::move(dfa.error())));
      return Expr::dfa(std::make_shared<const lexer::DFA>(std::move(*dfa)));
    }
  }
  return Expr::epsilon();
}

TerminalRuleTable terminal_rule_table(const NamedGrammar& grammar) {
  TerminalRuleTable table;
  for (const NamedRule& rule : grammar.rules) {
    if (rule.is_terminal) table[rule.name] = &rule.expr;
  }
  return table;
}

Result<std::map<std::string, lexer::Expr>> resolved_named_terminal_exprs(
    const NamedGrammar& grammar) {
  const TerminalRuleTable table = terminal_rule_table(grammar);
  TerminalExprCache cache;
  std::map<std::string, lexer::Expr> out;
  for (const NamedRule& rule : grammar.rules) {
    if (!rule.is_terminal || rule.is_internal ||
        rule.expr.kind() == GrammarExprKind::SpecialToken) {
      continue;
    }
    lexer::Expr tree;
    if (auto it = cache.find(rule.name); it != cache.end()) {
      tree = *it->second;
    } else {
      std::unordered_set<std::string> visiting{rule.name};
      auto converted = grammar_expr_to_expr(rule.expr, table, cache, visiting);
      if (!converted) return std::unexpected(std::move(converted.error()));
      tree = std::move(*converted);
      cache[rule.name] = std::make_shared<const lexer::Expr>(tree);
    }
    out.insert_or_assign(rule.name, std::move(tree));
  }
  return out;
}

Result<std::vector<lexer::Expr>> resolve_terminal_subexpressions(
    const NamedGrammar& grammar, const std::vector<GrammarExpr>& expressions) {
  const TerminalRuleTable table = terminal_rule_table(grammar);
  TerminalExprCache cache;
  std::vector<lexer::Expr> out;
  out.reserve(expressions.size());
  for (const GrammarExpr& e : expressions) {
    std::unordered_set<std::string> visiting;
    auto converted = grammar_expr_to_expr(e, table, cache, visiting);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

bool grammar_expr_is_nullable(const GrammarExpr& expr, const NullableTable& nullable) {
  switch (expr.kind()) {
    case GrammarExprKind::Ref: {
      auto it = nullable.find(expr.as<G::RefNode>()->name);
      return it != nullable.end() && it->second;
    }
    case GrammarExprKind::Group:
      return grammar_expr_is_nullable(*expr.as<G::GroupNode>()->expr, nullable);
    case GrammarExprKind::Sequence:
      for (const auto& item : expr.as<G::SequenceNode>()->items) {
        if (!grammar_expr_is_nullable(item, nullable)) return false;
      }
      return true;
    case GrammarExprKind::Choice:
      for (const auto& alt : expr.as<G::ChoiceNode>()->alternatives) {
        if (grammar_expr_is_nullable(alt, nullable)) return true;
      }
      return false;
    case GrammarExprKind::Epsilon:
      return true;
    case GrammarExprKind::Exclude: {
      const auto* x = expr.as<G::ExcludeNode>();
      return grammar_expr_is_nullable(*x->left, nullable) &&
             !grammar_expr_is_nullable(*x->right, nullable);
    }
    case GrammarExprKind::Intersect: {
      const auto* x = expr.as<G::IntersectNode>();
      return grammar_expr_is_nullable(*x->left, nullable) &&
             grammar_expr_is_nullable(*x->right, nullable);
    }
    case GrammarExprKind::Repeat: {
      const auto* r = expr.as<G::RepeatNode>();
      switch (r->quantifier.kind) {
        case QuantifierKind::Optional:
        case QuantifierKind::ZeroOrMore:
          return true;
        case QuantifierKind::OneOrMore:
          return grammar_expr_is_nullable(*r->expr, nullable);
        case QuantifierKind::Range:
          return r->quantifier.min == 0 || grammar_expr_is_nullable(*r->expr, nullable);
      }
      return false;
    }
    case GrammarExprKind::Literal:
      return expr.as<G::LiteralNode>()->bytes.empty();
    case GrammarExprKind::SpecialToken:
    case GrammarExprKind::AnyByte:
      return false;
    case GrammarExprKind::CharClass: {
      const auto* c = expr.as<G::CharClassNode>();
      return lexer::parse_regex(char_class_text(*c), c->utf8).is_nullable();
    }
    case GrammarExprKind::Regex:
      return lexer::parse_regex(expr.as<G::RegexNode>()->pattern, true).is_nullable();
    case GrammarExprKind::LexerDfa:
      return lexer::Expr::dfa(expr.as<G::LexerDfaNode>()->dfa).is_nullable();
    case GrammarExprKind::SeparatedSequence: {
      const auto* s = expr.as<G::SeparatedSequenceNode>();
      if (!s->allow_empty) return false;
      for (const auto& item : s->items) {
        const auto& q = item.quantifier;
        const bool mandatory = !q || q->kind == QuantifierKind::OneOrMore ||
                               (q->kind == QuantifierKind::Range && q->min >= 1);
        if (mandatory && !grammar_expr_is_nullable(item.expr, nullable)) return false;
      }
      return true;
    }
    case GrammarExprKind::ExprNFA: {
      const ExprNFA& a = *expr.as<G::ExprNfaNode>()->nfa;
      const size_t n = a.nfa.states.size();
      std::vector<bool> visited(n, false);
      std::vector<int8_t> symbol_nullable(a.symbols.size(), -1);
      std::deque<uint32_t> queue;
      auto enqueue = [&](uint32_t s) {
        if (s < n && !visited[s]) {
          visited[s] = true;
          queue.push_back(s);
        }
      };
      for (uint32_t s : a.nfa.start_states) enqueue(s);
      while (!queue.empty()) {
        const uint32_t s = queue.front();
        queue.pop_front();
        const auto& state = a.nfa.states[s];
        if (state.is_accepting) return true;
        for (uint32_t t : state.epsilons) enqueue(t);
        for (const auto& [label, targets] : state.transitions) {
          if (label < 0 || static_cast<size_t>(label) >= a.symbols.size()) continue;
          int8_t& memo = symbol_nullable[static_cast<size_t>(label)];
          if (memo < 0) memo = grammar_expr_is_nullable(a.symbols[label], nullable) ? 1 : 0;
          if (memo == 1) {
            for (uint32_t t : targets) enqueue(t);
          }
        }
      }
      return false;
    }
  }
  return false;
}

void push_grammar_expr_children(const GrammarExpr& e, std::vector<const GrammarExpr*>& stack,
                                bool with_nfa_symbols) {
  switch (e.kind()) {
    case GrammarExprKind::Group:
      stack.push_back(e.as<G::GroupNode>()->expr.get());
      break;
    case GrammarExprKind::Repeat:
      stack.push_back(e.as<G::RepeatNode>()->expr.get());
      break;
    case GrammarExprKind::Sequence:
      for (const auto& i : e.as<G::SequenceNode>()->items) stack.push_back(&i);
      break;
    case GrammarExprKind::Choice:
      for (const auto& i : e.as<G::ChoiceNode>()->alternatives) stack.push_back(&i);
      break;
    case GrammarExprKind::Exclude:
      stack.push_back(e.as<G::ExcludeNode>()->left.get());
      stack.push_back(e.as<G::ExcludeNode>()->right.get());
      break;
    case GrammarExprKind::Intersect:
      stack.push_back(e.as<G::IntersectNode>()->left.get());
      stack.push_back(e.as<G::IntersectNode>()->right.get());
      break;
    case GrammarExprKind::SeparatedSequence: {
      const auto* s = e.as<G::SeparatedSequenceNode>();
      for (const auto& i : s->items) stack.push_back(&i.expr);
      stack.push_back(s->separator.get());
      break;
    }
    case GrammarExprKind::ExprNFA:
      if (with_nfa_symbols) {
        for (const auto& sym : e.as<G::ExprNfaNode>()->nfa->symbols) stack.push_back(&sym);
      }
      break;
    default:
      break;
  }
}

uint64_t grammar_expr_node_count(const GrammarExpr& expr) {
  uint64_t count = 0;
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    ++count;
    push_grammar_expr_children(*e, stack, false);
  }
  return count;
}

void collect_terminal_rule_refs(const GrammarExpr& expr, std::unordered_set<std::string>& out) {
  std::vector<const GrammarExpr*> stack{&expr};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    if (auto* r = e->as<G::RefNode>()) out.insert(r->name);
    push_grammar_expr_children(*e, stack, true);
  }
}

Result<void> check_grammar_expr_nesting(const GrammarExpr& expr) {
  std::vector<std::pair<const GrammarExpr*, uint32_t>> stack{{&expr, 1}};
  std::vector<const GrammarExpr*> children;
  while (!stack.empty()) {
    auto [e, depth] = stack.back();
    stack.pop_back();
    if (depth > detail::kMaxLoweringDepth) {
      return std::unexpected(detail::LoweringDepthGuard::tree_error());
    }
    children.clear();
    push_grammar_expr_children(*e, children, true);
    for (const GrammarExpr* c : children) stack.emplace_back(c, depth + 1);
  }
  return {};
}

std::string regex_escape_byte(uint8_t byte) {
  switch (byte) {
    case '$': case '(': case ')': case '*': case '+': case '.': case '?': case '[': case ']':
    case '\\': case '^': case '{': case '}': case '|':
      return std::string{'\\', static_cast<char>(byte)};
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '"':
      return "\\\"";
    default:
      break;
  }
  if (byte < 0x20 || byte > 0x7E) return fmt::format("\\x{:02x}", byte);
  return std::string(1, static_cast<char>(byte));
}

}  // namespace zorvane::grammar
