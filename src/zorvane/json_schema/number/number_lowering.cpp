// Number lowering: bounds, multipleOf and the shared integer atoms.
#include "zorvane/json_schema/number/number_lowering.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>

#include "zorvane/grammar/lower/expr_nfa_builder.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/expression_labeled_nfa.hpp"
#include "zorvane/json_schema/number/numeric_range.hpp"

namespace zorvane::json_schema {

namespace number {

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// 2^63 as a double: the JSON text of the largest 64-bit integer reads as it.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

bool integral(double v) { return std::isfinite(v) && std::trunc(v) == v; }

// A positive integer held exactly by an unsigned 64-bit integer.
std::optional<uint64_t> exact_u64(double m) {
  if (!integral(m) || m < 1 || m >= kTwo64) return std::nullopt;
  return static_cast<uint64_t>(m);
}

int64_t saturate(double v) {
  if (v <= -kTwo63) return kMin;
  if (v >= kTwo63) return kMax;
  return static_cast<int64_t>(v);
}

std::string integer_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  unsigned __int128 mag = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1
                                   : static_cast<unsigned __int128>(v);
  std::string s;
  while (mag != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  }
  return negative ? "-" + s : s;
}

}  // namespace

IntegerBounds saturating_integer_bounds(const NumberSchema& n) {
  IntegerBounds b;
  if (n.minimum && std::isfinite(*n.minimum)) {
    int64_t lo = saturate(std::ceil(*n.minimum));
    if (n.exclusive_minimum && integral(*n.minimum) && lo != kMax) lo += 1;
    b.lo = lo;
  }
  if (n.maximum && std::isfinite(*n.maximum)) {
    int64_t hi = saturate(std::floor(*n.maximum));
    if (n.exclusive_maximum && integral(*n.maximum) && hi != kMin) hi -= 1;
    b.hi = hi;
  }
  return b;
}

std::expected<IntegerBounds, std::string> integer_bounds(const NumberSchema& n) {
  // Saturating an out-of-range bound would silently drop valid integers
  // (or admit invalid ones), so such a bound is refused instead.
  auto out_of_range = [](double bound) {
    return std::unexpected(fmt::format("integer bound {} is outside the signed 64-bit range",
                                       plain_decimal_text(bound)));
  };
  IntegerBounds b;
  if (n.minimum && std::isfinite(*n.minimum)) {
    const double c = std::ceil(*n.minimum);
    if (c < -kTwo63 || c > kTwo63) return out_of_range(*n.minimum);
    int64_t lo = saturate(c);
    if (n.exclusive_minimum && integral(*n.minimum)) {
      if (lo == kMax) return out_of_range(*n.minimum);
      lo += 1;
    }
    b.lo = lo;
  }
  if (n.maximum && std::isfinite(*n.maximum)) {
    const double f = std::floor(*n.maximum);
    if (f < -kTwo63 || f > kTwo63) return out_of_range(*n.maximum);
    int64_t hi = saturate(f);
    if (n.exclusive_maximum && integral(*n.maximum)) {
      if (hi == kMin) return out_of_range(*n.maximum);
      hi -= 1;
    }
    b.hi = hi;
  }
  return b;
}

