// Rediscovering unit-repeat and repeat-intersection components of a
// tokenizer saved without metadata: each left a physical proxy root whose
// only trace is a future set naming exactly its terminal.
#include <fmt/format.h>

#include <set>

#include "zorvane/lexer/compiler/expr_shape.hpp"
#include "zorvane/lexer/tokenizer/restore_access.hpp"
#include "zorvane/lexer/virtual_restore/restore_common.hpp"
#include "zorvane/lexer/virtual_restore/virtual_restore.hpp"

namespace zorvane::lexer {

namespace {

struct UnitCandidate {
  uint32_t terminal = 0;
  U8Set body;
  uint64_t min = 0;
  uint64_t max = 0;
};

const Expr& through_shared(const Expr& e) {
  const Expr* x = &e;
  // Shared wrappers nest only as deep as the expression itself, which was
  // built within the expression depth limits.
  while (x->kind() == ExprKind::Shared) x = x->as<Expr::SharedNode>()->expr.get();
  return *x;
}

std::optional<UnitCandidate> unit_candidate(uint32_t terminal, const Expr& e) {
  const Expr& x = through_shared(e);
  if (x.kind() != ExprKind::Repeat) return std::nullopt;
  const auto* node = x.as<Expr::RepeatNode>();
  if (!node->max || *node->max > 0x7FFFFFFFu || *node->max < 1 || *node->max < node->min) return std::nullopt;
  const auto bytes = exact_unit_byte_language(*node->expr);
  if (!bytes || bytes->is_empty()) return std::nullopt;
  return UnitCandidate{terminal, *bytes, node->min, *node->max};
}

// The terminals that carry a large bounded repeat but that no runtime serves.
RestoreResult no_giant_left_unserved(const Tokenizer& t) {
  std::set<uint32_t> served;
  if (const auto& u = t.virtual_unit_repeat()) served.insert(u->terminal());
  for (const auto& r : t.virtual_repeat_intersections()) served.insert(r->terminal());
  for (const auto& r : t.virtual_residuals()) served.insert(r->terminal());
  std::set<uint32_t> missing;
  const auto& exprs = *t.exprs();
  for (uint32_t term = 0; term < exprs.size(); ++term) {
    if (!served.contains(term) && expression_contains_large_bounded_repeat(exprs[term])) missing.insert(term);
  }
  if (missing.empty()) return {};
  return std::unexpected(fmt::format(
        "serialized virtual runtime terminal ownership mismatch: missing required {}, found {}",
                                     format_terminal_set(missing), format_terminal_set(served)));
}

RestoreResult rediscover(Tokenizer& t) {
  // A tokenizer that already carries a family keeps it: a second family
  // would give one proxy root two owners.
  if (t.has_virtual_runtimes()) return {};
  const auto& exprs = *t.exprs();

  std::vector<UnitCandidate> units;
  size_t with_descriptor = 0;
  for (uint32_t term = 0; term < exprs.size(); ++term) {
    if (auto c = unit_candidate(term, exprs[term])) units.push_back(*c);
  }
  if (!units.empty()) {
    for (const auto& e : exprs) with_descriptor += repeat_intersection_descriptor(e).has_value() ? 1 : 0;
  }
  if (!units.empty() && with_descriptor <= 1) {
    const uint32_t n = t.num_states();
    std::vector<std::pair<UnitCandidate, uint32_t>> rooted;
    for (const auto& c : units) {
      if (!unit_block_fits(n, c.max)) continue;
      if (c.terminal == 0 && n == 1 && t.num_terminals() == 1) {
        rooted.emplace_back(c, 0);
      } else if (auto root = unique_proxy_root_for_terminal(t, c.terminal)) {
        rooted.emplace_back(c, *root);
      }
    }
    if (rooted.size() > 1) {
      return std::unexpected("serialized tokenizer contains multiple virtual bounded-repeat proxy roots");
    }
    if (rooted.size() == 1) {
      const auto& [c, root] = rooted[0];
      auto runtime = VirtualZeroMinUnitRepeatRuntime::new_(c.body, c.min, c.max, c.terminal, t.num_terminals(),
          n, root);
      if (!runtime) return std::unexpected("serialized virtual bounded-repeat tokenizer has an invalid physical proxy");
      VirtualRuntimeRestoreAccess::set_unit_repeat(
          t, std::make_shared<const VirtualZeroMinUnitRepeatRuntime>(std::move(*runtime)));
      t.invalidate_derived_caches();
      return {};
    }
  }

  std::vector<std::tuple<VirtualBinaryRepeatIntersectionDescriptor, uint32_t, uint32_t>> kept;
  for (uint32_t term = 0; term < exprs.size(); ++term) {
    auto d = repeat_intersection_descriptor(exprs[term]);
    if (!d) continue;
    if (auto root = unique_proxy_root_for_terminal(t, term)) kept.emplace_back(std::move(*d), term, *root);
  }
  if (kept.empty()) return {};
  const uint32_t n = t.num_states();
  if (n >= kVirtualIdLimit) {
    return std::unexpected("serialized virtual repeat-intersection tokenizer has no virtual state-id space");
  }
  std::vector<uint32_t> roots;
  std::set<uint32_t> distinct;
  for (const auto& k : kept) {
    roots.push_back(std::get<2>(k));
    if (!distinct.insert(std::get<2>(k)).second) {
      return std::unexpected("serialized tokenizer maps multiple virtual repeat components to one proxy root");
    }
  }
  auto family = new_family_ids_for_roots(n, roots);
  if (!family) return std::unexpected("serialized virtual repeat-intersection tokenizer has invalid state ownership");
  std::vector<std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime>> runtimes;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > UINT32_MAX) return std::unexpected("serialized virtual repeat-intersection runtime count exceeds u32");
    const auto& [descriptor, term, root] = kept[i];
    auto runtime = VirtualBinaryRepeatIntersectionRuntime::new_(descriptor, static_cast<uint32_t>(i), term,
                                                                t.num_terminals(), n, root, family->allocator,
                                                                family->owners);
    if (!runtime || !*runtime) {
      return std::unexpected("serialized virtual repeat-intersection tokenizer has an invalid physical proxy");
    }
    runtimes.push_back(std::move(*runtime));
  }
  VirtualRuntimeRestoreAccess::set_repeat_intersections(t, std::move(runtimes));
  t.invalidate_derived_caches();
  return {};
}

}  // namespace

RestoreResult restore_terminal_exprs(Tokenizer& t, std::optional<std::vector<Expr>> exprs) {
  if (auto attached = restore_terminal_exprs_without_virtual_runtime(t, std::move(exprs)); !attached) {
    return attached;
  }
  if (!t.exprs()) return {};
  if (auto found = rediscover(t); !found) return found;
  // Succeeding with a giant terminal that nothing serves would leave a lexer
  // whose automaton cannot reach that terminal: the load must fail instead.
  return no_giant_left_unserved(t);
}

}  // namespace zorvane::lexer
