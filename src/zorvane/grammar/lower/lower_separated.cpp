// Separated sequences: items in a fixed order, each present as its own
// quantifier says, with one separator between every two present items. The
// item list is split in two (where depends on the shape), each half lowered
// to a symbol for its non-empty strings plus a flag saying whether it may be
// empty, and the halves are joined with the separator only when both are
// present.

#include <fmt/format.h>

#include "zorvane/grammar/lower/depth_guard.hpp"
#include "zorvane/grammar/lower/lowerer.hpp"

namespace zorvane::grammar {

namespace {

bool is_required(const std::optional<Quantifier>& q) {
  return !q || q->kind == QuantifierKind::OneOrMore ||
         (q->kind == QuantifierKind::Range && q->min > 0);
}

size_t split_index(const std::vector<GrammarExpr::SeparatedItem>& items, uint8_t shape) {
  const size_t n = items.size();
  switch (shape) {
    case 0:
      return n / 2;
    case 2:
      return 1;
    case 3: {
      if (!is_required(items[0].quantifier)) return n / 2;
      size_t lead = 0;
      while (lead < n && is_required(items[lead].quantifier)) ++lead;
      return lead == n ? n - 1 : lead;
    }
    default:
      return n - 1;
  }
}

}  // namespace

Result<std::pair<Symbol, bool>> Lowerer::lower_separated_sequence_inner(
    const std::vector<GrammarExpr::SeparatedItem>& items, const GrammarExpr& separator,
    uint8_t shape) {
  ZORVANE_LOWERING_DEPTH_GUARD();
  // No items: no non-empty string, and the sequence may be empty. The split
  // below needs at least one item, so this ends the recursion that would
  // otherwise never terminate.
  if (items.empty()) {
    return std::make_pair(Symbol::nonterminal(anonymous_nonterminal()), true);
  }
  if (items.size() == 1) {
    const GrammarExpr& x = items[0].expr;
    const std::optional<Quantifier>& q = items[0].quantifier;
    Result<std::optional<Symbol>> sym = std::optional<Symbol>();
    bool flag = false;
    if (!q) {
      sym = lower_nonnullable_expr_symbol(x);
      flag = grammar_expr_is_nullable(x, nullable_rules);
    } else {
      switch (q->kind) {
        case QuantifierKind::Optional:
          sym = lower_nonnullable_expr_symbol(x);
          flag = true;
          break;
        case QuantifierKind::ZeroOrMore:
          sym = lower_sepseq_repetition_item_nonempty_symbol(x, separator, 1, std::nullopt);
          flag = true;
          break;
        case QuantifierKind::OneOrMore:
          sym = lower_sepseq_repetition_item_nonempty_symbol(x, separator, 1, std::nullopt);
          flag = grammar_expr_is_nullable(x, nullable_rules);
          break;
        case QuantifierKind::Range:
          if (q->max && *q->max < q->min) {
            return std::unexpected(Error::grammar_parse(fmt::format(
                "repetition range {{{},{}}} has a maximum below its minimum", q->min, *q->max)));
          }
          sym = lower_sepseq_repetition_item_nonempty_symbol(x, separator,
                                                             std::max<uint64_t>(q->min, 1), q->max);
          flag = q->min == 0 || grammar_expr_is_nullable(x, nullable_rules);
          break;
      }
    }
    if (!sym) return std::unexpected(std::move(sym.error()));
    if (*sym) return std::make_pair(**sym, flag);
    // No non-empty string: the item is either absent (flag set) or has no
    // string at all. A symbol deriving the empty string here would put a
    // separator next to an item that is not there ("a" ~ (x eps) deriving
    // "x,"), or give strings to a sequence whose item has none; a
    // nonterminal without rules derives nothing, which is exactly right.
    return std::make_pair(Symbol::nonterminal(anonymous_nonterminal()), flag);
  }
  const size_t f = split_index(items, shape);
  auto sep = lower_expr_terminalish(separator);
  if (!sep) return std::unexpected(std::move(sep.error()));
  const std::vector<GrammarExpr::SeparatedItem> left(items.begin(),
                                                     items.begin() + static_cast<ptrdiff_t>(f));
  const std::vector<GrammarExpr::SeparatedItem> right(items.begin() + static_cast<ptrdiff_t>(f),
                                                      items.end());
  auto l = lower_separated_sequence_inner(left, separator, shape);
  if (!l) return l;
  auto r = lower_separated_sequence_inner(right, separator, shape);
  if (!r) return r;
  const NonterminalId n = anonymous_nonterminal();
  add_rule(n, {l->first, *sep, r->first});
  if (r->second) add_rule(n, {l->first});
  if (l->second) add_rule(n, {r->first});
  return std::make_pair(Symbol::nonterminal(n), l->second && r->second);
}

Result<std::optional<Symbol>> Lowerer::lower_sepseq_repetition_item_nonempty_symbol(
    const GrammarExpr& item, const GrammarExpr& separator, uint64_t min,
    std::optional<uint64_t> max) {
  auto s = lower_nonnullable_expr_symbol(item);
  if (!s) return s;
  if (!*s) return std::optional<Symbol>();
  auto sep = lower_expr_terminalish(separator);
  if (!sep) return std::unexpected(std::move(sep.error()));
  const NonterminalId p = anonymous_nonterminal();
  add_rule(p, {*sep, **s});
  const Symbol ps = Symbol::nonterminal(p);
  if (max && *max < min) return std::optional<Symbol>();
  const uint8_t shape = repeat_shape();
  Symbol a = **s;
  if (min > 1) {
    const NonterminalId x = anonymous_nonterminal();
    auto e = repeat_exact_nonterminal(ps, min - 1, shape);
    if (!e) return std::unexpected(std::move(e.error()));
    add_rule(x, {**s, Symbol::nonterminal(*e)});
    a = Symbol::nonterminal(x);
  }
  if (max) {
    if (*max == min) return std::optional<Symbol>(a);
    auto r = repeat_range_nonterminal(ps, 0, *max - min, shape);
    if (!r) return std::unexpected(std::move(r.error()));
    const NonterminalId y = anonymous_nonterminal();
    add_rule(y, {a, Symbol::nonterminal(*r)});
    return std::optional<Symbol>(Symbol::nonterminal(y));
  }
  const NonterminalId star = anonymous_nonterminal();
  add_rule(star, {});
  add_rule(star, repeat_rhs(star, ps));
  const NonterminalId t = anonymous_nonterminal();
  add_rule(t, {a, Symbol::nonterminal(star)});
  return std::optional<Symbol>(Symbol::nonterminal(t));
}

}  // namespace zorvane::grammar
