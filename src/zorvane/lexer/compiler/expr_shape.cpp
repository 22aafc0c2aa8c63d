#include "zorvane/lexer/compiler/expr_shape.hpp"

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/compiler/expr_depth_guard.hpp"

namespace zorvane::lexer {

using detail::ExprDepthGuard;
using detail::strip_shared;

std::optional<U8Set> exact_unit_byte_language(const Expr& input) {
  ExprDepthGuard guard;
  const Expr& e = strip_shared(input);
  if (auto* s = e.as<Expr::U8SeqNode>()) {
    if (s->bytes.size() != 1) return std::nullopt;
    U8Set out;
    out.insert(s->bytes[0]);
    return out;
  }
  if (auto* c = e.as<Expr::U8ClassNode>()) return c->set;
  if (auto* i = e.as<Expr::IntersectNode>()) {
    auto a = exact_unit_byte_language(*i->expr);
    if (!a) return std::nullopt;
    auto b = exact_unit_byte_language(*i->intersect);
    if (!b) return std::nullopt;
    return a->intersection(*b);
  }
  if (auto* ch = e.as<Expr::ChoiceNode>()) {
    U8Set out;
    for (const Expr& item : ch->items) {
      auto s = exact_unit_byte_language(item);
      if (!s) return std::nullopt;
      out.union_with(*s);
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> collect_suffix_bytes(std::span<const Expr> parts) {
  std::vector<uint8_t> out;
  for (const Expr& part : parts) {
    const Expr* e = &part;
    if (auto* sh = e->as<Expr::SharedNode>()) e = sh->expr.get();
    auto* seq = e->as<Expr::U8SeqNode>();
    if (seq == nullptr) return std::nullopt;
    out.insert(out.end(), seq->bytes.begin(), seq->bytes.end());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool collect_fixed_sequence_byte_sets(const Expr& input, std::vector<U8Set>& out) {
  ExprDepthGuard guard;
  const Expr& e = strip_shared(input);
  if (auto* s = e.as<Expr::U8SeqNode>()) {
    for (uint8_t b : s->bytes) {
      U8Set one;
      one.insert(b);
      out.push_back(one);
    }
    return true;
  }
  if (auto* c = e.as<Expr::U8ClassNode>()) {
    out.push_back(c->set);
    return true;
  }
  if (auto* sq = e.as<Expr::SeqNode>()) {
    for (const Expr& item : sq->items) {
      if (!collect_fixed_sequence_byte_sets(item, out)) return false;
    }
    return true;
  }
  return e.kind() == ExprKind::Epsilon;
}

std::optional<std::vector<uint8_t>> collect_fixed_sequence_literal_bytes(const Expr& expr) {
  std::vector<U8Set> sets;
  if (!collect_fixed_sequence_byte_sets(expr, sets)) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(sets.size());
  for (const U8Set& s : sets) {
    if (s.count() != 1) return std::nullopt;
    auto b = s.min();
    ZORVANE_ASSERT(b.has_value(), "singleton byte set");
    out.push_back(*b);
  }
  return out;
}

std::optional<std::vector<Expr>> optional_tail_parts(const Expr& input) {
  ExprDepthGuard guard;
  const Expr& e = strip_shared(input);
  auto* ch = e.as<Expr::ChoiceNode>();
  if (ch == nullptr || ch->items.size() != 2) return std::nullopt;
  const Expr* x = nullptr;
  if (expr_is_epsilon_only(ch->items[0])) {
    x = &ch->items[1];
  } else if (expr_is_epsilon_only(ch->items[1])) {
    x = &ch->items[0];
  } else {
    return std::nullopt;
  }
  if (auto* sq = x->as<Expr::SeqNode>()) return sq->items;
  if (auto* sh = x->as<Expr::SharedNode>()) {
    if (auto parts = optional_tail_parts(*sh->expr)) return parts;
    return std::vector<Expr>{*sh->expr};
  }
  return std::vector<Expr>{*x};
}

bool expr_is_epsilon_only(const Expr& input) {
  ExprDepthGuard guard;
  const Expr& e = strip_shared(input);
  if (e.kind() == ExprKind::Epsilon) return true;
  if (auto* s = e.as<Expr::U8SeqNode>()) return s->bytes.empty();
  if (auto* sq = e.as<Expr::SeqNode>()) {
    for (const Expr& item : sq->items) {
      if (!expr_is_epsilon_only(item)) return false;
    }
    return true;
  }
  return false;
}

bool expr_is_shared(const Expr& e) {
  ExprDepthGuard guard;
  switch (e.kind()) {
    case ExprKind::Shared:
      return true;
    case ExprKind::Intersect: {
      auto* n = e.as<Expr::IntersectNode>();
      return expr_is_shared(*n->expr) || expr_is_shared(*n->intersect);
    }
    case ExprKind::Exclude: {
      auto* n = e.as<Expr::ExcludeNode>();
      return expr_is_shared(*n->expr) || expr_is_shared(*n->exclude);
    }
    case ExprKind::Repeat:
      return expr_is_shared(*e.as<Expr::RepeatNode>()->expr);
    case ExprKind::Seq:
      for (const Expr& item : e.as<Expr::SeqNode>()->items) {
        if (expr_is_shared(item)) return true;
      }
      return false;
    case ExprKind::Choice:
      for (const Expr& item : e.as<Expr::ChoiceNode>()->items) {
        if (expr_is_shared(item)) return true;
      }
      return false;
    default:
      return false;
  }
}

std::string expr_profile_summary(const Expr& expr) {
  std::string text = expr.debug();
  if (text.size() <= 80) return text;
  // The rendering is ASCII, so any byte offset is a character boundary.
  text.resize(77);
  text += "...";
  return text;
}

namespace {

using Words = std::vector<std::vector<uint8_t>>;

std::optional<Words> finite_literals(const Expr& e) {
  ExprDepthGuard guard;
  switch (e.kind()) {
    case ExprKind::U8Seq:
      return Words{e.as<Expr::U8SeqNode>()->bytes};
    case ExprKind::Epsilon:
      return Words{std::vector<uint8_t>{}};
    case ExprKind::Shared:
      return finite_literals(*e.as<Expr::SharedNode>()->expr);
    case ExprKind::Seq: {
      Words acc{std::vector<uint8_t>{}};
      for (const Expr& part : e.as<Expr::SeqNode>()->items) {
        auto words = finite_literals(part);
        if (!words) return std::nullopt;
        // Both counts are at most 4096, so the product cannot overflow.
        if (acc.size() * words->size() > kFiniteLiteralMaxStrings) return std::nullopt;
        Words next;
        next.reserve(acc.size() * words->size());
        size_t total = 0;
        for (const auto& a : acc) {
          for (const auto& w : *words) {
            total += a.size() + w.size();
            if (total > kFiniteLiteralMaxBytes) return std::nullopt;
            std::vector<uint8_t> joined;
            joined.reserve(a.size() + w.size());
            joined.insert(joined.end(), a.begin(), a.end());
            joined.insert(joined.end(), w.begin(), w.end());
            next.push_back(std::move(joined));
          }
        }
        acc = std::move(next);
      }
      return acc;
    }
    case ExprKind::Choice: {
      Words acc;
      size_t total = 0;
      for (const Expr& part : e.as<Expr::ChoiceNode>()->items) {
        auto words = finite_literals(part);
        if (!words) return std::nullopt;
        if (acc.size() + words->size() > kFiniteLiteralMaxStrings) return std::nullopt;
        for (auto& w : *words) {
          total += w.size();
          if (total > kFiniteLiteralMaxBytes) return std::nullopt;
          acc.push_back(std::move(w));
        }
      }
      return acc;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<std::vector<uint8_t>>> collect_finite_literal_language(
    const Expr& expr) {
  return finite_literals(expr);
}

}  // namespace zorvane::lexer
