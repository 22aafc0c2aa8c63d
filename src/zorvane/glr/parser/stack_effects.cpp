#include "zorvane/glr/parser/stack_effects.hpp"

#include <algorithm>

#include "zorvane/invariant/check.hpp"

namespace zorvane::glr {

using TD = TerminalsDisallowed;

void merge_into(ParserGSS& acc, ParserGSS other) {
  if (other.is_empty()) return;
  if (acc.is_empty()) {
    acc = std::move(other);
    return;
  }
  acc = ParserGSS(merge_upper<TD>(acc.root(), other.root()));
}

namespace {

// The top-level children of an Interface's lower node; a Segment gives the
// one-entry view {top: {level: node below the top}}.
LowerChildren top_children(const LowerPtr& lower) {
  if (!lower->is_segment()) return lower->general().children;
  LowerPtr below = segment_rest_arc(*lower);
  LowerOrd ord;
  ord.insert(below->max_depth(), below);
  LowerChildren ch;
  ch.insert(segment_top_value(*lower), std::move(ord));
  return ch;
}

// Balanced pairwise union of per-item graphs.
ParserGSS merge_pairwise(std::vector<ParserGSS> parts) {
  if (parts.empty()) return ParserGSS();
  while (parts.size() > 1) {
    std::vector<ParserGSS> next;
    next.reserve((parts.size() + 1) / 2);
    for (size_t i = 0; i < parts.size(); i += 2) {
      ParserGSS a = std::move(parts[i]);
      if (i + 1 < parts.size()) merge_into(a, std::move(parts[i + 1]));
      next.push_back(std::move(a));
    }
    parts = std::move(next);
  }
  return std::move(parts[0]);
}

}  // namespace

ParserGSS apply_top_pure_shifts(const ParserGSS& gss, std::span<const PureShift> shifts) {
  if (shifts.empty() || gss.is_empty()) return ParserGSS();
  const auto& root = gss.root();
  if (!root->is_branch()) {
    const auto& i = root->iface();
    LowerChildren tops = top_children(i.lower);
    LowerChildren result;
    for (const PureShift& sh : shifts) {
      const LowerOrd* ord = tops.find(sh.state);
      if (ord == nullptr) continue;
      if (!sh.replace) {
        LowerChildren one;
        one.insert(sh.state, *ord);
        LowerPtr node = new_lower(std::move(one), false);
        uint32_t level = node->max_depth();
        insert_lower_child_shared(result, sh.target, level, std::move(node));
      } else {
        ord->for_each([&](uint32_t level, const LowerPtr& c) {
          insert_lower_child_shared(result, sh.target, level, c);
        });
      }
    }
    if (result.empty()) return ParserGSS();
    return ParserGSS(new_interface<TD>(new_lower(std::move(result), false), i.acc));
  }
  std::vector<ParserGSS> parts;
  parts.reserve(shifts.size());
  for (const PureShift& sh : shifts) {
    ParserGSS g = gss.isolate(sh.state);
    if (g.is_empty()) continue;
    if (sh.replace) g = g.popn(1);
    parts.push_back(g.push(sh.target));
  }
  return merge_pairwise(std::move(parts));
}

std::optional<ParserGSS> try_apply_selective_top_pure_shifts(const ParserGSS& gss,
                                                             std::span<const PureShift> shifts) {
  if (shifts.size() != 1) return std::nullopt;
  const auto& root = gss.root();
  if (root->is_branch()) return std::nullopt;
  const auto& i = root->iface();
  if (i.lower->is_segment()) return std::nullopt;
  const PureShift& sh = shifts[0];
  const LowerOrd* ord = i.lower->general().children.find(sh.state);
  if (ord == nullptr) return std::nullopt;
  auto lower_with_top = [](uint32_t top, const LowerOrd& children) -> LowerPtr {
    if (const LowerPtr* only = children.single()) return new_segment(DynStackVec::unit(top), *only);
    LowerChildren one;
    one.insert(top, children);
    return new_lower(std::move(one), false);
  };
  LowerPtr lower = sh.replace
                       ? lower_with_top(sh.target, *ord)
                       : new_segment(DynStackVec::unit(sh.target), lower_with_top(sh.state, *ord));
  return ParserGSS(new_interface<TD>(std::move(lower), i.acc));
}

ParserGSS remap_top_values(const ParserGSS& gss,
                           std::span<const std::pair<uint32_t, uint32_t>> pairs) {
  if (pairs.empty() || gss.is_empty()) return ParserGSS();
  if (pairs.size() == 1) {
    std::optional<uint32_t> only = gss.single_exclusive_top_value();
    if (only && *only == pairs[0].first) return gss.push(pairs[0].second);
  }
  const auto& root = gss.root();
  if (!root->is_branch()) {
    const auto& i = root->iface();
    LowerChildren tops = top_children(i.lower);
    // Groups in order of first appearance of each new value.
    std::vector<std::pair<uint32_t, LowerChildren>> groups;
    for (const auto& [old_value, new_value] : pairs) {
      const LowerOrd* ord = tops.find(old_value);
      if (ord == nullptr) continue;
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == new_value; });
      if (it == groups.end()) {
        groups.emplace_back(new_value, LowerChildren{});
        it = std::prev(groups.end());
      }
      ord->for_each([&](uint32_t level, const LowerPtr& c) {
        insert_lower_child_shared(it->second, old_value, level, c);
      });
    }
    if (groups.empty()) return ParserGSS();
    LowerChildren result;
    for (auto& [new_value, map] : groups) {
      LowerPtr node = new_lower(std::move(map), false);
      uint32_t level = node->max_depth();
      insert_lower_child_shared(result, new_value, level, std::move(node));
    }
    return ParserGSS(new_interface<TD>(new_lower(std::move(result), false), i.acc));
  }
  std::vector<ParserGSS> parts;
  for (const auto& [old_value, new_value] : pairs) {
    ParserGSS g = gss.isolate(old_value);
    if (!g.is_empty()) parts.push_back(g.push(new_value));
  }
  return merge_pairwise(std::move(parts));
}

