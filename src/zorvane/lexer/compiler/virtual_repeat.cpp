#include "zorvane/lexer/compiler/virtual_repeat.hpp"

#include <atomic>

#include "zorvane/invariant/invariant.hpp"

#include "zorvane/lexer/compiler/bounded_repeat.hpp"
#include "zorvane/lexer/compiler/expr_depth_guard.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/expr_shape.hpp"

namespace zorvane::lexer {

namespace {

constexpr uint64_t kU32Limit = uint64_t{1} << 32;
constexpr uint64_t kUnitRepeatMaxBound = 2147483647;  // 2^31 - 1

// VOCABULARY_EXACT_STATE_CERTIFIER.
std::atomic<VocabularyExactStateCertifier> vocabulary_exact_state_certifier_slot{nullptr};

bool is_large_bounded_repeat(const Expr& e) {
  auto* r = e.as<Expr::RepeatNode>();
  return r != nullptr && r->max.has_value() && *r->max > kLargeBoundedRepeatThreshold;
}

}  // namespace

bool expression_contains_large_bounded_repeat(const Expr& expr) {
  detail::ExprDepthGuard guard;
  const Expr& e = detail::strip_shared(expr);
  switch (e.kind()) {
    case ExprKind::Repeat:
      return is_large_bounded_repeat(e) ||
             expression_contains_large_bounded_repeat(*e.as<Expr::RepeatNode>()->expr);
    case ExprKind::Intersect: {
      auto* n = e.as<Expr::IntersectNode>();
      return expression_contains_large_bounded_repeat(*n->expr) ||
             expression_contains_large_bounded_repeat(*n->intersect);
    }
    case ExprKind::Exclude: {
      auto* n = e.as<Expr::ExcludeNode>();
      return expression_contains_large_bounded_repeat(*n->expr) ||
             expression_contains_large_bounded_repeat(*n->exclude);
    }
    case ExprKind::Seq:
      for (const Expr& item : e.as<Expr::SeqNode>()->items) {
        if (expression_contains_large_bounded_repeat(item)) return true;
      }
      return false;
    case ExprKind::Choice:
      for (const Expr& item : e.as<Expr::ChoiceNode>()->items) {
        if (expression_contains_large_bounded_repeat(item)) return true;
      }
      return false;
    default:
      return false;
  }
}

std::optional<VirtualBoundedRepeatSpec> virtual_bounded_repeat_spec_with_minimum(
    const Expr& expr, uint64_t minimum_upper_bound) {
  const Expr& e = detail::strip_shared(expr);
  auto* r = e.as<Expr::RepeatNode>();
  if (r == nullptr || !r->max.has_value()) return std::nullopt;
  const uint64_t max = *r->max;
  if (max < minimum_upper_bound || r->min > max) return std::nullopt;
  // Checked before the body is compiled: a large repeat inside the body
  // would be expanded by that compile.
  if (expression_contains_large_bounded_repeat(*r->expr)) return std::nullopt;
  if (r->min >= kU32Limit || max >= kU32Limit) return std::nullopt;
  auto base = cached_direct_bounded_repeat_base_dfa_unconditionally(*r->expr, nullptr);
  if (!base) return std::nullopt;
  return VirtualBoundedRepeatSpec{std::move(*base), static_cast<uint32_t>(r->min),
                                  static_cast<uint32_t>(max)};
}

std::optional<VirtualBinaryRepeatIntersectionDescriptor> virtual_large_bounded_repeat_descriptor(
    const Expr& expr) {
  auto spec = virtual_bounded_repeat_spec_with_minimum(expr, kLargeBoundedRepeatThreshold + 1);
  if (!spec) return std::nullopt;
  U8Set bytes = expr_u8set(expr);
  if (bytes.is_empty()) return std::nullopt;
  return VirtualBinaryRepeatIntersectionDescriptor{*spec, *spec, bytes};
}

std::optional<VirtualBinaryRepeatIntersectionDescriptor>
virtual_binary_bounded_repeat_intersection_descriptor(const Expr& expr) {
  const Expr& e = detail::strip_shared(expr);
  auto* n = e.as<Expr::IntersectNode>();
  if (n == nullptr) return std::nullopt;
  const Expr& a = *n->expr;
  const Expr& b = *n->intersect;
  if (!is_large_bounded_repeat(detail::strip_shared(a)) &&
      !is_large_bounded_repeat(detail::strip_shared(b))) {
    return std::nullopt;
  }
  auto left = virtual_bounded_repeat_spec_with_minimum(a, 0);
  if (!left || left->min != 0) return std::nullopt;
  auto right = virtual_bounded_repeat_spec_with_minimum(b, 0);
  if (!right || right->min != 0) return std::nullopt;
  U8Set bytes = expr_u8set(a).intersection(expr_u8set(b));
  if (bytes.is_empty()) return std::nullopt;
  return VirtualBinaryRepeatIntersectionDescriptor{std::move(*left), std::move(*right), bytes};
}

std::optional<VirtualUnitRepeatDescriptor> virtual_unit_repeat_descriptor(const Expr& expr) {
  const Expr& e = detail::strip_shared(expr);
  auto* r = e.as<Expr::RepeatNode>();
  if (r == nullptr || !r->max.has_value()) return std::nullopt;
  const uint64_t max = *r->max;
  if (max < 1 || max > kUnitRepeatMaxBound) return std::nullopt;
  auto bytes = exact_unit_byte_language(*r->expr);
  if (!bytes || bytes->is_empty()) return std::nullopt;
  if (r->min > max) return std::nullopt;
  return VirtualUnitRepeatDescriptor{*bytes, r->min, max};
}

void install_vocabulary_exact_state_certifier(VocabularyExactStateCertifier f) {
  VocabularyExactStateCertifier current =
      vocabulary_exact_state_certifier_slot.load(std::memory_order_acquire);
  if (current == nullptr) {
    // A racing installer that wins keeps the slot; the losers return.
    vocabulary_exact_state_certifier_slot.compare_exchange_strong(current, f,
                                                                  std::memory_order_acq_rel);
    return;
  }
  if (current != f) {
    invariant::fail_internal_invariant(
        "vocabulary exact-state certifier installed more than once with different "
        "implementations");
  }
}

VocabularyExactStateCertifier vocabulary_exact_state_certifier() {
  return vocabulary_exact_state_certifier_slot.load(std::memory_order_acquire);
}

}  // namespace zorvane::lexer
