#include "zorvane/grammar/model/named_grammar.hpp"

namespace zorvane::grammar {

std::unordered_set<std::string> NamedGrammar::terminal_names_set() const {
  std::unordered_set<std::string> names;
  for (const NamedRule& rule : rules) {
    if (rule.is_terminal) names.insert(rule.name);
  }
  return names;
}

std::set<std::vector<uint8_t>> NamedGrammar::emitted_anonymous_literals() const {
  std::set<std::vector<uint8_t>> out;
  // Explicit stack: rule bodies come from outside text.
  std::vector<const GrammarExpr*> stack;
  for (const NamedRule& rule : rules) {
    if (rule.is_terminal) continue;
    stack.push_back(&rule.expr);
    while (!stack.empty()) {
      const GrammarExpr* e = stack.back();
      stack.pop_back();
      // Children are pushed in reverse so they are visited in order; the
      // result is a set, but keeping the walk order makes it easy to follow.
      auto push_all = [&](const std::vector<GrammarExpr>& v) {
        for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back(&*it);
      };
      switch (e->kind()) {
        case GrammarExprKind::Literal: {
          const auto& bytes = e->as<GrammarExpr::LiteralNode>()->bytes;
          if (!bytes.empty()) out.insert(bytes);
          break;
        }
        case GrammarExprKind::Group:
          if (const auto& c = e->as<GrammarExpr::GroupNode>()->expr) stack.push_back(c.get());
          break;
        case GrammarExprKind::Repeat:
          if (const auto& c = e->as<GrammarExpr::RepeatNode>()->expr) stack.push_back(c.get());
          break;
        case GrammarExprKind::Sequence:
          push_all(e->as<GrammarExpr::SequenceNode>()->items);
          break;
        case GrammarExprKind::Choice:
          push_all(e->as<GrammarExpr::ChoiceNode>()->alternatives);
          break;
        case GrammarExprKind::SeparatedSequence: {
          const auto* n = e->as<GrammarExpr::SeparatedSequenceNode>();
          for (auto it = n->items.rbegin(); it != n->items.rend(); ++it) stack.push_back(&it->expr);
          if (n->separator) stack.push_back(n->separator.get());
          break;
        }
        case GrammarExprKind::ExprNFA: {
          const auto* n = e->as<GrammarExpr::ExprNfaNode>();
          if (n->nfa) push_all(n->nfa->symbols);
          break;
        }
        default:
          break;
      }
    }
  }
  return out;
}

void NamedGrammar::set_literal_lexer_partition(std::set<std::vector<uint8_t>> literals,
                                               const std::string& partition) {
  for (const auto& literal : literals) literal_lexer_partitions[literal] = partition;
}

}  // namespace zorvane::grammar
