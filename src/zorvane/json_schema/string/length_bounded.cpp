// Length-bounded strings: minLength and maxLength as counted repetitions of
// JSON_STRING_CHAR. A count of at most the chunk K is one cached terminal;
// longer counts are sequences and parser-level repetitions of chunk
// terminals, so no terminal repeats the character more than
// max(K, terminalize bounded string max, 64) times and every terminal's
// automaton stays small. On the runtime-dynamic import a large bound is an
// intersection of two regexes that the lazy lexer evaluates instead.
#include <fmt/format.h>

#include "zorvane/json_schema/builtins.hpp"
#include "zorvane/json_schema/lowerer.hpp"
#include "zorvane/json_schema/string/length_bounded.hpp"
#include "zorvane/json_schema/string/pattern_body.hpp"

namespace zorvane::json_schema {

namespace {

using grammar::Quantifier;

GrammarExpr char_repeat(uint64_t min, std::optional<uint64_t> max) {
  return GrammarExpr::repeat(r("JSON_STRING_CHAR"), Quantifier::range(min, max));
}

// A repetition of at most zero is the empty string; `seq` drops it.
GrammarExpr repeat_ref(GrammarExpr ref, uint64_t min, std::optional<uint64_t> max) {
  if (max == 0) return GrammarExpr::epsilon();
  return GrammarExpr::repeat(std::move(ref), Quantifier::range(min, max));
}

GrammarExpr seq_nonempty(std::vector<GrammarExpr> items) {
  std::erase_if(items, [](const GrammarExpr& e) { return e.as<GrammarExpr::EpsilonNode>() != nullptr; });
  return seq(std::move(items));
}

const char* unbounded_kind(bool open, bool close) {
  if (open && close) return "wrapped";
  if (open) return "open";
  if (close) return "close";
  return "body";
}

}  // namespace

uint64_t string_repeat_chunk(const JsonSchemaConfig& config) {
  return std::max<uint64_t>(config.string_repeat_chunk, 1);
}

std::string_view json_string_char_regex() {
  return json_string_compat_mode() ? kJsonStringCharCompat : kJsonStringCharStandard;
}

std::string quoted_body_regex(std::string_view body) { return fmt::format("\"(?:{})\"", body); }

// Looks `key` up in `cache`; on a miss registers `make()` as a terminal under
// a fresh name from `base` (the caller's partition class) and remembers it.
template <class Map, class Key, class Make>
GrammarExpr cached_terminal(Lowerer& l, Map& cache, const Key& key, const std::string& base,
                            Make make) {
  if (auto it = cache.find(key); it != cache.end()) return r(it->second);
  std::string name = l.fresh_rule_name(base);
  l.add_terminal_rule(name, make());
  cache.emplace(key, name);
  return r(std::move(name));
}

GrammarExpr Lowerer::string_char_exact_ref(uint64_t n) {
  if (n == 0) return GrammarExpr::epsilon();
  return cached_terminal(*this, string_char_rules.exact, n,
                         fmt::format("json_string_char_exact_{}", n),
                         [&] { return char_repeat(n, n); });
}

GrammarExpr Lowerer::string_char_upto_ref(uint64_t n) {
  if (n == 0) return GrammarExpr::epsilon();
  return cached_terminal(*this, string_char_rules.upto, n,
                         fmt::format("json_string_char_upto_{}", n),
                         [&] { return char_repeat(0, n); });
}

GrammarExpr Lowerer::string_char_exact_open_ref(uint64_t n) {
  return cached_terminal(*this, string_char_rules.exact_open, n,
                         fmt::format("json_string_char_exact_open_{}", n),
                         [&] { return seq({lit("\""), string_char_exact_ref(n)}); });
}

GrammarExpr Lowerer::string_char_upto_close_ref(uint64_t n) {
  if (n == 0) return lit("\"");
  return cached_terminal(*this, string_char_rules.upto_close, n,
                         fmt::format("json_string_char_upto_close_{}", n),
                         [&] { return seq({string_char_upto_ref(n), lit("\"")}); });
}

GrammarExpr Lowerer::string_char_unbounded_ref(uint64_t min, bool open, bool close) {
  return cached_terminal(*this, string_char_rules.unbounded, std::tuple{min, open, close},
                         fmt::format("json_string_char_unbounded_{}_{}", min,
                                     unbounded_kind(open, close)),
                         [&] {
                           std::vector<GrammarExpr> items;
                           if (open) items.push_back(lit("\""));
                           items.push_back(char_repeat(min, std::nullopt));
                           if (close) items.push_back(lit("\""));
                           return seq(std::move(items));
                         });
}

GrammarExpr Lowerer::repeat_exact_string_char(uint64_t n) {
  const uint64_t k = string_repeat_chunk(config);
  if (n == 0) return GrammarExpr::epsilon();
  if (n <= k) return string_char_exact_ref(n);
  std::vector<GrammarExpr> items;
  for (uint64_t i = 0; i < n / k; ++i) items.push_back(string_char_exact_ref(k));
  if (n % k > 0) items.push_back(string_char_exact_ref(n % k));
  return seq(std::move(items));
}

GrammarExpr Lowerer::split_string_exact_expr(uint64_t n) {
  const uint64_t k = string_repeat_chunk(config);
  if (n <= k) return string_char_exact_ref(n);
  const uint64_t q = n / k;
  std::vector<GrammarExpr> items{repeat_ref(string_char_exact_ref(k), q, q)};
  if (n % k > 0) items.push_back(string_char_exact_ref(n % k));
  return seq(std::move(items));
}

GrammarExpr Lowerer::split_string_exact_open_expr(uint64_t n) {
  const uint64_t k = string_repeat_chunk(config);
  if (n <= k) return string_char_exact_open_ref(n);
  const uint64_t q = n / k;
  std::vector<GrammarExpr> items{string_char_exact_open_ref(k)};
  if (q >= 2) items.push_back(repeat_ref(string_char_exact_ref(k), q - 1, q - 1));
  if (n % k > 0) items.push_back(string_char_exact_ref(n % k));
  return seq(std::move(items));
}

GrammarExpr Lowerer::split_string_upto_close_expr(uint64_t n) {
  const uint64_t k = string_repeat_chunk(config);
  if (n <= k) return string_char_upto_close_ref(n);
  const uint64_t q = n / k;
  GrammarExpr fewer =
      seq_nonempty({repeat_ref(string_char_exact_ref(k), 0, q == 0 ? 0 : q - 1), string_char_upto_close_ref(k - 1)});
  GrammarExpr full = seq({repeat_ref(string_char_exact_ref(k), q, q), string_char_upto_close_ref(n % k)});
  return choice({std::move(fewer), std::move(full)});
}

GrammarExpr Lowerer::lower_string_expr(const StringSchema& schema) {
  const uint64_t m = schema.min_length;
  const uint64_t k = string_repeat_chunk(config);
  if (schema.max_length && *schema.max_length < m) return choice({});
  if (!schema.max_length) {
    if (m == 0) return r("JSON_STRING");
    std::vector<GrammarExpr> items;
    if (m > k) {
      if (config.value_merge_open) {
        items.push_back(split_string_exact_open_expr(m));
      } else {
        items.push_back(lit("\""));
        items.push_back(split_string_exact_expr(m));
      }
      if (config.value_merge_close) {
        items.push_back(string_char_unbounded_ref(0, false, true));
      } else {
        items.push_back(GrammarExpr::repeat(string_char_unbounded_ref(1, false, false),
                                            Quantifier::optional()));
        items.push_back(lit("\""));
      }
    } else {
      if (!config.value_merge_open) items.push_back(lit("\""));
      items.push_back(string_char_unbounded_ref(m, config.value_merge_open, config.value_merge_close));
      if (!config.value_merge_close) items.push_back(lit("\""));
    }
    return seq(std::move(items));
  }

  const uint64_t max = *schema.max_length;
  auto bounded_wrapped = [&] {
    return cached_terminal(*this, string_char_rules.bounded_wrapped, std::pair{m, max},
                           fmt::format("json_string_char_bounded_wrapped_{}_{}", m, max),
                           [&] { return seq({lit("\""), char_repeat(m, max), lit("\"")}); });
  };
  if (config.runtime_dynamic) {
    if (!schema.format) return lower_lazy_ordinary_bounded_string_terminal_expr(schema);
    return bounded_wrapped();
  }
  if (max <= std::max<uint64_t>(config.terminalize_bounded_string_max, 64) ||
      (m <= k && max <= config.string_repeat_chunk)) {
    return bounded_wrapped();
  }

  const uint64_t q = max / k;
  GrammarExpr expr = GrammarExpr::epsilon();
  const bool wrapped_road =
      m == 0 && ((max >= 10000 && config.string_repeat_chunk < max) || (max < 10000 && k < max && q > 2));
  if (wrapped_road) {
    std::vector<GrammarExpr> alternatives;
    alternatives.push_back(cached_terminal(
        *this, string_char_rules.upto_wrapped, k, fmt::format("json_string_char_upto_wrapped_{}", k),
        [&] { return seq({lit("\""), string_char_upto_ref(k), lit("\"")}); }));
    alternatives.push_back(seq_nonempty({string_char_exact_open_ref(k),
                                repeat_ref(string_char_exact_ref(k), 0, q < 2 ? 0 : q - 2),
                                string_char_upto_close_ref(k)}));
    if (const uint64_t rest = max - q * k; rest > 0) {
      alternatives.push_back(seq_nonempty({string_char_exact_open_ref(k),
                                  repeat_ref(string_char_exact_ref(k), q - 1, q - 1),
                                  string_char_upto_close_ref(rest)}));
    }
    expr = choice(std::move(alternatives));
  } else if (max == m) {
    expr = seq({split_string_exact_open_expr(m), lit("\"")});
  } else if (m == 0) {
    expr = seq({lit("\""), split_string_upto_close_expr(max)});
  } else {
    expr = seq({split_string_exact_open_expr(m), split_string_upto_close_expr(max - m)});
  }
  if (max >= 10000 || q >= 3) {
    std::string name = fresh_rule_name("json_string_bounded_split");
    add_nonterminal_rule(name, std::move(expr));
    return r(std::move(name));
  }
  return expr;
}

GrammarExpr Lowerer::lower_lazy_ordinary_bounded_string_terminal_expr(
    const StringSchema& schema) const {
  const std::string_view c = json_string_char_regex();
  return GrammarExpr::intersect(
      GrammarExpr::regex(quoted_body_regex(bounded_json_string_body_regex(c, 0, std::nullopt))),
      GrammarExpr::regex(
          quoted_body_regex(bounded_json_string_body_regex(c, schema.min_length, schema.max_length))));
}

}  // namespace zorvane::json_schema