void collect_plain_integer_range_cuts(const Schema& schema, std::set<int64_t>& cuts, bool& ok) {
  const SchemaAssertions* a = schema.as_assertions();
  if (a == nullptr) return;
  if (a->types && a->number) {
    bool has_integer = false;
    bool has_number = false;
    for (SchemaType t : *a->types) {
      has_integer |= t == SchemaType::Integer;
      has_number |= t == SchemaType::Number;
    }
    const auto& m = a->number->multiple_of;
    if (has_integer && !has_number && (!m || *m == 1.0)) {
      const IntegerBounds b = saturating_integer_bounds(*a->number);
      if (b.lo && b.hi) {
        if (*b.lo == kMin || *b.hi == kMax) {
          ok = false;
        } else {
          cuts.insert(*b.lo);
          cuts.insert(*b.hi + 1);
        }
      } else if (b.lo) {
        if (*b.lo == kMin) ok = false;
        else cuts.insert(*b.lo);
      } else if (b.hi) {
        if (*b.hi == kMax) ok = false;
        else cuts.insert(*b.hi + 1);
      }
    }
  }
  // Recursion follows the document's nesting, which the JSON reader bounds.
  if (a->object) {
    for (const auto& p : a->object->properties) collect_plain_integer_range_cuts(p.schema, cuts, ok);
    for (const auto& p : a->object->pattern_properties) {
      collect_plain_integer_range_cuts(p.schema, cuts, ok);
    }
    if (const auto* s = std::get_if<Box<Schema>>(&a->object->additional_properties)) {
      collect_plain_integer_range_cuts(**s, cuts, ok);
    }
    if (a->object->property_names) {
      collect_plain_integer_range_cuts(*a->object->property_names, cuts, ok);
    }
  }
  if (a->array) {
    collect_plain_integer_range_cuts(*a->array->items, cuts, ok);
    for (const auto& s : a->array->prefix_items) collect_plain_integer_range_cuts(s, cuts, ok);
  }
  for (const auto& s : a->any_of) collect_plain_integer_range_cuts(s, cuts, ok);
  for (const auto& s : a->one_of) collect_plain_integer_range_cuts(s, cuts, ok);
  for (const auto& s : a->all_of) collect_plain_integer_range_cuts(s, cuts, ok);
  if (a->not_) collect_plain_integer_range_cuts(*a->not_, cuts, ok);
}

std::vector<Lowerer::SharedIntegerAtom> collect_shared_integer_atoms(const SchemaDocument& doc) {
  std::set<int64_t> cuts;
  bool ok = true;
  collect_plain_integer_range_cuts(doc.root, cuts, ok);
  for (const auto& d : doc.definitions) collect_plain_integer_range_cuts(d.schema, cuts, ok);
  for (const auto& d : doc.ref_targets) collect_plain_integer_range_cuts(d.schema, cuts, ok);
  std::vector<Lowerer::SharedIntegerAtom> atoms;
  if (!ok || cuts.empty()) return atoms;
  auto add = [&](std::optional<int64_t> lo, std::optional<int64_t> hi) {
    atoms.push_back({lo, hi, fmt::format("JSON_INTEGER_ATOM_{}", atoms.size())});
  };
  if (*cuts.begin() != kMin) add(std::nullopt, *cuts.begin() - 1);
  for (auto it = cuts.begin(); std::next(it) != cuts.end(); ++it) {
    const int64_t a = *it;
    const int64_t b = *std::next(it);
    if (b - 1 >= a) add(a, b - 1);
  }
  add(*cuts.rbegin(), std::nullopt);
  return atoms;
}

