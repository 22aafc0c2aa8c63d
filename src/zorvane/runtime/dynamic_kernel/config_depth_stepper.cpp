#include "zorvane/runtime/dynamic_kernel/config_depth_stepper.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <variant>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"

#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_nfa_scan_cache.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_config_transitions.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_finalizers.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_parser_cache.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_prune_guard.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

namespace zorvane::runtime::dynamic_kernel {

// Different splits of one token can reach the same lexer configuration with
// the same longest-match obligations on different parser nodes (with the
// terminals "-" and "--", the bytes "--" are one terminal or two). Kept apart,
// such branches multiply at every byte where the terminals overlap: a token
// of n dashes carried about fib(n) branches, each scanned for duplicates on
// every push. A branch stands for the set of stacks of its node, so branches
// that differ only in their node are one branch on the union of the stacks
// (the commit engine likewise keeps one parser graph per lexer state), and
// the parser answers a union with the union of its answers, so the mask is
// unchanged. Afterwards the branches of a depth are at most its distinct
// (configuration, obligations) pairs.
void unite_split_branches(FullWalkManyState& state, FullWalkParserCache& cache) {
  auto* branches = std::get_if<FullWalkBranches>(&state);
  if (branches == nullptr || branches->list.size() < 2) return;
  FullWalkBranchList& list = branches->list;
  auto same_place = [](const FullWalkBranch& a, const FullWalkBranch& b) {
    return a.lexer_state == b.lexer_state && a.prune_memories == b.prune_memories;
  };
  // Long lists are indexed by lexer state; short ones are scanned.
  constexpr size_t kScanLimit = 16;
  absl::flat_hash_map<uint32_t, absl::InlinedVector<uint32_t, 2>> by_state;
  const bool indexed = list.size() > kScanLimit;
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    std::optional<size_t> twin;
    if (indexed) {
      auto& slots = by_state[list[i].lexer_state];
      for (uint32_t j : slots) {
        if (same_place(list[j], list[i])) {
          twin = j;
          break;
        }
      }
      if (!twin) slots.push_back(static_cast<uint32_t>(kept));
    } else {
      for (size_t j = 0; j < kept; ++j) {
        if (same_place(list[j], list[i])) {
          twin = j;
          break;
        }
      }
    }
    if (twin) {
      list[*twin].parser_node = cache.unite(list[*twin].parser_node, list[i].parser_node);
      continue;
    }
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  if (kept == list.size()) return;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  // A shorter list may now be three memory-free branches on one node.
  state = full_walk_many_state_from_branches(std::move(list));
}

struct ConfigDepthStepper::Impl {
  explicit Impl(const Constraint& c) : constraint(c), cache(false, 0) {}
  const Constraint& constraint;
  std::optional<DynamicNfaScanCache> scan;  // the table borrows it: Impl never moves (held by pointer)
  std::optional<FullWalkConfigTransitions> table;
  FullWalkConfigTransitions* external = nullptr;  // a caller's table, used instead of `table`
  FullWalkParserCache cache;
  uint32_t reset = 0;
  std::vector<FullWalkManyState> frames;
  // Root coordinate -> the one state-map lexer state it was made from
  // (none when several were).
  absl::flat_hash_map<uint32_t, std::optional<uint32_t>> exact_sources;

