#include "zorvane/lexer/runtime_repeat_product/binary_repeat_mask_projection.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "zorvane/invariant/check.hpp"

namespace zorvane::lexer {

namespace {

constexpr uint64_t kMaxMaskStates = 262144;

MaskRepeatResidual side_key(const VirtualBoundedRepeatSpec& s, const RepeatResidual& r, uint32_t far,
                            uint32_t lower_far) {
  const uint32_t required = s.min > r.completed ? s.min - r.completed : 0;
  const uint32_t remaining = s.max > r.completed ? s.max - r.completed : 0;
  return {std::min(lower_far, required), std::min(far, remaining), r.body_state};
}

// One side's base step without counts: the next body state (0 after a
// complete word) and whether a word completed; none when the byte is dead.
std::optional<std::pair<uint32_t, bool>> step_word(const DFA& base, uint32_t q, uint8_t byte) {
  if (q >= base.num_states()) return std::nullopt;
  const uint32_t* t = base.states()[q].transitions.get(byte);
  if (t == nullptr || *t >= base.num_states()) return std::nullopt;
  if (base.states()[*t].finalizers.contains(0)) return std::make_pair(0u, true);
  if (base.states()[*t].possible_future_group_ids.contains(0)) return std::make_pair(*t, false);
  return std::nullopt;
}

// Whether one side can complete a word while the other stays inside one:
// a search over the pairs of body states reachable from two boundaries.
bool words_can_straddle(const DFA& left, const DFA& right, const U8Set& bytes) {
  std::set<std::pair<uint32_t, uint32_t>> seen{{0, 0}};
  std::vector<std::pair<uint32_t, uint32_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [ql, qr] = stack.back();
    stack.pop_back();
    for (uint8_t b : bytes) {
      const auto l = step_word(left, ql, b);
      if (!l) continue;
      const auto r = step_word(right, qr, b);
      if (!r) continue;
      if ((l->second && r->first != 0) || (r->second && l->first != 0)) return true;
      if (seen.insert({l->first, r->first}).second) stack.push_back({l->first, r->first});
    }
  }
  return false;
}

// The possible futures of the states from `first` on, which the projection
// added and whose transitions stay among themselves: the terminal when a
// state reaches one of them that accepts it in at least one byte.
void set_own_possible_futures(DFA& dfa, uint32_t first, uint32_t terminal, uint32_t terminal_count) {
  const auto n = static_cast<uint32_t>(dfa.num_states());
  const uint32_t count = n - first;
  std::vector<std::vector<uint32_t>> sources(count);
  std::vector<bool> marked(count, false);  // reaches an accepting state in zero or more bytes
  std::vector<uint32_t> queue;
  for (uint32_t s = first; s < n; ++s) {
    const DFAState& state = dfa.states()[s];
    if (terminal < terminal_count && state.finalizers.contains(terminal)) {
      marked[s - first] = true;
      queue.push_back(s - first);
    }
    for (const auto& [byte, t] : state.transitions) {
      ZORVANE_ASSERT(t >= first && t < n, "repeat mask state {} steps outside its projection to {}", s, t);
      sources[t - first].push_back(s - first);
    }
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    for (uint32_t p : sources[queue[head]]) {
      if (!marked[p]) {
        marked[p] = true;
        queue.push_back(p);
      }
    }
  }
  for (uint32_t s = first; s < n; ++s) {
    BitSet futures(terminal_count);
    for (const auto& [byte, t] : dfa.states()[s].transitions) {
      if (marked[t - first] && terminal < terminal_count) {
        futures.set(terminal);
        break;
      }
    }
    dfa.set_possible_future_group_ids(s, std::move(futures));
  }
}

}  // namespace

