// Terminal safety of lowered allOf branches (see terminal_safety.hpp).
#include "zorvane/json_schema/combinators/terminal_safety.hpp"

#include <array>
#include <set>
#include <string>
#include <string_view>

namespace zorvane::json_schema::combinators {

namespace {

using grammar::GrammarExpr;
using grammar::GrammarExprKind;
using G = GrammarExpr;

constexpr std::array<std::string_view, 11> kBuiltinTerminals = {
    "JSON_BOOL",         "JSON_NULL",          "JSON_NUMBER",
    "JSON_STRING",       "JSON_INTEGER",       "JSON_KEY_STRING",
    "JSON_STRING_CHAR",  "JSON_KEY_SEPARATOR", "JSON_ITEM_SEPARATOR",
    "JSON_ADDITIONAL_KEY_COLON_SHARED", "JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED"};

// Recursion follows terminal rule bodies; `visiting` stops cycles, so the
// depth is at most the number of rules plus the expression's own nesting,
// which the lowering built (not the user).
bool safe(const GrammarExpr& expr, const std::vector<grammar::NamedRule>& rules,
          std::set<std::string>& visiting) {
  switch (expr.kind()) {
    case GrammarExprKind::Ref: {
      const std::string& name = expr.as<G::RefNode>()->name;
      for (std::string_view b : kBuiltinTerminals) {
        if (name == b) return true;
      }
      for (const auto& rule : rules) {
        if (rule.name != name) continue;
        if (!rule.is_terminal || visiting.contains(name)) return false;
        visiting.insert(name);
        const bool ok = safe(rule.expr, rules, visiting);
        visiting.erase(name);
        return ok;
      }
      return false;
    }
    case GrammarExprKind::Group:
      return safe(*expr.as<G::GroupNode>()->expr, rules, visiting);
    case GrammarExprKind::Repeat:
      return safe(*expr.as<G::RepeatNode>()->expr, rules, visiting);
    case GrammarExprKind::Sequence:
      for (const auto& e : expr.as<G::SequenceNode>()->items) {
        if (!safe(e, rules, visiting)) return false;
      }
      return true;
    case GrammarExprKind::Choice:
      for (const auto& e : expr.as<G::ChoiceNode>()->alternatives) {
        if (!safe(e, rules, visiting)) return false;
      }
      return true;
    case GrammarExprKind::Exclude:
      return safe(*expr.as<G::ExcludeNode>()->left, rules, visiting) &&
             safe(*expr.as<G::ExcludeNode>()->right, rules, visiting);
    case GrammarExprKind::Intersect:
      return safe(*expr.as<G::IntersectNode>()->left, rules, visiting) &&
             safe(*expr.as<G::IntersectNode>()->right, rules, visiting);
    case GrammarExprKind::Epsilon:
    case GrammarExprKind::Literal:
    case GrammarExprKind::CharClass:
    case GrammarExprKind::Regex:
    case GrammarExprKind::LexerDfa:
    case GrammarExprKind::AnyByte:
      return true;
    case GrammarExprKind::SpecialToken:
    case GrammarExprKind::SeparatedSequence:
    case GrammarExprKind::ExprNFA:
      return false;
  }
  return false;
}

}  // namespace

bool all_of_intersection_terminal_safe(const GrammarExpr& expr,
                                       const std::vector<grammar::NamedRule>& rules) {
  std::set<std::string> visiting;
  return safe(expr, rules, visiting);
}

}  // namespace zorvane::json_schema::combinators
