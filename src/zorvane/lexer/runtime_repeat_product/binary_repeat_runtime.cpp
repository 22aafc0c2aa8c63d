#include "zorvane/lexer/runtime_repeat_product/binary_repeat_runtime.hpp"

#include <algorithm>

#include "zorvane/invariant/check.hpp"

namespace zorvane::lexer {

namespace {

constexpr uint32_t kDead = 0xFFFFFFFFu;
constexpr uint64_t kMaxProductPairs = 65536;

// One base byte: the next body state and whether a word completed, or none.
struct BaseMove {
  uint32_t body_state = 0;
  uint32_t increment = 0;
};

std::optional<BaseMove> base_move(const DFA& dfa, uint32_t q, uint8_t byte) {
  if (q >= dfa.num_states()) return std::nullopt;
  const uint32_t* t = dfa.states()[q].transitions.get(byte);
  if (t == nullptr) return std::nullopt;
  ZORVANE_ASSERT(*t < dfa.num_states(), "base repeat transition target {} outside its automaton", *t);
  const DFAState& target = dfa.states()[*t];
  if (target.finalizers.contains(0)) return BaseMove{0, 1};
  if (target.possible_future_group_ids.contains(0)) return BaseMove{*t, 0};
  return std::nullopt;
}

std::optional<RepeatResidual> step_side(const VirtualBoundedRepeatSpec& spec, RepeatResidual r, uint8_t byte) {
  if (r.completed >= spec.max) return std::nullopt;
  auto m = base_move(*spec.base_dfa, r.body_state, byte);
  if (!m) return std::nullopt;
  return RepeatResidual{r.completed + m->increment, m->body_state};
}

// Adds (x, y) unless a pair of the list is at most it in both components;
// drops the pairs it dominates. True when the list changed.
bool offer(std::vector<std::pair<uint32_t, uint32_t>>& list, uint32_t x, uint32_t y) {
  for (const auto& [a, b] : list) {
    if (a <= x && b <= y) return false;
  }
  std::erase_if(list, [&](const auto& p) { return p.first >= x && p.second >= y; });
  list.emplace_back(x, y);
  return true;
}

}  // namespace

std::optional<FutureRequirements> VirtualBinaryRepeatIntersectionRuntime::compute_future_requirements(
    const DFA& left, const DFA& right) {
  const uint64_t l_count = left.num_states();
  const uint64_t r_count = right.num_states();
  const uint64_t n = l_count * r_count;
  if (n == 0 || n > kMaxProductPairs) return std::nullopt;
  struct Edge {
    uint32_t target;
    uint32_t left_increment;
    uint32_t right_increment;
    bool operator==(const Edge&) const = default;
  };
  std::vector<std::vector<Edge>> edges(n);
  for (uint32_t l = 0; l < l_count; ++l) {
    for (uint32_t r = 0; r < r_count; ++r) {
      auto& list = edges[uint64_t{l} * r_count + r];
      for (uint32_t b = 0; b < 256; ++b) {
        auto lm = base_move(left, l, static_cast<uint8_t>(b));
        if (!lm) continue;
        auto rm = base_move(right, r, static_cast<uint8_t>(b));
        if (!rm) continue;
        const Edge e{static_cast<uint32_t>(uint64_t{lm->body_state} * r_count + rm->body_state), lm->increment,
                     rm->increment};
        if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
      }
    }
  }
  FutureRequirements out;
  out.lists.resize(n);
  for (bool changed = true; changed;) {
    changed = false;
    const auto snapshot = out.lists;
    for (uint64_t p = 0; p < n; ++p) {
      for (const Edge& e : edges[p]) {
        if (e.target == 0) changed |= offer(out.lists[p], e.left_increment, e.right_increment);
        for (const auto& [x, y] : snapshot[e.target]) {
          if (x == 0xFFFFFFFFu && e.left_increment != 0) return std::nullopt;
          if (y == 0xFFFFFFFFu && e.right_increment != 0) return std::nullopt;
          changed |= offer(out.lists[p], x + e.left_increment, y + e.right_increment);
        }
      }
    }
  }
  for (const auto& list : out.lists) {
    for (const auto& [x, y] : list) out.cap = std::max({out.cap, x, y});
  }
  return out;
}

std::optional<std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime>> VirtualBinaryRepeatIntersectionRuntime::new_(
    const VirtualBinaryRepeatIntersectionDescriptor& d, uint32_t runtime_index, uint32_t terminal,
    uint32_t terminal_count, uint32_t physical_state_count, uint32_t root_state,
    std::shared_ptr<VirtualStateAllocator> allocator, std::shared_ptr<VirtualRuntimeStateOwners> owners) {
  if (!d.left.base_dfa || !d.right.base_dfa || !owners || !allocator) return std::nullopt;
  const bool same = d.left.min == d.right.min && d.left.max == d.right.max && d.left.base_dfa == d.right.base_dfa;
  if (d.byte_support.is_empty() || root_state >= physical_state_count || terminal >= terminal_count ||
      physical_state_count >= 0x80000000u || owners->owner_index(root_state) != runtime_index) {
    return std::nullopt;
  }
  if (d.left.min > d.left.max || d.right.min > d.right.max) return std::nullopt;
  for (const DFA* dfa : {d.left.base_dfa.get(), d.right.base_dfa.get()}) {
    if (dfa->num_states() == 0 || !dfa->states()[0].possible_future_group_ids.contains(0)) return std::nullopt;
  }
  if (!same && !(d.left.min == 0 && d.right.min == 0)) return std::nullopt;
  auto requirements = compute_future_requirements(*d.left.base_dfa, *d.right.base_dfa);
  if (!requirements) return std::nullopt;
  std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime> r(new VirtualBinaryRepeatIntersectionRuntime());
  r->runtime_index_ = runtime_index;
  r->left_ = d.left;
  r->right_ = d.right;
  r->same_ = same;
  r->byte_support_ = d.byte_support;
  r->terminal_ = terminal;
  r->physical_state_count_ = physical_state_count;
  r->root_state_ = root_state;
  r->allocator_ = std::move(allocator);
  r->owners_ = std::move(owners);
  r->accepting_ = BitSet(terminal_count);
  r->accepting_.set(terminal);
  r->live_ = r->accepting_;
  r->dead_ = BitSet(terminal_count);
  r->accepting_list_ = {terminal};
  r->requirements_ = std::make_shared<const FutureRequirements>(std::move(*requirements));
  return r;
}

std::optional<ProductResidual> VirtualBinaryRepeatIntersectionRuntime::step_residual(const ProductResidual& r,
                                                                                     uint8_t byte) const {
  auto l = step_side(left_, r.left, byte);
  if (!l) return std::nullopt;
  auto rr = step_side(right_, r.right, byte);
  if (!rr) return std::nullopt;
  return ProductResidual{*l, *rr};
}

bool VirtualBinaryRepeatIntersectionRuntime::residual_has_future(const ProductResidual& r) const {
  if (lockstep()) {
    if (r.left.completed != r.right.completed || r.left.completed >= left_.max ||
        r.left.body_state != r.right.body_state) {
      return false;
    }
    if (r.left.body_state == 0) return true;
    const DFA& dfa = *left_.base_dfa;
    ZORVANE_ASSERT(r.left.body_state < dfa.num_states(), "repeat body state {} outside its automaton",
                   r.left.body_state);
    return dfa.states()[r.left.body_state].possible_future_group_ids.contains(0);
  }
  const uint64_t r_count = right_.base_dfa->num_states();
  const uint64_t i = uint64_t{r.left.body_state} * r_count + r.right.body_state;
  ZORVANE_ASSERT(i < requirements_->lists.size(), "repeat body pair {} outside the requirement table", i);
  const uint64_t left_room = left_.max > r.left.completed ? left_.max - r.left.completed : 0;
  const uint64_t right_room = right_.max > r.right.completed ? right_.max - r.right.completed : 0;
  for (const auto& [x, y] : requirements_->lists[i]) {
    if (x <= left_room && y <= right_room) return true;
  }
  return false;
}

std::optional<ProductResidual> VirtualBinaryRepeatIntersectionRuntime::residual_for_state_locked(
    const Store& store, uint32_t state) const {
  if (state == root_state_) return ProductResidual{};
  auto it = store.state_index.find(state);
  if (it == store.state_index.end() || it->second >= store.states.size()) return std::nullopt;
  return store.states[it->second];
}

std::optional<ProductResidual> VirtualBinaryRepeatIntersectionRuntime::residual_for_state(uint32_t state) {
  std::lock_guard lock(mutex_);
  return residual_for_state_locked(store_, state);
}

std::optional<uint32_t> VirtualBinaryRepeatIntersectionRuntime::step_locked(Store& store, uint32_t state,
                                                                            const ProductResidual& residual,
                                                                            uint8_t byte) {
  Transitions* list = &store.root_transitions;
  if (state != root_state_) {
    auto it = store.state_index.find(state);
    if (it == store.state_index.end()) return std::nullopt;
    list = &store.transitions[it->second];
  }
  for (const auto& [b, t] : *list) {
    if (b == byte) return t == kDead ? std::nullopt : std::optional<uint32_t>(t);
  }
  const auto next = step_residual(residual, byte);
  uint32_t target = kDead;
  if (next) {
    if (next->is_zero()) {
      target = root_state_;
    } else if (auto found = store.state_by_residual.find(*next); found != store.state_by_residual.end()) {
      target = found->second;
    } else if (store.states.size() < (uint64_t{1} << 32)) {
      target = allocate_virtual_state(*allocator_, *owners_, runtime_index_, kRepeatStateIdsExhausted,
                                      kRepeatStateOwnerRefused);
      const auto index = static_cast<uint32_t>(store.states.size());
      store.states.push_back(*next);
      store.transitions.emplace_back();
      store.state_by_residual.emplace(*next, target);
      store.state_index.emplace(target, index);
      // The vector of lists may have moved.
      if (state != root_state_) list = &store.transitions[store.state_index.at(state)];
    }
  }
  list->emplace_back(byte, target);
  return target == kDead ? std::nullopt : std::optional<uint32_t>(target);
}

std::optional<uint32_t> VirtualBinaryRepeatIntersectionRuntime::step(uint32_t state, uint8_t byte) {
  std::lock_guard lock(mutex_);
  auto residual = residual_for_state_locked(store_, state);
  if (!residual) return std::nullopt;
  return step_locked(store_, state, *residual, byte);
}

std::optional<VirtualBinaryRepeatIntersectionRuntime::Transitions>
VirtualBinaryRepeatIntersectionRuntime::transitions(uint32_t state) {
  if (owners_->owner_index(state) != runtime_index_) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto residual = residual_for_state_locked(store_, state);
  if (!residual) return std::nullopt;
  Transitions out;
  for (uint8_t b : byte_support_) {
    if (auto t = step_locked(store_, state, *residual, b)) out.emplace_back(b, *t);
  }
  return out;
}

VirtualBinaryRepeatIntersectionRuntime::Observation VirtualBinaryRepeatIntersectionRuntime::observation(
    uint32_t state) {
  std::lock_guard lock(mutex_);
  if (state == root_state_) return {0, residual_has_future(ProductResidual{})};
  auto residual = residual_for_state_locked(store_, state);
  if (!residual) return {};
  const bool accepting = residual->left.body_state == 0 && residual->left.completed >= left_.min &&
                         residual->right.body_state == 0 && residual->right.completed >= right_.min;
  return {static_cast<uint8_t>(accepting ? 1 : 0), residual_has_future(*residual)};
}

const BitSet* VirtualBinaryRepeatIntersectionRuntime::finalizers(uint32_t state) {
  const Observation o = observation(state);
  if (o.accepting == 2) return nullptr;
  return o.accepting == 1 ? &accepting_ : &dead_;
}

std::optional<std::span<const uint32_t>> VirtualBinaryRepeatIntersectionRuntime::finalizer_list(uint32_t state) {
  const Observation o = observation(state);
  if (o.accepting == 2) return std::nullopt;
  if (o.accepting == 0) return std::span<const uint32_t>();
  return std::span<const uint32_t>(accepting_list_);
}

const BitSet* VirtualBinaryRepeatIntersectionRuntime::futures(uint32_t state) {
  const Observation o = observation(state);
  if (o.accepting == 2) return nullptr;
  return o.has_future ? &live_ : &dead_;
}

}  // namespace zorvane::lexer
