#include "zorvane/lexer/compiler/deterministic_prefix.hpp"

#include "zorvane/lexer/compiler/expr_depth_guard.hpp"

namespace zorvane::lexer::deterministic_prefix {

Expr collect(const Expr& input, std::vector<DeterministicPrefixAtom>& items) {
  detail::ExprDepthGuard guard;
  const Expr& e = detail::strip_shared(input);
  if (auto* s = e.as<Expr::U8SeqNode>()) {
    for (uint8_t b : s->bytes) items.push_back(DeterministicPrefixAtom::byte(b));
    return Expr::epsilon();
  }
  if (auto* c = e.as<Expr::U8ClassNode>()) {
    items.push_back(DeterministicPrefixAtom::klass(c->set));
    return Expr::epsilon();
  }
  if (auto* sq = e.as<Expr::SeqNode>()) {
    const auto& elems = sq->items;
    for (size_t i = 0; i < elems.size(); ++i) {
      Expr rest = collect(elems[i], items);
      if (rest.kind() == ExprKind::Epsilon) continue;
      if (i + 1 == elems.size()) return rest;
      std::vector<Expr> tail;
      tail.reserve(elems.size() - i);
      tail.push_back(std::move(rest));
      for (size_t j = i + 1; j < elems.size(); ++j) tail.push_back(elems[j]);
      return Expr::seq(std::move(tail));
    }
    return Expr::epsilon();
  }
  return e;
}

}  // namespace zorvane::lexer::deterministic_prefix