std::optional<MaskRepeatResidual> step_mask_component(const DFA& base_dfa, MaskRepeatResidual side, uint32_t far,
                                                      uint32_t lower_far, uint8_t byte) {
  if (side.remaining == 0 || side.body_state >= base_dfa.num_states()) return std::nullopt;
  const uint32_t* t = base_dfa.states()[side.body_state].transitions.get(byte);
  if (t == nullptr) return std::nullopt;
  ZORVANE_ASSERT(*t < base_dfa.num_states(), "base repeat transition target {} outside its automaton", *t);
  const DFAState& target = base_dfa.states()[*t];
  if (target.finalizers.contains(0)) {
    if (side.required != 0 && side.required != lower_far) --side.required;
    if (side.remaining != far) --side.remaining;
    side.body_state = 0;
    return side;
  }
  if (target.possible_future_group_ids.contains(0)) {
    side.body_state = *t;
    return side;
  }
  return std::nullopt;
}

MaskProductResidual VirtualBinaryRepeatIntersectionMaskProjection::mask_key(const ProductResidual& r) const {
  return {side_key(runtime_->left(), r.left, far_, lower_far_), side_key(runtime_->right(), r.right, far_, lower_far_)};
}

std::optional<std::pair<DFA, VirtualBinaryRepeatIntersectionMaskProjection>>
VirtualBinaryRepeatIntersectionMaskProjection::build(std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime> runtime,
                                                     uint64_t horizon, DFA dfa, uint32_t terminal_count) {
  if (!runtime || horizon >= 0xFFFFFFFFu) return std::nullopt;
  const VirtualBoundedRepeatSpec& left = runtime->left();
  const VirtualBoundedRepeatSpec& right = runtime->right();
  const bool lockstep = runtime->lockstep();
  VirtualBinaryRepeatIntersectionMaskProjection p;
  p.runtime_ = runtime;
  p.lower_far_ = static_cast<uint32_t>(horizon + 1);
  const uint64_t far = lockstep ? horizon + 1 : horizon + runtime->future_requirement_cap();
  if (far > 0xFFFFFFFFu) return std::nullopt;
  p.far_ = static_cast<uint32_t>(far);
  if (dfa.num_states() < runtime->physical_state_count()) return std::nullopt;
  if ((left.min != 0 || right.min != 0) && !lockstep) return std::nullopt;

  auto map = std::make_shared<absl::flat_hash_map<MaskProductResidual, uint32_t>>();
  std::deque<MaskProductResidual> queue;
  auto seed = [&](const MaskProductResidual& key) {
    if (map->contains(key)) return;
    map->emplace(key, dfa.add_state());
    queue.push_back(key);
  };
  const uint64_t states = dfa.num_states();
  const auto first_own = static_cast<uint32_t>(states);
  if (lockstep) {
    if (states + 2 * uint64_t{p.lower_far_} + 3 > kMaxMaskStates) return std::nullopt;
    seed(p.mask_key(ProductResidual{}));
    for (uint64_t i = 0; i <= p.lower_far_; ++i) {
      for (uint64_t count : {uint64_t{left.min}, uint64_t{left.max}}) {
        const auto c = static_cast<uint32_t>(count > i ? count - i : 0);
        seed(p.mask_key(ProductResidual{{c, 0}, {c, 0}}));
      }
    }
  } else {
    const uint64_t side = far + 1;
    if (side * side > kMaxMaskStates || states + side * side > kMaxMaskStates) return std::nullopt;
    // Seeds sit where both sides are between words. When one side can finish
    // words while the other is inside one, a state whose count fell below
    // `far` since the last common boundary (where it was capped) has a key
    // no seed reaches, and `project` would fail for it in the middle of a
    // decode. Declining here lets the masks walk the runtime instead; without
    // capping (both maxima below `far`) every key is reached from a seed.
    if ((left.max >= p.far_ || right.max >= p.far_) &&
        words_can_straddle(*left.base_dfa, *right.base_dfa, runtime->byte_support())) {
      return std::nullopt;
    }
    for (uint32_t j = 0; j <= p.far_; ++j) {
      for (uint32_t k = 0; k <= p.far_; ++k) seed({{0, j, 0}, {0, k, 0}});
    }
  }
  dfa.ensure_group_capacity(terminal_count);
  const uint32_t terminal = runtime->terminal();
  while (!queue.empty()) {
    const MaskProductResidual key = queue.front();
    queue.pop_front();
    const uint32_t s = map->at(key);
    BitSet finals(terminal_count);
    BitSet futures(terminal_count);
    if (terminal < terminal_count && key.left.required == 0 && key.left.body_state == 0 &&
        key.right.required == 0 && key.right.body_state == 0) {
      finals.set(terminal);
    }
    if (lockstep && terminal < terminal_count && key.left == key.right && key.left.remaining != 0) {
      futures.set(terminal);
    }
    dfa.overwrite_state_metadata(s, std::move(finals), std::move(futures));
    for (uint8_t b : runtime->byte_support()) {
      auto l = step_mask_component(*left.base_dfa, key.left, p.far_, p.lower_far_, b);
      if (!l) continue;
      auto r = step_mask_component(*right.base_dfa, key.right, p.far_, p.lower_far_, b);
      if (!r) continue;
      const MaskProductResidual next{*l, *r};
      auto it = map->find(next);
      uint32_t target;
      if (it != map->end()) {
        target = it->second;
      } else {
        if (dfa.num_states() >= kMaxMaskStates) return std::nullopt;
        target = dfa.add_state();
        map->emplace(next, target);
        queue.push_back(next);
      }
      dfa.add_transition(s, b, target);
    }
  }
  for (uint8_t b : runtime->byte_support()) {
    auto next = runtime->step_residual(ProductResidual{}, b);
    if (!next) continue;
    auto it = map->find(p.mask_key(*next));
    if (it == map->end()) return std::nullopt;
    dfa.add_transition(runtime->root_state(), b, it->second);
  }
  // The futures of the other shape follow from what its finite automaton
  // can reach, but only among the states this build added: recomputing the
  // whole automaton would also redo the states before them, among them
  // another runtime's projection in the lockstep shape, whose futures come
  // from counts that its capped keys cannot show (a `required` stuck at
  // `lower_far` reaches no accepting key), and its root and the start state
  // would lose that terminal, so masks would refuse tokens that commit.
  if (!lockstep) set_own_possible_futures(dfa, first_own, terminal, terminal_count);
  p.map_ = std::move(map);
  return std::make_pair(std::move(dfa), std::move(p));
}

