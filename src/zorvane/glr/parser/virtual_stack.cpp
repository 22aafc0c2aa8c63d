#include "zorvane/glr/parser/virtual_stack.hpp"

#include <cstring>
#include <utility>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"

namespace zorvane::glr {

PushMode push_mode_from_env_value(const char* value) {
  if (value != nullptr && (std::strcmp(value, "harder") == 0 || std::strcmp(value, "eager") == 0)) {
    return PushMode::kHarder;
  }
  return PushMode::kNormal;
}

PushMode push_mode() {
  static const PushMode mode = [] {
    std::optional<std::string> v = util::env_get("PUSH_MODE");
    return push_mode_from_env_value(v ? v->c_str() : nullptr);
  }();
  return mode;
}

std::optional<uint32_t> VirtualStack::top() const {
  if (pending) return pending;
  if (!states.empty()) return states.top();
  return std::nullopt;
}

void VirtualStack::realize_push(uint32_t state) {
  if (states.try_push(state)) return;
  if (push_mode() == PushMode::kHarder && states.try_harder_push(state)) return;
  // A run whose array another view holds is frozen into the floor rather
  // than copied; the new state starts a run of its own.
  if (!states.empty()) floor = new_segment(std::move(states), floor);
  states = DynStackVec::unit(state, states.variant());
}

void VirtualStack::push(uint32_t state) {
  if (pending) realize_push(*std::exchange(pending, std::nullopt));
  pending = state;
}

bool VirtualStack::replace_top(uint32_t state) {
  if (pending) {
    pending = state;
    return true;
  }
  if (states.empty()) return false;
  states.pop();
  pending = state;
  return true;
}

size_t VirtualStack::pop(size_t n) {
  if (n > 0 && pending) {
    pending.reset();
    --n;
  }
  while (n > 0) {
    if (!states.empty()) {
      size_t k = std::min(n, states.size());
      states.truncate(states.size() - k);
      n -= k;
      continue;
    }
    if (!floor->is_segment()) break;
    const Segment& s = floor->segment();
    states = s.states;
    LowerPtr below = s.base;
    floor = std::move(below);
  }
  if (states.empty() && !pending && floor->is_segment()) {
    const Segment& s = floor->segment();
    states = s.states;
    LowerPtr below = s.base;
    floor = std::move(below);
  }
  return n;
}

uint64_t VirtualStack::concrete_depth() const {
  uint64_t d = (pending ? 1 : 0) + states.size();
  if (floor->is_segment()) d += floor->segment().chain_len;
  return d;
}

const Lower& VirtualStack::general_floor() const {
  const Lower* node = floor.get();
  while (node->is_segment()) node = node->segment().base.get();
  return *node;
}

std::optional<uint32_t> VirtualStack::state_at_depth(uint64_t depth) const {
  if (pending) {
    if (depth == 0) return pending;
    --depth;
  }
  if (depth < states.size()) return states[states.size() - 1 - depth];
  depth -= states.size();
  const Lower* node = floor.get();
  while (node->is_segment()) {
    const Segment& s = node->segment();
    if (depth < s.states.size()) return s.states[s.states.size() - 1 - depth];
    depth -= s.states.size();
    node = s.base.get();
  }
  return std::nullopt;
}

ParserGSS VirtualStack::into_gss() && {
  if (pending) realize_push(*std::exchange(pending, std::nullopt));
  LowerPtr lower = states.empty() ? floor : new_segment(std::move(states), floor);
  return ParserGSS(new_interface<TerminalsDisallowed>(std::move(lower), std::move(acc)));
}

std::optional<VirtualStack> try_virtual_stack(const ParserGSS& gss) {
  const auto& root = gss.root();
  if (root->is_branch()) return std::nullopt;
  const auto& i = root->iface();
  if (!i.lower->is_segment()) return std::nullopt;
  const Segment& s = i.lower->segment();
  return VirtualStack{s.states, std::nullopt, i.acc, s.base};
}

ParserGSS into_gss_after_popping(VirtualStack v, size_t pops) {
  if (v.pending) v.realize_push(*std::exchange(v.pending, std::nullopt));
  size_t remaining = v.pop(pops);
  ParserGSS gss = std::move(v).into_gss();
  return remaining > 0 ? gss.popn(static_cast<int64_t>(remaining)) : gss;
}

namespace {

// Writes the pending state, pops, and gives the base node; nothing when the
// pops reach a General node.
std::optional<LowerPtr> popped_base(VirtualStack& v, size_t pops) {
  if (v.pending) v.realize_push(*std::exchange(v.pending, std::nullopt));
  if (v.pop(pops) > 0) return std::nullopt;
  if (v.states.empty()) return v.floor;
  return new_segment(std::move(v.states), v.floor);
}

}  // namespace

std::optional<ParserGSS> into_gss_after_popping_and_pushing_branches(
    VirtualStack v, size_t pops, std::span<const std::span<const uint32_t>> branches) {
  std::optional<LowerPtr> base = popped_base(v, pops);
  if (!base) return std::nullopt;
  LowerChildren children;
  for (std::span<const uint32_t> branch : branches) {
    if (branch.empty()) return std::nullopt;
    LowerPtr node = *base;
    for (size_t i = 0; i + 1 < branch.size(); ++i) {
      node = new_segment(DynStackVec::unit(branch[i]), node);
    }
    uint32_t level = node->max_depth();
    insert_lower_child_shared(children, branch.back(), level, std::move(node));
  }
  if (children.empty()) return ParserGSS(new_interface<TerminalsDisallowed>(*base, v.acc));
  return ParserGSS(new_interface<TerminalsDisallowed>(new_lower(std::move(children), false), v.acc));
}

namespace {

std::optional<ParserGSS> single_branches(VirtualStack v, size_t pops,
                                         std::span<const uint32_t> states, bool unique) {
  std::optional<LowerPtr> base = popped_base(v, pops);
  if (!base) return std::nullopt;
  LowerOrd prepared;
  prepared.insert((*base)->max_depth(), *base);
  LowerChildren list;
  list.reserve_small(states.size());
  for (uint32_t s : states) {
    if (!unique && list.contains(s)) continue;
    list.push_back_small(s, prepared);
  }
  if (list.empty()) return ParserGSS(new_interface<TerminalsDisallowed>(*base, v.acc));
  LowerPtr lower = unique ? new_lower_precanonicalized(std::move(list), false)
                          : new_lower(std::move(list), false);
  return ParserGSS(new_interface<TerminalsDisallowed>(std::move(lower), v.acc));
}

}  // namespace

std::optional<ParserGSS> into_gss_after_popping_and_pushing_single_branches(
    VirtualStack v, size_t pops, std::span<const uint32_t> states) {
  return single_branches(std::move(v), pops, states, false);
}

std::optional<ParserGSS> into_gss_after_popping_and_pushing_unique_single_branches(
    VirtualStack v, size_t pops, std::span<const uint32_t> states) {
  return single_branches(std::move(v), pops, states, true);
}

}  // namespace zorvane::glr
