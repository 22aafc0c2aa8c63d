// Array lowering: homogeneous arrays as one separated sequence with the item
// count as its range, tuples ("prefixItems") as a choice over the number of
// prefix items shown, plus an open tail when further items are allowed.
#include "zorvane/json_schema/lowerer.hpp"

namespace zorvane::json_schema {

namespace {

using Item = GrammarExpr::SeparatedItem;
using grammar::Quantifier;

constexpr uint64_t kSpelledOutMinItems = 64;

GrammarExpr bracketed(GrammarExpr inner) { return seq({lit("["), std::move(inner), lit("]")}); }

}  // namespace

std::vector<Item> Lowerer::tuple_tail_items(const GrammarExpr& item, uint64_t min,
                                            std::optional<uint64_t> max) const {
  if (max && *max == 0) return {};
  return {Item{item, Quantifier::range(min, max)}};
}

SchemaResult<std::vector<Item>> Lowerer::fixed_array_items(const std::vector<Schema>& schemas) {
  std::vector<Item> items;
  items.reserve(schemas.size());
  for (const Schema& s : schemas) {
    auto e = lower_schema(s);
    if (!e) return std::unexpected(std::move(e.error()));
    items.push_back(Item{wrap_programmatic_value_expr(std::move(*e)), std::nullopt});
  }
  return items;
}

SchemaResult<GrammarExpr> Lowerer::lower_array(const ArraySchema& a) {
  const uint64_t m = a.min_items;
  const std::optional<uint64_t> max = a.max_items;
  if (max && *max < m) return choice({});
  const uint64_t n = a.prefix_items.size();
  // No constraint at all: the builtin array rule (the same language).
  if (n == 0 && m == 0 && !max && a.items->is_true()) return r("json_array");
  const GrammarExpr sep = item_separator_expr();

  if (n == 0) {
    auto lowered = lower_schema(*a.items);
    if (!lowered) return lowered;
    GrammarExpr item = wrap_programmatic_value_expr(std::move(*lowered));
    if (max && *max == 0) return bracketed(GrammarExpr::epsilon());
    if (max) {
      return bracketed(GrammarExpr::separated_sequence({Item{item, Quantifier::range(m, max)}},
                                                       sep, m == 0));
    }
    if (m == 0) {
      return bracketed(GrammarExpr::separated_sequence(
          {Item{item, Quantifier::zero_or_more()}}, sep, true));
    }
    // m items without a range, then any number more. The minimum comes from
    // the document: a large one is one counted entry (the same language)
    // instead of m copies of the item.
    if (m > kSpelledOutMinItems) {
      return bracketed(GrammarExpr::separated_sequence(
          {Item{item, Quantifier::range(m, std::nullopt)}}, sep, false));
    }
    std::vector<Item> items(m, Item{item, std::nullopt});
    items.push_back(Item{item, Quantifier::zero_or_more()});
    return bracketed(GrammarExpr::separated_sequence(std::move(items), sep, false));
  }

  const bool closed = a.items->is_false() || (max && *max <= n);
  const uint64_t h = closed && max ? std::min(n, *max) : n;
  if (closed && h < m) return bracketed(choice({}));
  auto prefix = fixed_array_items(a.prefix_items);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  std::vector<GrammarExpr> alternatives;
  for (uint64_t k = m; k <= h; ++k) {
    if (k == 0) {
      alternatives.push_back(GrammarExpr::epsilon());
      continue;
    }
    std::vector<Item> items(prefix->begin(), prefix->begin() + static_cast<ptrdiff_t>(k));
    alternatives.push_back(GrammarExpr::separated_sequence(std::move(items), sep, false));
  }
  if (!closed) {
    auto tail = lower_schema(*a.items);
    if (!tail) return tail;
    std::vector<Item> items(prefix->begin(), prefix->end());
    const uint64_t tail_min = std::max<uint64_t>(m > n ? m - n : 0, 1);
    const std::optional<uint64_t> tail_max = max ? std::optional<uint64_t>(*max - n) : std::nullopt;
    for (auto& t : tuple_tail_items(wrap_programmatic_value_expr(std::move(*tail)), tail_min,
                                    tail_max)) {
      items.push_back(std::move(t));
    }
    alternatives.push_back(GrammarExpr::separated_sequence(std::move(items), sep, false));
  }
  if (alternatives.empty()) return bracketed(GrammarExpr::epsilon());
  return bracketed(alternatives.size() == 1 ? std::move(alternatives.front())
                                            : choice(std::move(alternatives)));
}

}  // namespace zorvane::json_schema