std::expected<GrammarExpr, std::string> integer_modulo_expr(uint64_t m) {
  if (m < 1 || m > kRemainderStateBudget) {
    return std::unexpected(fmt::format(
        "integer multipleOf={} exceeds the exact remainder-state budget of {}; supply finite "
        "bounds or a supported compact divisor",
        m, kRemainderStateBudget));
  }
  grammar::ExprNfaBuilder builder;
  const uint32_t start = 0;
  const uint32_t after_minus = builder.add_state();
  const uint32_t zero = builder.add_state();
  std::vector<uint32_t> rem(m);
  for (auto& s : rem) s = builder.add_state();
  int32_t digit[10];
  for (int d = 0; d < 10; ++d) {
    digit[d] = builder.add_symbol(GrammarExpr::literal(std::string(1, static_cast<char>('0' + d))));
  }
  builder.add_transition(start, GrammarExpr::literal("-"), after_minus);
  for (uint32_t from : {start, after_minus}) {
    builder.add_labeled_transition(from, digit[0], zero);
    for (int d = 1; d < 10; ++d) builder.add_labeled_transition(from, digit[d], rem[d % m]);
  }
  for (uint64_t k = 0; k < m; ++k) {
    for (int d = 0; d < 10; ++d) {
      builder.add_labeled_transition(rem[k], digit[d], rem[(10 * k + d) % m]);
    }
  }
  builder.nfa.states[zero].is_accepting = true;
  builder.nfa.states[rem[0]].is_accepting = true;
  auto [nfa, symbols] = std::move(builder).into_nfa_and_symbols();
  std::vector<lexer::Expr> exprs;
  exprs.reserve(symbols.size());
  for (const auto& s : symbols) {
    const auto* literal = s.as<GrammarExpr::LiteralNode>();
    if (literal == nullptr) return std::unexpected("remainder automaton symbol is not a literal");
    exprs.push_back(lexer::Expr::u8seq(literal->bytes));
  }
  auto dfa = lexer::compile_expression_labeled_nfa(nfa, exprs);
  if (!dfa) return std::unexpected(dfa.error());
  return GrammarExpr::lexer_dfa(std::make_shared<const lexer::DFA>(std::move(*dfa)));
}

std::optional<std::string> power_of_ten_multiple_regex(bool is_signed, double m) {
  if (!integral(m) || m < 1) return std::nullopt;
  const std::string prefix = is_signed ? "-?" : "";
  if (m == 1) return prefix + "(0|[1-9][0-9]*)";
  double p = 1;
  for (size_t k = 1; k <= 22; ++k) {  // 10^22 is the largest power of ten a double holds exactly
    p *= 10;
    if (p == m) return fmt::format("{}(0|[1-9][0-9]*{})", prefix, std::string(k, '0'));
    if (p > m) break;
  }
  return std::nullopt;
}

std::string decimal_fraction_prefix_regex(const std::string& s, size_t k) {
  if (s.size() >= k) return s;
  if (s == "0") return fmt::format("0{{1,{}}}", k);
  return fmt::format("{}0{{0,{}}}", s, k - s.size());
}

namespace {

std::optional<std::string> decimal_fraction_regex(uint64_t num, size_t k, uint64_t scale) {
  if (num == 1) return k == 1 ? std::string("[0-9]") : fmt::format("[0-9]{{1,{}}}", k);
  if (k > 3) return std::nullopt;
  std::set<std::string> texts;
  for (uint64_t t = 0; t < scale; t += num) {
    std::string s = fmt::format("{:0{}}", t, k);
    while (!s.empty() && s.back() == '0') s.pop_back();
    texts.insert(s.empty() ? "0" : s);
  }
  std::vector<std::string> parts;
  for (const auto& s : texts) parts.push_back(decimal_fraction_prefix_regex(s, k));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "|" : "") + parts[i];
  return out;
}

}  // namespace

std::optional<std::string> decimal_multiple_regex(double m) {
  if (!std::isfinite(m) || !(m > 0) || integral(m)) return std::nullopt;
  const std::string text = plain_decimal_text(m);
  if (text.find_first_of("eE") != std::string::npos) return std::nullopt;
  const size_t point = text.find('.');
  if (point == std::string::npos || text.substr(0, point) != "0") return std::nullopt;
  const std::string frac = text.substr(point + 1);
  if (frac.empty() || frac.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const size_t k = frac.size();
  if (k > 19) return std::nullopt;  // 10^k must fit an unsigned 64-bit integer
  uint64_t scale = 1;
  for (size_t i = 0; i < k; ++i) scale *= 10;
  const uint64_t num = std::stoull(frac);
  if (num == 0 || num >= scale || scale % num != 0) return std::nullopt;
  auto alternation = decimal_fraction_regex(num, k, scale);
  if (!alternation) return std::nullopt;
  return fmt::format("(?:0|[1-9][0-9]*)(?:\\.(?:{}))?", *alternation);
}

std::optional<GrammarExpr> bounded_integer_multiple_choice(int64_t lo, int64_t hi, double m) {
  const auto step = exact_u64(m);
  if (!step) return std::nullopt;
  const __int128 s = *step;
  // Smallest multiple of s not below lo (floor division toward -inf, then up).
  __int128 q = static_cast<__int128>(lo) / s;
  if (q * s < lo) q += 1;
  const __int128 first = q * s;
  if (first > hi) return GrammarExpr::choice({});
  const __int128 count = (static_cast<__int128>(hi) - first) / s + 1;
  if (count > 2048) return std::nullopt;
  std::vector<GrammarExpr> literals;
  for (__int128 i = 0; i < count; ++i) literals.push_back(GrammarExpr::literal(integer_text(first + i * s)));
  return choice(std::move(literals));
}

}  // namespace number

