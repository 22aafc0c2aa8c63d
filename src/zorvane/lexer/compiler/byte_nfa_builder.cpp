#include "zorvane/lexer/compiler/byte_nfa_builder.hpp"

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/compiler/bounded_repeat.hpp"
#include "zorvane/lexer/compiler/expr_depth_guard.hpp"

namespace zorvane::lexer {

namespace {

// A byte NFA past this size cannot be determinised in useful time or
// memory; stop before the allocation does.
constexpr size_t kMaxByteNfaStates = size_t{1} << 22;

void add_epsilon(NFA& nfa, uint32_t from, uint32_t to) {
  nfa.states[from].epsilon_targets.push_back(to);
}

void add_byte_set(NFA& nfa, uint32_t from, U8Set set, uint32_t to) {
  nfa.states[from].transitions.emplace_back(set, to);
}

U8Set single(uint8_t b) {
  U8Set s;
  s.insert(b);
  return s;
}

void append_repeat(const Expr::RepeatNode& r, NFA& nfa, uint32_t from, uint32_t to) {
  const Expr& body = *r.expr;
  const uint64_t m = r.min;
  if (r.max.has_value()) {
    const uint64_t big_m = *r.max;
    if (big_m < m) return;  // matches nothing
    if (big_m >= 32) {
      if (auto base = cached_direct_bounded_repeat_base_dfa_unconditionally(body, nullptr)) {
        // The layered DFA has (max + 1) * n states; refuse it before it is
        // allocated when it could not fit in the NFA anyway.
        const uint64_t n = (*base)->num_states();
        if (n != 0 && big_m < kMaxByteNfaStates / n) {
          if (auto layered = build_bounded_repeat_dfa_from_base(**base, m, big_m)) {
            append_dfa_expr(*layered, nfa, from, to);
            return;
          }
        }
      }
    }
    RepeatCompiler compiler(body, nfa);
    uint32_t tail = compiler.compile_upto(big_m - m, to);
    uint32_t entry = compiler.compile_exact(m, tail);
    add_epsilon(nfa, from, entry);
    return;
  }
  uint32_t h = from;
  for (uint64_t i = 0; i < m; ++i) {
    uint32_t s = nfa_add_state(nfa);
    append_compiled_expr(body, nfa, h, s);
    h = s;
  }
  if (m == 0) {
    h = nfa_add_state(nfa);
    add_epsilon(nfa, from, h);
  }
  add_epsilon(nfa, h, to);
  uint32_t loop = nfa_add_state(nfa);
  append_compiled_expr(body, nfa, h, loop);
  add_epsilon(nfa, loop, h);
  if (expr_accepts_empty(body)) add_epsilon(nfa, loop, to);
}

}  // namespace

uint32_t nfa_add_state(NFA& nfa) {
  if (nfa.states.size() >= kMaxByteNfaStates) {
    invariant::fail_compilation_resource_limit(
        fmt::format("byte NFA of a terminal expression exceeds {} states", kMaxByteNfaStates));
  }
  nfa.states.emplace_back();
  return static_cast<uint32_t>(nfa.states.size() - 1);
}

void append_compiled_expr(const Expr& expr, NFA& nfa, uint32_t from, uint32_t to) {
  detail::ExprDepthGuard guard;
  switch (expr.kind()) {
    case ExprKind::Shared:
      append_compiled_expr(*expr.as<Expr::SharedNode>()->expr, nfa, from, to);
      return;
    case ExprKind::Epsilon:
      add_epsilon(nfa, from, to);
      return;
    case ExprKind::U8Seq: {
      const auto& bytes = expr.as<Expr::U8SeqNode>()->bytes;
      if (bytes.empty()) {
        add_epsilon(nfa, from, to);
        return;
      }
      uint32_t cur = from;
      for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        uint32_t next = nfa_add_state(nfa);
        add_byte_set(nfa, cur, single(bytes[i]), next);
        cur = next;
      }
      add_byte_set(nfa, cur, single(bytes.back()), to);
      return;
    }
    case ExprKind::U8Class:
      add_byte_set(nfa, from, expr.as<Expr::U8ClassNode>()->set, to);
      return;
    case ExprKind::Dfa:
      append_dfa_expr(*expr.as<Expr::DfaNode>()->dfa, nfa, from, to);
      return;
    case ExprKind::Seq: {
      const auto& items = expr.as<Expr::SeqNode>()->items;
      if (items.empty()) {
        add_epsilon(nfa, from, to);
        return;
      }
      uint32_t cur = from;
      for (size_t i = 0; i + 1 < items.size(); ++i) {
        uint32_t next = nfa_add_state(nfa);
        append_compiled_expr(items[i], nfa, cur, next);
        cur = next;
      }
      append_compiled_expr(items.back(), nfa, cur, to);
      return;
    }
    case ExprKind::Choice:
      // An empty choice adds nothing: it matches no string.
      for (const Expr& item : expr.as<Expr::ChoiceNode>()->items) {
        append_compiled_expr(item, nfa, from, to);
      }
      return;
    case ExprKind::Repeat:
      append_repeat(*expr.as<Expr::RepeatNode>(), nfa, from, to);
      return;
    case ExprKind::Intersect:
      invariant::fail_internal_invariant(
          "internal error: entered unreachable code: nested Expr::Intersect must be lowered "
          "before NFA compilation");
    case ExprKind::Exclude:
      invariant::fail_internal_invariant(
          "internal error: entered unreachable code: nested Expr::Exclude must be lowered "
          "before NFA compilation");
  }
}

