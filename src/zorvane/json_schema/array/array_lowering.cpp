// Array lowering: homogeneous arrays as one separated sequence with the item
// count as its range, tuples ("prefixItems") as a choice over the number of
// prefix items shown, plus an open tail when further items are allowed.
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/string/string_schema.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::json_schema {

namespace {

using Item = GrammarExpr::SeparatedItem;
using grammar::Quantifier;

constexpr uint64_t kSpelledOutMinItems = 64;
// Tuples with more prefix items than this are lowered as a chain of rules.
constexpr uint64_t kSpelledOutTupleItems = 64;

GrammarExpr bracketed(GrammarExpr inner) { return seq({lit("["), std::move(inner), lit("]")}); }

// `expr` repeated lo..hi times; nothing when hi is 0.
GrammarExpr counted(GrammarExpr expr, uint64_t lo, std::optional<uint64_t> hi) {
  if (hi && *hi == 0) return GrammarExpr::epsilon();
  return GrammarExpr::repeat(std::move(expr), Quantifier::range(lo, hi));
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

}  // namespace

std::vector<Item> Lowerer::tuple_tail_items(const GrammarExpr& item, uint64_t min,
                                            std::optional<uint64_t> max) const {
  if (max && *max == 0) return {};
  return {Item{item, Quantifier::range(min, max)}};
}

// The choice over the number of prefix items shown spells out every prefix:
// quadratic in the item count (1000 prefix items took gigabytes). The same
// language as a chain: rule k holds what may follow the first k items (the
// end when k items may close the array, else the separator, item k and rule
// k+1), so the grammar grows linearly.
GrammarExpr Lowerer::tuple_chain(const std::vector<Item>& prefix, uint64_t min, uint64_t shown,
                                 std::optional<GrammarExpr> tail, std::optional<uint64_t> max) {
  const uint64_t n = prefix.size();
  const GrammarExpr sep = item_separator_expr();
  // After all n prefix items: the end (when allowed) or the tail items.
  std::vector<GrammarExpr> last;
  if (min <= n && n <= shown) last.push_back(GrammarExpr::epsilon());
  if (tail) {
    const uint64_t tail_min = std::max<uint64_t>(min > n ? min - n : 0, 1);
    const std::optional<uint64_t> tail_max = max ? std::optional<uint64_t>(*max - n) : std::nullopt;
    auto items = tuple_tail_items(*tail, tail_min, tail_max);
    if (!items.empty()) {
      last.push_back(seq({sep, GrammarExpr::separated_sequence(std::move(items), sep, false)}));
    }
  }
  GrammarExpr rest = last.size() == 1 ? std::move(last.front()) : choice(std::move(last));
  // Rules n-1 down to 1; rule k continues with item k only while k < shown
  // or the tail (which needs every prefix item) exists.
  for (uint64_t k = n; k-- > 1;) {
    std::vector<GrammarExpr> alternatives;
    if (min <= k && k <= shown) alternatives.push_back(GrammarExpr::epsilon());
    if (k < shown || tail) {
      std::string name = fresh_rule_name("json_tuple_rest");
      add_nonterminal_rule(name, std::move(rest));
      alternatives.push_back(seq({sep, prefix[k].expr, r(std::move(name))}));
    }
    rest = alternatives.size() == 1 ? std::move(alternatives.front()) : choice(std::move(alternatives));
  }
  std::vector<GrammarExpr> body;
  if (min == 0) body.push_back(GrammarExpr::epsilon());
  if (shown >= 1 || tail) {
    std::string name = fresh_rule_name("json_tuple_rest");
    add_nonterminal_rule(name, std::move(rest));
    body.push_back(seq({prefix[0].expr, r(std::move(name))}));
  }
  if (body.empty()) return choice({});
  return body.size() == 1 ? std::move(body.front()) : choice(std::move(body));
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

GrammarExpr Lowerer::bounded_homogeneous_array_terminal(const GrammarExpr& item, uint64_t min,
                                                        uint64_t max) {
  const GrammarExpr next = seq({r("JSON_ITEM_SEPARATOR"), item});
  GrammarExpr body = min >= 1 ? seq({item, counted(next, min - 1, max - 1)})
                              : GrammarExpr::repeat(seq({item, counted(next, 0, max - 1)}),
                                                    Quantifier::optional());
  std::string name = fresh_rule_name("bounded_scalar_array");
  add_terminal_rule(name, bracketed(std::move(body)));
  return r(std::move(name));
}

GrammarExpr Lowerer::unbounded_homogeneous_array_terminal(const GrammarExpr& item, uint64_t min) {
  const GrammarExpr next = seq({r("JSON_ITEM_SEPARATOR"), item});
  std::vector<GrammarExpr> parts{item};
  if (min >= 2) parts.push_back(counted(next, min - 1, min - 1));
  parts.push_back(GrammarExpr::repeat(next, Quantifier::zero_or_more()));
  GrammarExpr body = seq(std::move(parts));
  if (min == 0) body = GrammarExpr::repeat(std::move(body), Quantifier::optional());
  std::string name = fresh_rule_name("unbounded_scalar_array");
  add_terminal_rule(name, bracketed(std::move(body)));
  return r(std::move(name));
}

GrammarExpr Lowerer::contextualized_homogeneous_array_terminals(const GrammarExpr& item,
                                                                uint64_t min,
                                                                std::optional<uint64_t> max) {
  if (max && *max == 0) return lit("[]");
  std::string first = fresh_rule_name("contextual_array_first_item");
  add_terminal_rule(first, seq({lit("["), item}));
  std::string next = fresh_rule_name("contextual_array_next_item");
  add_terminal_rule(next, seq({GrammarExpr::regex(", "), item}));
  std::vector<GrammarExpr> parts{r(first)};
  if (max) {
    parts.push_back(counted(r(next), min > 0 ? min - 1 : 0, *max - 1));
  } else {
    if (min >= 2) parts.push_back(counted(r(next), min - 1, min - 1));
    parts.push_back(GrammarExpr::repeat(r(next), Quantifier::zero_or_more()));
  }
  parts.push_back(lit("]"));
  GrammarExpr body = seq(std::move(parts));
  if (min == 0) return choice({lit("[]"), std::move(body)});
  return body;
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::lower_string_item_array(const ArraySchema& a) {
  const uint64_t m = a.min_items;
  const std::optional<uint64_t> max = a.max_items;
  const uint64_t chunk = std::max<uint64_t>(config.repeat_chunk, 2);
  // An unbounded whole-array terminal spells its minimum out inside one lexer
  // token; a minimum taken from the document could make that token too large
  // to build, so past `chunk` items the ordinary item sequence counts it.
  const uint64_t limit = config.pattern_max_length_complexity_limit;
  {
    PartitionClassScope patterns(*this, JsonTerminalPartitionClass::Pattern);
    auto isolated = lower_isolated_array_string_item_expr(*a.items);
    if (!isolated) return std::unexpected(std::move(isolated.error()));
    if (*isolated && !(*isolated)->bounded_format) {
      const GrammarExpr& e = (*isolated)->expr;
      const std::optional<uint64_t> length = (*isolated)->score;
      bool contextual = false;
      if (length) {
        const uint64_t k = max ? std::max<uint64_t>(*max, 1) : 1;
        if (saturating_mul(*length, k) <= limit) {
          if (!max) {
            if (m <= chunk) return unbounded_homogeneous_array_terminal(e, m);
          } else {
            return *max == 0 ? seq({lit("["), lit("]")}) : bounded_homogeneous_array_terminal(e, m, *max);
          }
        } else {
          contextual = true;
        }
      } else if (!max) {
        if (m <= chunk) return unbounded_homogeneous_array_terminal(e, m);
      } else if (*max <= chunk) {
        return *max == 0 ? seq({lit("["), lit("]")}) : bounded_homogeneous_array_terminal(e, m, *max);
      } else {
        contextual = true;
      }
      if (contextual && !util::switches::disable_contextual_array_terminals() &&
          !(length && *length > limit)) {
        return contextualized_homogeneous_array_terminals(e, m, max);
      }
    }
  }
  const bool bounded_inline = max && *max >= 2 && *max <= chunk && !config.runtime_dynamic;
  const bool unconstrained_inline = !max && m == 0;
  if (bounded_inline || unconstrained_inline) {
    auto inline_item = lower_inline_bounded_array_string_item_expr(*a.items);
    if (!inline_item) return std::unexpected(std::move(inline_item.error()));
    if (*inline_item) {
      PartitionClassScope cls(*this, (*inline_item)->second);
      return bounded_inline ? bounded_homogeneous_array_terminal((*inline_item)->first, m, *max)
                            : unbounded_homogeneous_array_terminal((*inline_item)->first, 0);
    }
  }
  return std::nullopt;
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
    auto strings = lower_string_item_array(a);
    if (!strings) return std::unexpected(std::move(strings.error()));
    if (*strings) return std::move(**strings);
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
  if (n > kSpelledOutTupleItems) {
    std::optional<GrammarExpr> tail_item;
    if (!closed) {
      auto tail = lower_schema(*a.items);
      if (!tail) return tail;
      tail_item = wrap_programmatic_value_expr(std::move(*tail));
    }
    return bracketed(tuple_chain(*prefix, m, h, std::move(tail_item), max));
  }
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