namespace {

std::unexpected<SchemaImportError> plain_error(std::string message) {
  return std::unexpected(SchemaImportError::plain(std::move(message)));
}

bool is_multiple(int64_t i, double m) {
  if (std::trunc(m) != m) {
    const double q = static_cast<double>(i) / m;
    return std::fabs(q - std::round(q)) < 1e-9;
  }
  if (m >= 18446744073709551616.0) return i == 0;
  const uint64_t mag = i < 0 ? uint64_t{0} - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  return mag % static_cast<uint64_t>(m) == 0;
}


// Group nesting of a regex text (the range texts escape no parenthesis).
size_t group_depth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  for (char c : text) {
    if (c == '(') deepest = std::max(deepest, ++depth);
    if (c == ')' && depth > 0) --depth;
  }
  return deepest;
}

}  // namespace

SchemaResult<GrammarExpr> Lowerer::lower_number(const NumberSchema& n) {
  if (n.integer) return lower_integer(n);
  std::optional<GrammarExpr> range;
  if (n.minimum || n.maximum) {
    auto rx = number::rx_float_range(n.minimum, n.maximum, !n.exclusive_minimum,
                                     !n.exclusive_maximum);
    if (!rx) return plain_error(rx.error());
    // Every fraction digit of a bound nests one group; the regex reader
    // would take a text nested past its limit as a literal, so such bounds
    // are refused rather than lowered to a wrong language.
    if (group_depth(*rx) > lexer::kMaxRegexGroupDepth) {
      return plain_error(fmt::format("numeric bounds with this many digits need a regex nested "
                                     "deeper than {} groups",
                                     lexer::kMaxRegexGroupDepth));
    }
    range = GrammarExpr::regex(std::move(*rx));
  }
  if (!n.multiple_of) return range ? std::move(*range) : r("JSON_NUMBER");
  const double m = *n.multiple_of;
  // Multiples are symmetric around zero: both forms take an optional minus
  // sign, so negative multiples are accepted (the range, if any, cuts them).
  std::optional<std::string> multiple = number::power_of_ten_multiple_regex(true, m);
  if (!multiple) {
    if (auto decimal = number::decimal_multiple_regex(m)) multiple = "-?" + *decimal;
  }
  if (!multiple) {
    return plain_error(fmt::format(
        "multipleOf={} for non-integer numbers is unsupported in the simple importer",
        number::plain_decimal_text(m)));
  }
  GrammarExpr expr = GrammarExpr::regex(std::move(*multiple));
  if (!range) return expr;
  return GrammarExpr::intersect(std::move(expr), std::move(*range));
}

