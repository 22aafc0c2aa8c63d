#include "zorvane/compiler/tokenizer_plan/choice_factoring.hpp"

#include <algorithm>
#include <unordered_map>

#include "zorvane/compiler/tokenizer_plan/expr_factoring.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/compiler/expr_depth_guard.hpp"

namespace zorvane::compiler {

using lexer::ExprKind;

namespace {

constexpr size_t kLargeLiteralChoice = 64;

const Expr* first_element(const Expr& arm) {
  const Expr& a = strip_shared(arm);
  if (a.kind() == ExprKind::Epsilon) return nullptr;
  if (const auto* s = a.as<Expr::SeqNode>()) return s->items.empty() ? nullptr : &s->items.front();
  return &a;
}

const Expr* last_element(const Expr& arm) {
  const Expr& a = strip_shared(arm);
  if (a.kind() == ExprKind::Epsilon) return nullptr;
  if (const auto* s = a.as<Expr::SeqNode>()) return s->items.empty() ? nullptr : &s->items.back();
  return &a;
}

// Groups of arm indices with structurally equal keys, in order of first
// appearance; arms without a key are left out.
struct Groups {
  std::vector<const Expr*> keys;
  std::vector<std::vector<size_t>> members;
  std::vector<std::optional<size_t>> group_of;  // per arm
};

template <class KeyOf>
Groups group_arms(const std::vector<Expr>& arms, KeyOf key_of) {
  Groups g;
  g.group_of.assign(arms.size(), std::nullopt);
  std::unordered_map<uint64_t, std::vector<size_t>> by_hash;
  for (size_t i = 0; i < arms.size(); ++i) {
    const Expr* key = key_of(arms[i]);
    if (key == nullptr) continue;
    auto& bucket = by_hash[key->hash()];
    std::optional<size_t> found;
    for (size_t gi : bucket) {
      if (*g.keys[gi] == *key) {
        found = gi;
        break;
      }
    }
    if (!found) {
      found = g.keys.size();
      g.keys.push_back(key);
      g.members.emplace_back();
      bucket.push_back(*found);
    }
    g.members[*found].push_back(i);
    g.group_of[i] = found;
  }
  return g;
}

bool all_equal_key(const std::vector<Expr>& arms, const Expr* (*key_of)(const Expr&)) {
  const Expr* e = key_of(arms.front());
  if (e == nullptr) return false;
  for (size_t i = 1; i < arms.size(); ++i) {
    const Expr* k = key_of(arms[i]);
    if (k == nullptr || !(*k == *e)) return false;
  }
  return true;
}

std::optional<Expr> common_first_byte(const std::vector<Expr>& arms) {
  std::optional<uint8_t> x;
  for (const Expr& arm : arms) {
    const auto* s = strip_shared(arm).as<Expr::U8SeqNode>();
    if (s == nullptr || s->bytes.empty()) return std::nullopt;
    if (x && *x != s->bytes.front()) return std::nullopt;
    x = s->bytes.front();
  }
  std::vector<Expr> rest;
  rest.reserve(arms.size());
  for (const Expr& arm : arms) {
    const auto& bytes = strip_shared(arm).as<Expr::U8SeqNode>()->bytes;
    rest.push_back(bytes.size() == 1
                       ? Expr::epsilon()
                       : Expr::u8seq(std::vector<uint8_t>(bytes.begin() + 1, bytes.end())));
  }
  std::vector<Expr> parts;
  parts.push_back(Expr::u8seq(std::vector<uint8_t>{*x}));
  parts.push_back(factor_choice_of_factored(std::move(rest)));
  return seq_from_parts(std::move(parts));
}

std::optional<Expr> repeated_exclusion_rhs(const std::vector<Expr>& arms) {
  Groups g = group_arms(arms, [](const Expr& arm) -> const Expr* {
    const auto* x = strip_shared(arm).as<Expr::ExcludeNode>();
    return x == nullptr ? nullptr : &strip_shared(*x->exclude);
  });
  std::vector<std::optional<Expr>> replacement(arms.size());
  std::vector<bool> consumed(arms.size(), false);
  bool any = false;
  for (const auto& members : g.members) {
    if (members.size() < 2) continue;
    any = true;
    std::vector<Expr> lefts;
    for (size_t i : members) {
      const auto* x = strip_shared(arms[i]).as<Expr::ExcludeNode>();
      ZORVANE_ASSERT(x != nullptr,
                     "internal error: entered unreachable code: repeated exclusion group contains "
                     "a non-exclusion arm");
      lefts.push_back(x->expr->clone());
      consumed[i] = true;
    }
    const auto* first = strip_shared(arms[members.front()]).as<Expr::ExcludeNode>();
    replacement[members.front()] = Expr::exclude(Expr::choice(std::move(lefts)), first->exclude->clone());
  }
  if (!any) return std::nullopt;
  std::vector<Expr> out;
  for (size_t i = 0; i < arms.size(); ++i) {
    if (replacement[i]) {
      out.push_back(std::move(*replacement[i]));
    } else if (!consumed[i]) {
      out.push_back(arms[i].clone());
    }
  }
  if (out.size() == 1) return std::move(out.front());
  return Expr::choice(std::move(out));
}

// The arm list with the first mergeable group merged; the caller factors it
// again (a loop, so many groups cost no recursion depth).
std::optional<std::vector<Expr>> repeated_subset(const std::vector<Expr>& arms, bool prefix) {
  Groups g = group_arms(arms, prefix ? first_element : last_element);
  for (size_t j = 0; j < arms.size(); ++j) {
    if (!g.group_of[j]) continue;
    const auto& members = g.members[*g.group_of[j]];
    if (members.size() < 2 || members.size() >= arms.size()) continue;
    std::vector<Expr> rests;
    for (size_t i : members) {
      rests.push_back(prefix ? choice_without_first_part(arms[i]) : choice_without_last_part(arms[i]));
    }
    const Expr* key = g.keys[*g.group_of[j]];
    std::vector<Expr> seq;
    if (prefix) {
      seq.push_back(key->clone());
      seq.push_back(factor_choice_of_factored(std::move(rests)));
    } else {
      seq.push_back(factor_choice_of_factored(std::move(rests)));
      seq.push_back(key->clone());
    }
    Expr merged = Expr::seq(std::move(seq));
    std::vector<Expr> out;
    for (size_t i = 0; i < arms.size(); ++i) {
      if (i == j) {
        out.push_back(std::move(merged));
      } else if (g.group_of[i] != g.group_of[j]) {
        out.push_back(arms[i].clone());
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

Expr choice_without_first_part(const Expr& arm) {
  const Expr& a = strip_shared(arm);
  const auto* s = a.as<Expr::SeqNode>();
  if (s == nullptr) return Expr::epsilon();
  std::vector<Expr> rest;
  for (size_t i = 1; i < s->items.size(); ++i) rest.push_back(s->items[i].clone());
  return seq_from_parts(std::move(rest));
}

Expr choice_without_last_part(const Expr& arm) {
  const Expr& a = strip_shared(arm);
  const auto* s = a.as<Expr::SeqNode>();
  if (s == nullptr) return Expr::epsilon();
  std::vector<Expr> rest;
  for (size_t i = 0; i + 1 < s->items.size(); ++i) rest.push_back(s->items[i].clone());
  return seq_from_parts(std::move(rest));
}

Expr factor_choice_of_factored(std::vector<Expr> arms) {
  lexer::detail::ExprDepthGuard guard;
  while (true) {
    if (arms.size() >= kLargeLiteralChoice &&
        std::all_of(arms.begin(), arms.end(), [](const Expr& e) {
          return strip_shared(e).kind() == ExprKind::U8Seq;
        })) {
      return Expr::choice(std::move(arms));
    }
    if (arms.size() == 1) return std::move(arms.front());
    if (arms.empty()) return Expr::choice({});
    if (auto e = common_first_byte(arms)) return std::move(*e);
    if (all_equal_key(arms, first_element)) {
      Expr head = first_element(arms.front())->clone();
      std::vector<Expr> rests;
      for (const Expr& arm : arms) rests.push_back(choice_without_first_part(arm));
      std::vector<Expr> seq;
      seq.push_back(std::move(head));
      seq.push_back(factor_choice_of_factored(std::move(rests)));
      return Expr::seq(std::move(seq));
    }
    if (all_equal_key(arms, last_element)) {
      Expr tail = last_element(arms.front())->clone();
      std::vector<Expr> rests;
      for (const Expr& arm : arms) rests.push_back(choice_without_last_part(arm));
      std::vector<Expr> seq;
      seq.push_back(factor_choice_of_factored(std::move(rests)));
      seq.push_back(std::move(tail));
      return seq_from_parts(std::move(seq));
    }
    if (auto e = repeated_exclusion_rhs(arms)) return std::move(*e);
    if (auto merged = repeated_subset(arms, true)) {
      arms = std::move(*merged);
      continue;
    }
    if (auto merged = repeated_subset(arms, false)) {
      arms = std::move(*merged);
      continue;
    }
    return Expr::choice(std::move(arms));
  }
}

}  // namespace zorvane::compiler