void append_dfa_expr(const DFA& dfa, NFA& nfa, uint32_t from, uint32_t to) {
  const size_t n = dfa.num_states();
  if (n == 0) return;  // an automaton without states matches nothing
  if (nfa.states.size() + n > kMaxByteNfaStates) {
    invariant::fail_compilation_resource_limit(
        fmt::format("byte NFA of a terminal expression exceeds {} states", kMaxByteNfaStates));
  }
  const uint32_t base = static_cast<uint32_t>(nfa.states.size());
  nfa.states.resize(nfa.states.size() + n);
  add_epsilon(nfa, from, base);
  for (size_t j = 0; j < n; ++j) {
    const DFAState& s = dfa.states()[j];
    auto& out = nfa.states[base + j].transitions;
    out.reserve(s.transitions.size());
    for (const auto& [byte, target] : s.transitions) {
      ZORVANE_ASSERT(target < n, "DFA transition target {} out of range for {} states", target, n);
      out.emplace_back(single(byte), base + target);
    }
  }
  for (size_t j = 0; j < n; ++j) {
    if (!dfa.states()[j].finalizers.is_empty()) add_epsilon(nfa, static_cast<uint32_t>(base + j), to);
  }
}

bool expr_accepts_empty(const Expr& expr) {
  detail::ExprDepthGuard guard;
  switch (expr.kind()) {
    case ExprKind::Epsilon:
      return true;
    case ExprKind::U8Seq:
      return expr.as<Expr::U8SeqNode>()->bytes.empty();
    case ExprKind::U8Class:
      return false;
    case ExprKind::Dfa: {
      const DFA& d = *expr.as<Expr::DfaNode>()->dfa;
      return d.num_states() != 0 && !d.states()[0].finalizers.is_empty();
    }
    case ExprKind::Intersect: {
      auto* n = expr.as<Expr::IntersectNode>();
      return expr_accepts_empty(*n->expr) && expr_accepts_empty(*n->intersect);
    }
    case ExprKind::Exclude: {
      auto* n = expr.as<Expr::ExcludeNode>();
      return expr_accepts_empty(*n->expr) && !expr_accepts_empty(*n->exclude);
    }
    case ExprKind::Seq:
      for (const Expr& item : expr.as<Expr::SeqNode>()->items) {
        if (!expr_accepts_empty(item)) return false;
      }
      return true;
    case ExprKind::Choice:
      for (const Expr& item : expr.as<Expr::ChoiceNode>()->items) {
        if (expr_accepts_empty(item)) return true;
      }
      return false;
    case ExprKind::Repeat:
      return expr.as<Expr::RepeatNode>()->min == 0;
    case ExprKind::Shared:
      return expr_accepts_empty(*expr.as<Expr::SharedNode>()->expr);
  }
  return false;
}

}  // namespace zorvane::lexer
