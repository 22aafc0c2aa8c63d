// Large open objects: the declared members as a prefix chain (see
// large_closed.cpp), then optionally a separator and a non-empty list of
// free members (keys that are not declared), or the free members alone.
// The grammar stays linear in the member count: one prefix rule per
// optional member and one free-list rule.
#include "zorvane/json_schema/object/object_lowering.hpp"

namespace zorvane::json_schema {

namespace {

using grammar::Quantifier;

// FREE: one or more free members, separated.
std::string add_free_list_rule(Lowerer& lowerer, const GrammarExpr& free_pair) {
  std::string name = lowerer.fresh_rule_name("json_open_object_free_nonempty");
  GrammarExpr more = GrammarExpr::sequence({lowerer.item_separator_expr(), free_pair});
  lowerer.add_nonterminal_rule(
      name, GrammarExpr::sequence({free_pair, GrammarExpr::repeat(std::move(more), Quantifier::zero_or_more())}));
  return name;
}

// P(j) alone, or P(j) followed by the separator and free members.
GrammarExpr prefix_then_free(const Lowerer& lowerer, const std::string& prefix, const std::string& free) {
  return choice({r(prefix), GrammarExpr::sequence({r(prefix), lowerer.item_separator_expr(), r(free)})});
}

}  // namespace

GrammarExpr lower_large_optional_open_object_fused_prefix_chain(Lowerer& lowerer,
                                                                const std::vector<ObjectItem>& items,
                                                                const GrammarExpr& free_pair) {
  const auto prefix = add_object_prefix_rules(lowerer, items, 0, true, "json_open_object_prefix");
  const std::string free = add_free_list_rule(lowerer, free_pair);
  const size_t last_required = past_last_required_item(items);
  // A required item makes the empty object and the lone free list wrong;
  // callers pass all-optional items, but the chain must not widen anyway.
  std::vector<GrammarExpr> body;
  if (last_required == 0) {
    body.push_back(GrammarExpr::epsilon());
    body.push_back(r(free));
  }
  for (size_t j = std::max<size_t>(last_required, 1); j <= items.size(); ++j) {
    body.push_back(prefix_then_free(lowerer, prefix[j - 1], free));
  }
  return GrammarExpr::sequence({lit("{"), choice(std::move(body)), lit("}")});
}

GrammarExpr lower_required_prefix_large_optional_open_object_fused_prefix_chain(
    Lowerer& lowerer, const std::vector<ObjectItem>& items, size_t required_run, const GrammarExpr& free_pair) {
  const size_t r_count = std::min(required_run, items.size());
  // Without a required run the body below would accept a leading separator.
  if (r_count == 0) return lower_large_optional_open_object_fused_prefix_chain(lowerer, items, free_pair);
  std::vector<GrammarExpr> run;
  for (size_t i = 0; i < r_count; ++i) run.push_back(i == 0 ? items[i].first_expr : items[i].later_expr);
  const GrammarExpr required = seq(std::move(run));
  // The optional members after the run open their own list: the separator
  // after the run belongs to the body.
  const auto prefix =
      add_object_prefix_rules(lowerer, items, r_count, false, "json_open_object_prefix");
  const std::string free = add_free_list_rule(lowerer, free_pair);
  std::vector<GrammarExpr> tail{r(free)};
  for (const auto& p : prefix) tail.push_back(prefix_then_free(lowerer, p, free));
  GrammarExpr body = choice(
      {required, GrammarExpr::sequence({required, lowerer.item_separator_expr(), choice(std::move(tail))})});
  return GrammarExpr::sequence({lit("{"), std::move(body), lit("}")});
}

}  // namespace zorvane::json_schema
