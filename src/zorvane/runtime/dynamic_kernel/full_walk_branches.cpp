#include "zorvane/runtime/dynamic_kernel/full_walk_branches.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_finalizers.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fmt/format.h"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime::dynamic_kernel {

uint64_t FullWalkBranch::hash() const {
  util::FxHasher h;
  h.add(lexer_state);
  h.add(parser_node);
  hash_prune_memories(h, prune_memories);
  return h.finish();
}

uint64_t full_walk_many_state_hash(const FullWalkManyState& state) {
  util::FxHasher h;
  h.add(state.index());
  if (const auto* t = std::get_if<FullWalkSameParserTriple>(&state)) {
    for (uint32_t s : t->lexer_states) h.add(s);
    h.add(t->parser_node);
  } else {
    const auto& list = std::get<FullWalkBranches>(state).list;
    h.add(list.size());
    for (const FullWalkBranch& b : list) h.add(b.hash());
  }
  return h.finish();
}

size_t full_walk_many_state_branch_count(const FullWalkManyState& state) {
  if (std::holds_alternative<FullWalkSameParserTriple>(state)) return 3;
  return std::get<FullWalkBranches>(state).list.size();
}

FullWalkBranchList full_walk_many_state_branches(const FullWalkManyState& state) {
  if (const auto* t = std::get_if<FullWalkSameParserTriple>(&state)) {
    FullWalkBranchList list;
    for (uint32_t s : t->lexer_states) list.push_back(FullWalkBranch{s, t->parser_node, std::nullopt});
    return list;
  }
  return std::get<FullWalkBranches>(state).list;
}

void full_walk_push_unique(FullWalkBranchList& list, FullWalkBranch branch) {
  for (const FullWalkBranch& b : list) {
    if (b == branch) return;
  }
  list.push_back(std::move(branch));
}

FullWalkManyState full_walk_many_state_from_branches(FullWalkBranchList list) {
  if (list.size() == 3 && !list[0].prune_memories && !list[1].prune_memories && !list[2].prune_memories &&
      list[0].parser_node == list[1].parser_node && list[1].parser_node == list[2].parser_node) {
    return FullWalkSameParserTriple{{list[0].lexer_state, list[1].lexer_state, list[2].lexer_state},
                                    list[0].parser_node};
  }
  return FullWalkBranches{std::move(list)};
}

void full_walk_many_state_push_branch(std::optional<FullWalkManyState>& slot, FullWalkBranch branch) {
  std::optional<FullWalkManyState> taken = std::move(slot);
  slot.reset();
  if (!taken) {
    FullWalkBranchList list;
    list.push_back(std::move(branch));
    slot = FullWalkBranches{std::move(list)};
    return;
  }
  FullWalkBranchList list;
  if (const auto* t = std::get_if<FullWalkSameParserTriple>(&*taken)) {
    for (uint32_t s : t->lexer_states) full_walk_push_unique(list, FullWalkBranch{s, t->parser_node, std::nullopt});
  } else {
    list = std::move(std::get<FullWalkBranches>(*taken).list);
  }
  full_walk_push_unique(list, std::move(branch));
  slot = full_walk_many_state_from_branches(std::move(list));
}

std::optional<FullWalkManyState>& full_walk_owned_many_slot(FullWalkOwnedManyStack& stack, size_t depth,
                                                            size_t bound) {
  ZORVANE_ASSERT(depth < bound, "owned DFS depth exceeds the trie bound");
  if (depth < stack.size()) return stack[depth];
  const size_t capacity = std::max<size_t>(8, stack.capacity());
  const size_t wanted = std::min(std::max(depth + 1, capacity * 2), bound);
  if (stack.capacity() < wanted && stack.capacity() <= depth) stack.reserve(wanted);
  stack.resize(depth + 1);
  return stack[depth];
}

FullWalkManyTransitionCache::FullWalkManyTransitionCache(size_t limit, bool pairs_stay_many,
                                                         bool singles_stay_many)
    : limit_(std::min<size_t>(limit, kManyRowDead - 1)),
      pairs_stay_many_(pairs_stay_many),
      singles_stay_many_(singles_stay_many),
      profile_(util::switches::profile_dynamic_config_transitions()) {}

FullWalkManyTransitionCache::~FullWalkManyTransitionCache() {
  if (profile_ && limit_ != 0) {
    std::fputs(fmt::format("[zorvane/profile][many_product_cache] states={} calls={} hits={} misses={} "
                           "exhausted={} max_branches={}\n",
                           states_.size(), calls, hits, misses, exhausted, max_branches)
                   .c_str(),
               stderr);
  }
}

bool FullWalkManyTransitionCache::stays_many_rule(const FullWalkManyState& state) const {
  if (std::holds_alternative<FullWalkSameParserTriple>(state)) return false;
  const auto& list = std::get<FullWalkBranches>(state).list;
  const size_t k = list.size();
  if (singles_stay_many_ && k == 1) return true;
  if (pairs_stay_many_ && k == 2) return true;
  for (const FullWalkBranch& b : list) {
    if (b.prune_memories) return true;
  }
  if (k <= 2) return false;
  for (const FullWalkBranch& b : list) {
    if (b.parser_node != list[0].parser_node) return true;
  }
  return false;
}

std::pair<bool, uint32_t> FullWalkManyTransitionCache::intern(const FullWalkManyState& state) {
  if (!index_.empty()) {
    if (auto it = index_.find(state); it != index_.end()) return {true, it->second};
  }
  const uint32_t n = static_cast<uint32_t>(states_.size());
  if (states_.size() >= limit_) return {false, n};
  states_.push_back(state);
  auto row = std::make_unique<std::array<uint16_t, 256>>();
  row->fill(kManyRowUnknown);
  rows_.push_back(std::move(row));
  boundary_allowed_.push_back(2);
  byte_sets_.emplace_back();
  has_self_loop_.push_back(false);
  stays_many_.push_back(stays_many_rule(state));
  index_.emplace(state, n);
  return {true, n};
}

void FullWalkManyTransitionCache::store_transition(uint32_t handle, uint8_t byte, uint16_t target) {
  ZORVANE_ASSERT(handle < rows_.size(), "many-branch handle {} out of range", handle);
  (*rows_[handle])[byte] = target;
  if (target == handle) {
    has_self_loop_[handle] = true;
    byte_sets_[handle].first.insert(byte);
  } else {
    byte_sets_[handle].second.insert(byte);
  }
}

FullWalkFinalizerBranches full_walk_classify_finalizer_branches(FullWalkBranchList list) {
  ZORVANE_ASSERT(!list.empty(),
                 "internal error: entered unreachable code: finalizer classification requires a continuation branch");
  if (list.size() == 1) return FinalizerOne{std::move(list[0])};
  if (list.size() == 2) return FinalizerTwo{std::move(list[0]), std::move(list[1])};
  return FinalizerMany{std::move(list)};
}

}  // namespace zorvane::runtime::dynamic_kernel
