#include "zorvane/compiler/tokenizer_plan/expr_factoring.hpp"

#include <algorithm>

#include "zorvane/compiler/tokenizer_plan/choice_factoring.hpp"
#include "zorvane/lexer/compiler/bounded_repeat.hpp"
#include "zorvane/lexer/compiler/dfa_helpers.hpp"
#include "zorvane/lexer/compiler/expr_depth_guard.hpp"
#include "zorvane/lexer/compiler/expr_shape.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"

namespace zorvane::compiler {

using lexer::ExprKind;
using lexer::U8Set;

namespace {

constexpr uint64_t kLargeRepeatBound = 4096;
constexpr size_t kLargeLiteralChoice = 64;

bool is_plain_literal(const Expr& e) {
  if (e.kind() == ExprKind::U8Seq) return true;
  const auto* s = e.as<Expr::SharedNode>();
  return s != nullptr && s->expr->kind() == ExprKind::U8Seq;
}

const Expr::RepeatNode* bounded_repeat(const Expr& e) {
  const auto* r = strip_shared(e).as<Expr::RepeatNode>();
  return r != nullptr && r->max ? r : nullptr;
}

// Both bounds combined; none when the combination is empty.
std::pair<uint64_t, uint64_t> combined_bounds(const Expr::RepeatNode& a, const Expr::RepeatNode& b) {
  return {std::max(a.min, b.min), std::min(*a.max, *b.max)};
}

std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}
std::optional<uint64_t> checked_add(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  uint64_t out;
  if (!a || !b || __builtin_add_overflow(*a, *b, &out)) return std::nullopt;
  return out;
}

// The body's base DFA when the body qualifies for a folded repeat.
std::shared_ptr<const lexer::DFA> foldable_base(const Expr& body) {
  if (lexer::expression_contains_large_bounded_repeat(body)) return nullptr;
  auto base = lexer::cached_direct_bounded_repeat_base_dfa_unconditionally(body, nullptr);
  return base ? *base : nullptr;
}

std::optional<Expr> same_body_delimited_repeat(const Expr& l, const Expr& r) {
  auto a = delimited_literal_repeat_shape(l);
  if (!a) return std::nullopt;
  auto b = delimited_literal_repeat_shape(r);
  if (!b) return std::nullopt;
  if (a->max < kLargeRepeatBound && b->max < kLargeRepeatBound) return std::nullopt;
  if (a->prefix != b->prefix) return std::nullopt;
  if (!(strip_shared(*a->body) == strip_shared(*b->body))) return std::nullopt;
  auto base = foldable_base(*a->body);
  if (!base) return std::nullopt;
  const std::vector<bool> productive = lexer::productive_dfa_states(*base);
  auto starts_body_word = [&](const std::vector<uint8_t>& suffix) {
    if (base->num_states() == 0) return false;
    const uint32_t* to = base->states()[0].transitions.get(suffix.front());
    return to != nullptr && *to < productive.size() && productive[*to];
  };
  if (starts_body_word(a->suffix) || starts_body_word(b->suffix)) return std::nullopt;
  const uint64_t lo = std::max(a->min, b->min);
  const uint64_t hi = std::min(a->max, b->max);
  if (a->suffix != b->suffix || hi < lo) return empty_class();
  const uint64_t n = base->num_states();
  const uint64_t t = base->transition_count();
  const uint64_t p = a->prefix.size();
  const uint64_t s = a->suffix.size();
  bool accept = false;
  if (hi < kLargeRepeatBound) {
    if (hi == 0) {
      accept = true;
    } else {
      auto states = checked_add(checked_add(p, checked_mul(hi + 1, n)), s);
      auto trans = checked_add(checked_add(checked_add(p, checked_mul(hi, t)), hi + 1), s);
      accept = states && trans && *states <= 100000 && *trans <= 1000000;
    }
  } else {
    accept = lo == 0;
  }
  if (!accept) return std::nullopt;
  std::vector<Expr> parts;
  if (!a->prefix.empty()) parts.push_back(Expr::u8seq(a->prefix));
  if (hi != 0) parts.push_back(Expr::repeat(a->body->clone(), lo, hi));
  parts.push_back(Expr::u8seq(a->suffix));
  return seq_from_parts(std::move(parts));
}

std::optional<Expr> unit_byte_repeats(const Expr& l, const Expr& r) {
  const auto* a = bounded_repeat(l);
  const auto* b = bounded_repeat(r);
  if (a == nullptr || b == nullptr) return std::nullopt;
  auto sa = lexer::exact_unit_byte_language(*a->expr);
  if (!sa) return std::nullopt;
  auto sb = lexer::exact_unit_byte_language(*b->expr);
  if (!sb) return std::nullopt;
  const auto [lo, hi] = combined_bounds(*a, *b);
  if (hi < lo) return empty_class();
  const U8Set common = sa->intersection(*sb);
  if (!common.is_empty()) return Expr::repeat(Expr::u8class(common), lo, hi);
  return lo > 0 ? empty_class() : Expr::epsilon();
}

std::optional<Expr> large_same_body_repeats(const Expr& l, const Expr& r) {
  const auto* a = bounded_repeat(l);
  const auto* b = bounded_repeat(r);
  if (a == nullptr || b == nullptr) return std::nullopt;
  if (a->min == 0 && b->min == 0) return std::nullopt;
  if (*a->max < kLargeRepeatBound && *b->max < kLargeRepeatBound) return std::nullopt;
  if (!(strip_shared(*a->expr) == strip_shared(*b->expr))) return std::nullopt;
  if (!foldable_base(*a->expr)) return std::nullopt;
  const auto [lo, hi] = combined_bounds(*a, *b);
  if (hi < lo) return empty_class();
  return Expr::repeat(a->expr->clone(), lo, hi);
}

}  // namespace

