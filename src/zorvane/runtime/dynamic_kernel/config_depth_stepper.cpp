#include "zorvane/runtime/dynamic_kernel/config_depth_stepper.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_nfa_scan_cache.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_config_transitions.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_finalizers.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_parser_cache.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_prune_guard.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

namespace zorvane::runtime::dynamic_kernel {

struct ConfigDepthStepper::Impl {
  Impl(const Constraint& c, DynamicNfaScanCache s) : constraint(c), scan(std::move(s)), cache(false, 0) {}
  const Constraint& constraint;
  DynamicNfaScanCache scan;  // the table borrows it: Impl never moves (held by pointer)
  std::optional<FullWalkConfigTransitions> table;
  FullWalkParserCache cache;
  uint32_t reset = 0;
  std::vector<FullWalkManyState> frames;

  FullWalkManyState& frame(uint32_t depth) {
    if (depth >= frames.size()) frames.resize(static_cast<size_t>(depth) + 1);
    return frames[depth];
  }
};

ConfigDepthStepper::ConfigDepthStepper(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConfigDepthStepper::~ConfigDepthStepper() = default;

std::expected<std::unique_ptr<ConfigDepthStepper>, std::string> ConfigDepthStepper::make(
    const Constraint& constraint, const DynamicMaskVocab& vocab, const ParserStateMap& state_map,
    uint64_t generation) {
  if (!constraint.tokenizer) return nullptr;
  // A vocabulary with its own mask tokenizer (a projection of run-time lexer
  // states, or a determinisation of an epsilon lexer) is walked instead of
  // the constraint's lexer: every lexer state of the map, the restart state
  // and the states of pending exclusions are taken to their runtime states
  // there, which read the same tokens within the longest token's length.
  const lexer::Tokenizer* walk = constraint.tokenizer.get();
  if (vocab.mask_determinized_tokenizer) {
    walk = vocab.mask_determinized_tokenizer.get();
  } else if (vocab.mask_tokenizer) {
    walk = vocab.mask_tokenizer.get();
  }
  const bool projected = walk != constraint.tokenizer.get();
  if (projected && vocab.mask_determinized_tokenizer && vocab.mask_projection_to_determinized->empty()) {
    return nullptr;  // no map onto the determinised states: the commit walk serves
  }
  auto runtime_state = [&](uint32_t s) { return projected ? vocab.mask_runtime_state(s) : s; };
  auto impl = std::make_unique<Impl>(
      constraint, DynamicNfaScanCache::new_with_tokenizer(constraint, *walk, std::nullopt, !projected));
  const uint32_t horizon = vocab.trie && !vocab.trie->nodes.empty() ? vocab.trie->nodes[0].subtree_max_byte_len : 0;
  impl->table.emplace(impl->scan, horizon, generation);
  FullWalkConfigTransitions& table = *impl->table;
  auto reset = table.root_state(runtime_state(start_tokenizer_state(constraint)));
  if (!reset) return std::unexpected(reset.error());
  impl->reset = *reset;

  FullWalkBranchList roots;
  constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
  for (const auto& [lexer_state, gss] : state_map) {
    if (gss.is_empty()) continue;
    auto parts = gss.partition_by_accumulator_at_most(kUnbounded, kUnbounded);
    if (!parts) return std::unexpected(std::string("unbounded accumulator partition cannot exhaust its budget"));
    auto coordinate = table.root_state(runtime_state(lexer_state));
    if (!coordinate) return std::unexpected(coordinate.error());
    for (auto& [stacks, exclusions] : *parts) {
      std::vector<PendingRootMemory> pending;
      for (const auto& [f, t] : exclusions.pairs()) pending.emplace_back(runtime_state(f), f, t);
      std::sort(pending.begin(), pending.end());
      pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
      PendingRootMemories shared;
      if (!pending.empty()) shared = std::make_shared<const std::vector<PendingRootMemory>>(std::move(pending));
      auto memories = FullWalkPruneGuard::from_initial(shared, table);
      if (!memories) return std::unexpected(memories.error());
      const uint32_t node = impl->cache.push_stacks(std::move(stacks));
      full_walk_push_unique(roots, FullWalkBranch{*coordinate, node, std::move(*memories)});
    }
  }
  impl->frame(0) = full_walk_many_state_from_branches(std::move(roots));
  return std::unique_ptr<ConfigDepthStepper>(new ConfigDepthStepper(std::move(impl)));
}

std::expected<bool, std::string> ConfigDepthStepper::step(uint32_t depth, std::span<const uint8_t> label) {
  Impl& m = *impl_;
  FullWalkManyState state = m.frame(depth);
  for (uint8_t b : label) {
    // One memory-free branch on a byte that completes no terminal stays one
    // branch: step it in place (the general step would give the same).
    if (auto* branches = std::get_if<FullWalkBranches>(&state);
        branches && branches->list.size() == 1 && !branches->list[0].prune_memories) {
      const FullWalkCell cell = m.table->cell(branches->list[0].lexer_state, b);
      if (cell.target == kNoCellTarget) return false;
      if (!cell.finalizer) {
        branches->list[0].lexer_state = cell.target;
        continue;
      }
    }
    state = full_walk_step_many_state(state, b, m.reset, *m.table, m.cache, m.constraint);
    if (full_walk_many_state_branch_count(state) == 0) return false;
  }
  m.frame(depth + 1) = std::move(state);
  return true;
}

void ConfigDepthStepper::carry(uint32_t depth) {
  FullWalkManyState copy = impl_->frame(depth);
  impl_->frame(depth + 1) = std::move(copy);
}

uint64_t ConfigDepthStepper::weight(uint32_t depth) const {
  return depth < impl_->frames.size() ? full_walk_many_state_branch_count(impl_->frames[depth]) : 1;
}

bool ConfigDepthStepper::endpoint_allowed(uint32_t depth) {
  Impl& m = *impl_;
  for (const FullWalkBranch& b : full_walk_many_state_branches(m.frame(depth))) {
    if (b.lexer_state == m.reset) return true;
    const auto& restart = m.cache.node(b.parser_node).restart_state;
    if (restart && *restart == b.lexer_state) return true;
    if (m.cache.token_boundary_allowed_hot(m.constraint, *m.table, b.lexer_state, b.parser_node)) return true;
  }
  return false;
}

std::expected<void, std::string> ConfigDepthStepper::finish() {
  if (!impl_->table) return {};
  auto r = FullWalkConfigTransitions::finish(std::move(*impl_->table));
  impl_->table.reset();
  return r;
}

}  // namespace zorvane::runtime::dynamic_kernel