SchemaResult<GrammarExpr> Lowerer::lower_integer(const NumberSchema& n) {
  // Contradictory bounds are refused with the texts of the number road;
  // bounds that only leave no integer between them (2 < x < 2.5) lower to the
  // empty language, which the compile prunes like any other dead branch.
  if (n.minimum && n.maximum) {
    if (*n.maximum < *n.minimum) {
      return plain_error(fmt::format("Invalid range: left ({}) > right ({})",
                                     number::plain_decimal_text(*n.minimum),
                                     number::plain_decimal_text(*n.maximum)));
    }
    if (*n.maximum == *n.minimum && (n.exclusive_minimum || n.exclusive_maximum)) {
      return plain_error("Empty range when left equals right and not both inclusive");
    }
  }
  auto bounds = number::integer_bounds(n);
  if (!bounds) return plain_error(bounds.error());
  const auto [lo, hi] = *bounds;
  // No clamping of a negative lower bound to 0 when multipleOf is present
  // (in any mode): that would reject valid negative multiples.
  if (lo && hi && *lo > *hi) return choice({});
  auto range_regex = [&]() -> SchemaResult<GrammarExpr> {
    auto rx = number::rx_int_range(lo, hi);
    if (!rx) return plain_error(rx.error());
    return GrammarExpr::regex(std::move(*rx));
  };
  if (n.multiple_of && *n.multiple_of != 1.0) {
    const double m = *n.multiple_of;
    if (lo && hi) {
      const __int128 span = static_cast<__int128>(*hi) - *lo;
      if (span <= 512) {
        std::vector<GrammarExpr> literals;
        for (int64_t i = *lo;; ++i) {
          if (is_multiple(i, m)) literals.push_back(GrammarExpr::literal(std::to_string(i)));
          if (i == *hi) break;
        }
        return choice(std::move(literals));
      }
      if (auto c = number::bounded_integer_multiple_choice(*lo, *hi, m)) return std::move(*c);
    }
    if (auto p = number::power_of_ten_multiple_regex(true, m)) {
      GrammarExpr expr = GrammarExpr::regex(std::move(*p));
      if (!lo && !hi) return expr;
      auto rx = range_regex();
      if (!rx) return rx;
      return GrammarExpr::intersect(std::move(expr), std::move(*rx));
    }
    if (std::trunc(m) != m || m < 1 || m >= 18446744073709551616.0) {
      return plain_error(fmt::format("integer multipleOf={} is unsupported",
                                     number::plain_decimal_text(m)));
    }
    auto automaton = number::integer_modulo_expr(static_cast<uint64_t>(m));
    if (!automaton) return plain_error(automaton.error());
    if (!lo && !hi) return std::move(*automaton);
    auto rx = range_regex();
    if (!rx) return rx;
    return GrammarExpr::intersect(std::move(*automaton), std::move(*rx));
  }
  auto shared = shared_integer_range_expr(lo, hi);
  if (!shared) return std::unexpected(std::move(shared.error()));
  if (*shared) return std::move(**shared);
  if (!lo && !hi) return r("JSON_INTEGER");
  return range_regex();
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::shared_integer_range_expr(
    std::optional<int64_t> lo, std::optional<int64_t> hi) {
  if (shared_integer_atoms.empty()) return std::nullopt;
  for (const auto& atom : shared_integer_atoms) {
    // Atoms entirely outside the interval do not matter; every other one
    // must lie inside it.
    if (lo && atom.hi && *atom.hi < *lo) continue;
    if (hi && atom.lo && *atom.lo > *hi) continue;
    if (lo && !(atom.lo && *atom.lo >= *lo)) return std::nullopt;
    if (hi && !(atom.hi && *atom.hi <= *hi)) return std::nullopt;
  }
  if (!shared_integer_atoms_installed) {
    for (const auto& atom : shared_integer_atoms) {
      auto rx = number::rx_int_range(atom.lo, atom.hi);
      if (!rx) return plain_error(rx.error());
      add_terminal_rule(atom.name, GrammarExpr::regex(std::move(*rx)));
    }
    shared_integer_atoms_installed = true;
  }
  std::vector<GrammarExpr> refs;
  for (const auto& atom : shared_integer_atoms) {
    if (lo && !(atom.lo && *atom.lo >= *lo)) continue;
    if (hi && !(atom.hi && *atom.hi <= *hi)) continue;
    refs.push_back(r(atom.name));
  }
  return choice(std::move(refs));
}

}  // namespace zorvane::json_schema