const Expr& strip_shared(const Expr& expr) {
  const Expr* e = &expr;
  while (const auto* s = e->as<Expr::SharedNode>()) e = s->expr.get();
  return *e;
}

Expr empty_class() { return Expr::u8class(U8Set()); }

Expr seq_from_parts(std::vector<Expr> parts) {
  if (parts.empty()) return Expr::epsilon();
  if (parts.size() == 1) return std::move(parts.front());
  return Expr::seq(std::move(parts));
}

std::optional<std::vector<uint8_t>> literal_bytes(std::span<const Expr> parts) {
  std::vector<uint8_t> out;
  for (const Expr& part : parts) {
    const Expr& p = strip_shared(part);
    if (const auto* s = p.as<Expr::U8SeqNode>()) {
      out.insert(out.end(), s->bytes.begin(), s->bytes.end());
    } else if (p.kind() != ExprKind::Epsilon) {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<DelimitedLiteralRepeatShape> delimited_literal_repeat_shape(const Expr& expr) {
  const auto* seq = strip_shared(expr).as<Expr::SeqNode>();
  if (seq == nullptr) return std::nullopt;
  std::optional<size_t> at;
  for (size_t i = 0; i < seq->items.size(); ++i) {
    if (bounded_repeat(seq->items[i]) != nullptr) {
      if (at) return std::nullopt;
      at = i;
    }
  }
  if (!at) return std::nullopt;
  std::span<const Expr> items(seq->items);
  auto prefix = literal_bytes(items.subspan(0, *at));
  auto suffix = literal_bytes(items.subspan(*at + 1));
  if (!prefix || !suffix || suffix->empty()) return std::nullopt;
  const auto* rep = bounded_repeat(items[*at]);
  return DelimitedLiteralRepeatShape{std::move(*prefix), std::move(*suffix), rep->expr.get(),
                                     rep->min, *rep->max};
}

namespace {

// One function per node kind keeps the frame of each recursion level small:
// the depth guard allows 2048 levels, and sanitizer builds make large frames.
[[gnu::noinline]] Expr factor_shared(const Expr& expr, const SharedFactorCache* cache) {
  const auto& held = expr.as<Expr::SharedNode>()->expr;
  if (cache != nullptr && !cache->empty()) {
    auto it = cache->entries.find(held.get());
    if (it != cache->entries.end()) return Expr::shared(it->second.second);
  }
  return factor_regex_expr_impl(*held, cache);
}

[[gnu::noinline]] Expr factor_seq(const Expr& expr, const SharedFactorCache* cache) {
  std::vector<Expr> parts;
  for (const Expr& item : expr.as<Expr::SeqNode>()->items) {
    Expr f = factor_regex_expr_impl(item, cache);
    if (auto* s = f.as_mut<Expr::SeqNode>()) {
      for (Expr& p : s->items) parts.push_back(std::move(p));
    } else if (f.kind() != ExprKind::Epsilon) {
      parts.push_back(std::move(f));
    }
  }
  return seq_from_parts(std::move(parts));
}

[[gnu::noinline]] Expr factor_choice(const Expr& expr, const SharedFactorCache* cache) {
  const auto& items = expr.as<Expr::ChoiceNode>()->items;
  if (items.size() >= kLargeLiteralChoice &&
      std::all_of(items.begin(), items.end(), is_plain_literal)) {
    return expr.clone();
  }
  std::vector<Expr> arms;
  arms.reserve(items.size());
  for (const Expr& item : items) arms.push_back(factor_regex_expr_impl(item, cache));
  return factor_choice_of_factored(std::move(arms));
}

[[gnu::noinline]] Expr factor_intersect(const Expr& expr, const SharedFactorCache* cache) {
  const auto* x = expr.as<Expr::IntersectNode>();
  Expr l = factor_regex_expr_impl(*x->expr, cache);
  Expr r = factor_regex_expr_impl(*x->intersect, cache);
  if (auto e = same_body_delimited_repeat(l, r)) return std::move(*e);
  if (auto e = unit_byte_repeats(l, r)) return std::move(*e);
  if (auto e = large_same_body_repeats(l, r)) return std::move(*e);
  return Expr::intersect(std::move(l), std::move(r));
}

[[gnu::noinline]] Expr factor_exclude(const Expr& expr, const SharedFactorCache* cache) {
  const auto* x = expr.as<Expr::ExcludeNode>();
  Expr l = factor_regex_expr_impl(*x->expr, cache);
  return Expr::exclude(std::move(l), factor_regex_expr_impl(*x->exclude, cache));
}

[[gnu::noinline]] Expr factor_repeat(const Expr& expr, const SharedFactorCache* cache) {
  const auto* r = expr.as<Expr::RepeatNode>();
  return Expr::repeat(factor_regex_expr_impl(*r->expr, cache), r->min, r->max);
}

}  // namespace

Expr factor_regex_expr_impl(const Expr& expr, const SharedFactorCache* cache) {
  lexer::detail::ExprDepthGuard guard;
  switch (expr.kind()) {
    case ExprKind::Shared:
      return factor_shared(expr, cache);
    case ExprKind::Exclude:
      return factor_exclude(expr, cache);
    case ExprKind::Repeat:
      return factor_repeat(expr, cache);
    case ExprKind::Seq:
      return factor_seq(expr, cache);
    case ExprKind::Choice:
      return factor_choice(expr, cache);
    case ExprKind::Intersect:
      return factor_intersect(expr, cache);
    default:
      return expr.clone();
  }
}

Expr factor_regex_expr(Expr expr) { return factor_regex_expr_impl(expr, nullptr); }

Expr factor_regex_expr_with_shared_cache(Expr expr, const SharedFactorCache& cache) {
  return factor_regex_expr_impl(expr, &cache);
}

}  // namespace zorvane::compiler