  FullWalkConfigTransitions& tab() { return external ? *external : *table; }
  FullWalkManyState& frame(uint32_t depth) {
    if (depth >= frames.size()) frames.resize(static_cast<size_t>(depth) + 1);
    return frames[depth];
  }
};

ConfigDepthStepper::ConfigDepthStepper(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConfigDepthStepper::~ConfigDepthStepper() = default;

const lexer::Tokenizer* config_walk_tokenizer(const Constraint& constraint, const DynamicMaskVocab& vocab) {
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
  return walk;
}

namespace {
uint32_t trie_horizon(const DynamicMaskVocab& vocab) {
  return vocab.trie && !vocab.trie->nodes.empty() ? vocab.trie->nodes[0].subtree_max_byte_len : 0;
}
}  // namespace

ConfigWalkTable::ConfigWalkTable(const Constraint& constraint, const lexer::Tokenizer& walk, bool own,
                                 uint32_t horizon, uint64_t generation)
    : tokenizer(&walk), scan(DynamicNfaScanCache::new_with_tokenizer(constraint, walk, std::nullopt, own)) {
  table.emplace(scan, horizon, generation);
}

std::unique_ptr<ConfigWalkTable> ConfigWalkTable::make(const Constraint& constraint, const DynamicMaskVocab& vocab,
                                                       uint64_t generation) {
  const lexer::Tokenizer* walk = config_walk_tokenizer(constraint, vocab);
  if (!walk) return nullptr;
  return std::unique_ptr<ConfigWalkTable>(new ConfigWalkTable(
      constraint, *walk, walk == constraint.tokenizer.get(), trie_horizon(vocab), generation));
}

Result<std::unique_ptr<ConfigDepthStepper>> ConfigDepthStepper::make(
    const Constraint& constraint, const DynamicMaskVocab& vocab, const ParserStateMap& state_map,
    uint64_t generation) {
  return make_impl(constraint, vocab, state_map, generation, nullptr);
}

Result<std::unique_ptr<ConfigDepthStepper>> ConfigDepthStepper::make_over(
    const Constraint& constraint, const DynamicMaskVocab& vocab, const ParserStateMap& state_map,
    ConfigWalkTable& table) {
  return make_impl(constraint, vocab, state_map, 0, &table);
}

Result<std::unique_ptr<ConfigDepthStepper>> ConfigDepthStepper::make_impl(
    const Constraint& constraint, const DynamicMaskVocab& vocab, const ParserStateMap& state_map,
    uint64_t generation, ConfigWalkTable* shared) {
  const lexer::Tokenizer* walk = config_walk_tokenizer(constraint, vocab);
  if (!walk) return nullptr;
  const bool projected = walk != constraint.tokenizer.get();
  auto runtime_state = [&](uint32_t s) { return projected ? vocab.mask_runtime_state(s) : s; };
  auto impl = std::make_unique<Impl>(constraint);
  if (shared) {
    if (shared->tokenizer != walk) return nullptr;
    impl->external = &*shared->table;
  } else {
    impl->scan.emplace(DynamicNfaScanCache::new_with_tokenizer(constraint, *walk, std::nullopt, !projected));
    impl->table.emplace(*impl->scan, trie_horizon(vocab), generation);
  }
  FullWalkConfigTransitions& table = impl->tab();
  auto reset = table.root_state(runtime_state(start_tokenizer_state(constraint)));
  if (!reset) return std::unexpected(reset.error());
  impl->reset = *reset;

  FullWalkBranchList roots;
  constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
  for (const auto& [lexer_state, gss] : state_map) {
    if (gss.is_empty()) continue;
    auto parts = gss.partition_by_accumulator_at_most(kUnbounded, kUnbounded);
    if (!parts) return std::unexpected(Error::internal_invariant("unbounded accumulator partition cannot exhaust its budget"));
    auto coordinate = table.root_state(runtime_state(lexer_state));
    if (!coordinate) return std::unexpected(coordinate.error());
    if (auto [it, fresh] = impl->exact_sources.try_emplace(*coordinate, lexer_state); !fresh && it->second != lexer_state) {
      it->second = std::nullopt;
    }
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

Result<bool> ConfigDepthStepper::step(uint32_t depth, std::span<const uint8_t> label) {
  Impl& m = *impl_;
  FullWalkManyState state = m.frame(depth);
  for (uint8_t b : label) {
    // One memory-free branch on a byte that completes no terminal stays one
    // branch: step it in place (the general step would give the same).
    if (auto* branches = std::get_if<FullWalkBranches>(&state);
        branches && branches->list.size() == 1 && !branches->list[0].prune_memories) {
      const FullWalkCell cell = m.tab().cell(branches->list[0].lexer_state, b);
      if (cell.target == kNoCellTarget) return false;
      if (!cell.finalizer) {
        branches->list[0].lexer_state = cell.target;
        continue;
      }
    }
    state = full_walk_step_many_state(state, b, m.reset, m.tab(), m.cache, m.constraint);
    unite_split_branches(state, m.cache);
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
    if (m.cache.token_boundary_allowed_hot(m.constraint, m.tab(), b.lexer_state, b.parser_node)) return true;
  }
  return false;
}

const Constraint& ConfigDepthStepper::constraint() const { return impl_->constraint; }
FullWalkConfigTransitions& ConfigDepthStepper::table() { return impl_->tab(); }
FullWalkParserCache& ConfigDepthStepper::parser_cache() { return impl_->cache; }
uint32_t ConfigDepthStepper::reset_state() const { return impl_->reset; }
const FullWalkManyState& ConfigDepthStepper::root_state() { return impl_->frame(0); }

std::optional<uint32_t> ConfigDepthStepper::exact_source(uint32_t coordinate) const {
  const auto it = impl_->exact_sources.find(coordinate);
  return it == impl_->exact_sources.end() ? std::nullopt : it->second;
}

Result<void> ConfigDepthStepper::finish() {
  // A shared table stays with its owner, which keeps or drops it.
  if (impl_->external) return impl_->external->validate_mask_result();
  if (!impl_->table) return {};
  auto r = FullWalkConfigTransitions::finish(std::move(*impl_->table));
  impl_->table.reset();
  return r;
}

}  // namespace zorvane::runtime::dynamic_kernel
