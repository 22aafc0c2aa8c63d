// Test helpers for lowerings driven directly on a `Lowerer`: a lowering
// state over an empty document with the builtins installed, the language of
// one expression (nonterminal references expanded a few levels, terminals
// resolved by the grammar's terminal conversion), and printing.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "json_schema/grammar_language.hpp"
#include "zorvane/grammar/lower/terminal_exprs.hpp"
#include "zorvane/grammar/zorv/printer.hpp"
#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {

struct LowererFixture {
  SchemaDocument document{Schema::make_true("#"), {}, {}};
  std::unique_ptr<Lowerer> lowerer;

  explicit LowererFixture(JsonSchemaConfig config = {}) {
    lowerer = std::make_unique<Lowerer>(document, config);
    lowerer->install_json_builtins();
  }
  Lowerer& operator*() { return *lowerer; }
  Lowerer* operator->() { return lowerer.get(); }
};

inline std::string dump(const GrammarExpr& e) { return grammar::zorv::dump_nt_expr_with_flavor(e); }

inline const NamedRule* find_rule(const Lowerer& l, std::string_view name) {
  for (const auto& rule : l.rules) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

inline std::string rule_text(const Lowerer& l, std::string_view name) {
  const NamedRule* rule = find_rule(l, name);
  return rule == nullptr ? "<missing>" : dump(rule->expr);
}

// References to nonterminals replaced by their bodies, `depth` levels deep.
inline GrammarExpr expand_nonterminals(const Lowerer& l, const GrammarExpr& e, int depth) {
  if (const auto* ref = e.as<GrammarExpr::RefNode>()) {
    const NamedRule* rule = find_rule(l, ref->name);
    if (rule != nullptr && !rule->is_terminal && depth > 0) {
      return expand_nonterminals(l, rule->expr, depth - 1);
    }
    return e;
  }
  auto out = e;
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, GrammarExpr::SequenceNode>) {
          for (auto& i : n.items) i = expand_nonterminals(l, i, depth);
        } else if constexpr (std::is_same_v<N, GrammarExpr::ChoiceNode>) {
          for (auto& i : n.alternatives) i = expand_nonterminals(l, i, depth);
        } else if constexpr (std::is_same_v<N, GrammarExpr::RepeatNode> ||
                             std::is_same_v<N, GrammarExpr::GroupNode>) {
          *n.expr = expand_nonterminals(l, *n.expr, depth);
        } else if constexpr (std::is_same_v<N, GrammarExpr::ExcludeNode> ||
                             std::is_same_v<N, GrammarExpr::IntersectNode>) {
          *n.left = expand_nonterminals(l, *n.left, depth);
          *n.right = expand_nonterminals(l, *n.right, depth);
        }
      },
      out.node_mut());
  return out;
}

// The language of `e` as one lexer expression.
inline lexer::Expr language_of(const Lowerer& l, const GrammarExpr& e) {
  NamedGrammar g;
  g.rules = l.rules;
  g.start = "start";
  auto resolved = grammar::resolve_terminal_subexpressions(g, {expand_nonterminals(l, e, 8)});
  EXPECT_TRUE(resolved.has_value()) << (resolved ? "" : resolved.error().message());
  return resolved ? resolved->front() : lexer::Expr::choice({});
}

// A language compiled once for many whole-text matches.
class CompiledLanguage {
 public:
  explicit CompiledLanguage(const lexer::Expr& expr) {
    std::vector<lexer::Expr> exprs{expr};
    tokenizer_ = std::make_unique<lexer::Tokenizer>(lexer::build_regex_monolithic(exprs).into_tokenizer(
        1, std::make_shared<const std::vector<lexer::Expr>>(exprs)));
  }
  bool matches(std::string_view text) const {
    uint32_t state = 0;
    for (char c : text) {
      auto next = tokenizer_->step(state, static_cast<uint8_t>(c));
      if (!next) return false;
      state = *next;
    }
    return tokenizer_->matched_terminal_bitset(state).contains(0);
  }

 private:
  std::unique_ptr<lexer::Tokenizer> tokenizer_;
};

}  // namespace zorvane::json_schema