std::optional<uint32_t> VirtualBinaryRepeatIntersectionMaskProjection::project(uint32_t state) const {
  if (state < runtime_->physical_state_count()) return state;
  auto residual = runtime_->residual_for_state(state);
  if (!residual || !map_ || map_->empty()) return std::nullopt;
  auto it = map_->find(mask_key(*residual));
  if (it == map_->end()) return std::nullopt;
  return it->second;
}

std::string VirtualBinaryRepeatIntersectionMaskProjection::observation_descriptor() const {
  std::string out;
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  for (uint32_t v : {far_, lower_far_, runtime_->terminal(), runtime_->physical_state_count(), runtime_->root_state(),
                     runtime_->left().min, runtime_->left().max, runtime_->right().min, runtime_->right().max}) {
    put(v, 4);
  }
  // Sorted, so that the bytes never depend on the map's iteration order.
  std::vector<std::array<uint32_t, 7>> entries;
  entries.reserve(map_ ? map_->size() : 0);
  if (map_) {
    for (const auto& [k, s] : *map_) {
      entries.push_back({k.left.required, k.left.remaining, k.left.body_state, k.right.required, k.right.remaining,
                         k.right.body_state, s});
    }
  }
  std::sort(entries.begin(), entries.end());
  put(entries.size(), 8);
  for (const auto& e : entries) {
    for (uint32_t v : e) put(v, 4);
  }
  return out;
}

}  // namespace zorvane::lexer