ParserGSS remap_top_values_owned(ParserGSS gss,
                                 std::span<const std::pair<uint32_t, uint32_t>> pairs) {
  return remap_top_values(gss, pairs);
}

std::optional<ParserGSS> apply_stack_effects_to_single_concrete_path(
    const ParserGSS& gss, std::span<const StackEffect> effects, size_t bound) {
  if (std::optional<VirtualStack> v = try_virtual_stack(gss)) {
    bool fits = true;
    if (!v->whole_stack_visible()) {
      uint64_t depth = v->concrete_depth();
      fits = std::all_of(effects.begin(), effects.end(),
                         [&](const StackEffect& e) { return e.pop <= depth; });
    }
    if (fits) {
      ParserGSS result;
      for (const StackEffect& e : effects) {
        VirtualStack w = *v;
        if (w.pop(e.pop) > 0) continue;
        for (uint32_t s : e.pushes) w.push(s);
        merge_into(result, std::move(w).into_gss());
      }
      return result;
    }
  }
  auto single = gss.try_single_stack_bounded(bound);
  if (!single) return std::nullopt;
  const auto& [stack, acc] = *single;
  std::vector<ParserGSS::Stack> out;
  for (const StackEffect& e : effects) {
    if (e.pop > stack.size()) continue;
    std::vector<uint32_t> t;
    t.reserve(stack.size() - e.pop + e.pushes.size());
    t.assign(stack.begin(), stack.end() - static_cast<ptrdiff_t>(e.pop));
    t.insert(t.end(), e.pushes.begin(), e.pushes.end());
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == t; });
    if (it != out.end()) {
      it->second = it->second.merge(acc);
    } else {
      out.emplace_back(std::move(t), acc);
    }
  }
  if (out.size() == 1) return ParserGSS::from_single_stack(std::move(out[0].first), out[0].second);
  return ParserGSS::from_stacks(out);
}

namespace {

// A node holding the stacks of `lower` and `node` under `top`, built anew
// (the inputs stay as other holders see them).
LowerPtr lower_with_child(const LowerPtr& lower, uint32_t top, const LowerPtr& node) {
  LowerParts parts = lower_into_parts(lower);
  insert_lower_child_shared(parts.children, top, node->max_depth(), node);
  return new_lower(std::move(parts.children), parts.has_empty);
}

}  // namespace

ParserGSS absorb_push_same_acc(ParserGSS result, uint32_t state, const ParserGSS& base) {
  if (base.is_empty()) return result;
  if (result.is_empty()) return base.push(state);
  const auto& r = result.root();
  const auto& b = base.root();
  if (!r->is_branch() && !b->is_branch() && r->iface().acc == b->iface().acc) {
    return ParserGSS(new_interface<TD>(lower_with_child(r->iface().lower, state, b->iface().lower),
                                       r->iface().acc));
  }
  merge_into(result, base.push(state));
  return result;
}

ParserGSS absorb_vstack_same_acc_owned(ParserGSS result, VirtualStack v) {
  if (v.pending) v.realize_push(*std::exchange(v.pending, std::nullopt));
  // A virtual stack with nothing above its floor still stands for the floor's
  // stacks: join them rather than drop them.
  if (v.states.empty() || result.is_empty()) {
    merge_into(result, std::move(v).into_gss());
    return result;
  }
  const auto& r = result.root();
  if (!r->is_branch() && r->iface().acc == v.acc) {
    uint32_t c = v.states.top();
    LowerPtr below =
        v.states.size() == 1 ? v.floor : new_segment(v.states.take(v.states.size() - 1), v.floor);
    return ParserGSS(new_interface<TD>(lower_with_child(r->iface().lower, c, below), r->iface().acc));
  }
  merge_into(result, std::move(v).into_gss());
  return result;
}

ParserGSS drop_empty_stack(const ParserGSS& gss) {
  const auto& root = gss.root();
  if (!root->is_branch()) {
    const auto& i = root->iface();
    if (i.lower->is_segment() || !i.lower->general().has_empty) return gss;
    const General& g = i.lower->general();
    if (g.children.empty()) return ParserGSS();
    return ParserGSS(new_interface<TD>(new_lower(g.children, false), i.acc));
  }
  const auto& b = root->branch();
  if (!b.empty_acc) return gss;
  if (b.children.empty()) return ParserGSS();
  return ParserGSS(try_promote<TD>(new_branch<TD>(b.children, std::nullopt)));
}

ParserGSS pop_exact(const ParserGSS& gss, size_t n) {
  if (n == 0) return gss;
  // popn(n - 1) is exact for stacks of at least n - 1 states and maps the
  // two lengths just below to the empty stack; dropping it leaves the stacks
  // of at least n states, which one more pop handles exactly.
  ParserGSS p = drop_empty_stack(gss.popn(static_cast<int64_t>(n - 1)));
  if (p.is_empty()) return p;
  return p.popn(1);
}

}  // namespace zorvane::glr
