#include "zorvane/runtime/dynamic_kernel/flat_config_walk.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <variant>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/dynamic_kernel/config_depth_stepper.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_finalizers.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_flat_tables.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_kernel.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_parser_cache.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_prune_guard.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

// A root branch before the walk: lexer state, parser stacks and the pending
// longest-match memories of earlier commits.
struct FlatRoot {
  uint32_t state;
  ParserStacks stacks;
  PendingRootMemories pending;
};

template <class Table, bool kSingleRoot, bool kDeferFinalizer>
class FlatConfigStepper final : public DepthStepper {
 public:
  FlatConfigStepper(const Constraint& constraint, Table table)
      : constraint_(constraint), table_(table), cache_(/*dense=*/true, table.state_count()) {}

  // The walk state of depth 0. Roots on one parser node without memories
  // start as one branch when the vocabulary names the union of their
  // states; otherwise each root is its own branch.
  void start(std::vector<FlatRoot> roots) {
    FullWalkBranchList list;
    for (FlatRoot& r : roots) {
      // Flat tables turn every pending memory into a (state, terminal) pair
      // and cannot fail here.
      FullWalkPruneMemories memories = *FullWalkPruneGuard::from_initial(r.pending, table_);
      const uint32_t node = cache_.push_stacks(std::move(r.stacks));
      full_walk_push_unique(list, FullWalkBranch{r.state, node, std::move(memories)});
    }
    if constexpr (!kSingleRoot) {
      if (auto merged = full_walk_merge_branches_same_parser(table_, pair_memo_, triple_memo_, list)) {
        list.clear();
        list.push_back(FullWalkBranch{merged->first, merged->second, std::nullopt});
      }
    }
    frame(0) = full_walk_many_state_from_branches(std::move(list));
  }

  Result<bool> step(uint32_t depth, std::span<const uint8_t> label) override {
    FullWalkManyState state = frame(depth);
    const uint32_t reset = table_.restart_state();
    for (uint8_t b : label) {
      // One memory-free branch on a byte that completes no terminal stays
      // one branch: one row load, stepped in place.
      if (auto* branches = std::get_if<FullWalkBranches>(&state);
          branches && branches->list.size() == 1 && !branches->list[0].prune_memories) {
        const FullWalkCell cell = table_.cell(branches->list[0].lexer_state, b);
        if (cell.target == kNoCellTarget) return false;
        if (!cell.finalizer) {
          branches->list[0].lexer_state = cell.target;
          continue;
        }
      }
      state = full_walk_step_many_state(state, b, reset, table_, cache_, constraint_);
      unite_split_branches(state, cache_);
      if (full_walk_many_state_branch_count(state) == 0) return false;
    }
    frame(depth + 1) = std::move(state);
    return true;
  }

  void carry(uint32_t depth) override {
    FullWalkManyState copy = frame(depth);
    frame(depth + 1) = std::move(copy);
  }

  uint64_t weight(uint32_t depth) const override {
    return depth < frames_.size() ? full_walk_many_state_branch_count(frames_[depth]) : 1;
  }

  bool endpoint_allowed(uint32_t depth) override {
    for (const FullWalkBranch& b : full_walk_many_state_branches(frame(depth))) {
      if (table_.token_boundary_allowed(cache_, constraint_, b.lexer_state, b.parser_node)) return true;
    }
    return false;
  }

  // Every byte is a row load per branch, and the branches of a depth are at
  // most its distinct (state, memories) pairs.
  bool work_bounded() const override { return false; }

 private:
  FullWalkManyState& frame(uint32_t depth) {
    if (depth >= frames_.size()) frames_.resize(static_cast<size_t>(depth) + 1);
    return frames_[depth];
  }

  const Constraint& constraint_;
  Table table_;
  FullWalkParserCache cache_;
  FullWalkPairMemo pair_memo_;
  FullWalkTripleMemo triple_memo_;
  std::vector<FullWalkManyState> frames_;
};

template <class Table, bool kSingleRoot, bool kDeferFinalizer>
Result<void> run_instance(const Constraint& constraint, const DynamicMaskVocab& vocab, Table table,
                          std::vector<FlatRoot> roots, std::span<uint32_t> out) {
  FlatConfigStepper<Table, kSingleRoot, kDeferFinalizer> stepper(constraint, table);
  stepper.start(std::move(roots));
  return full_walk_negative(vocab, stepper, /*empty_token_allowed=*/false, out);
}

template <class Table, bool kSingleRoot>
Result<void> dispatch_deferral(const Constraint& constraint, const DynamicMaskVocab& vocab, Table table,
                               std::vector<FlatRoot> roots, std::span<uint32_t> out, bool defer) {
  if (defer) return run_instance<Table, kSingleRoot, true>(constraint, vocab, table, std::move(roots), out);
  return run_instance<Table, kSingleRoot, false>(constraint, vocab, table, std::move(roots), out);
}

template <class Rows>
Result<std::optional<FlatConfigInstance>> walk_width(const Constraint& constraint, const DynamicMaskVocab& vocab,
                                                     const ParserStateMap& state_map, std::span<uint32_t> out,
                                                     uint8_t width) {
  if (!constraint.tokenizer || !vocab.mask_tokenizer_fast_transitions || !vocab.trie) return std::nullopt;
  auto view = Rows::from_record(*vocab.mask_tokenizer_fast_transitions);
  if (!view) return std::nullopt;
  // The walk's tokenizer, chosen as the configuration walk chooses it.
  const lexer::Tokenizer* walk = config_walk_tokenizer(constraint, vocab);
  if (walk == nullptr) return std::nullopt;
  const bool projected = walk != constraint.tokenizer.get();
  // Rows of another tokenizer, or a lexer the rows cannot hold, are no table
  // for this walk.
  if (view->first.state_count() != walk->num_states() || walk->has_epsilon_transitions() ||
      walk->has_virtual_runtimes()) {
    return std::nullopt;
  }
  const uint32_t n = walk->num_states();
  auto runtime_state = [&](uint32_t s) { return projected ? vocab.mask_runtime_state(s) : s; };
  const uint32_t restart = runtime_state(start_tokenizer_state(constraint));
  if (restart >= n) return std::nullopt;

  std::vector<FlatRoot> roots;
  constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();
  for (const auto& [lexer_state, gss] : state_map) {
    if (gss.is_empty()) continue;
    auto parts = gss.partition_by_accumulator_at_most(kUnbounded, kUnbounded);
    if (!parts) return std::unexpected(Error::internal_invariant("unbounded accumulator partition cannot exhaust its budget"));
    const uint32_t state = runtime_state(lexer_state);
    if (state >= n) return std::nullopt;
    for (auto& [stacks, exclusions] : *parts) {
      std::vector<PendingRootMemory> pending;
      for (const auto& [f, t] : exclusions.pairs()) {
        const uint32_t g = runtime_state(f);
        if (g >= n) return std::nullopt;
        pending.emplace_back(g, f, t);
      }
      std::sort(pending.begin(), pending.end());
      pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
      PendingRootMemories shared;
      if (!pending.empty()) shared = std::make_shared<const std::vector<PendingRootMemory>>(std::move(pending));
      roots.push_back(FlatRoot{state, std::move(stacks), std::move(shared)});
    }
  }
  if (roots.empty()) return std::nullopt;  // the router answers an empty map itself

  using Table = FullWalkFlatConfigTable<Rows>;
  const Table table(view->first, view->second, *walk, vocab, restart);
  FlatConfigInstance instance{width, roots.size() == 1,
                              util::switches::experiment_direct_residual_defer_finalizer()};
  Result<void> r = instance.single_root
                       ? dispatch_deferral<Table, true>(constraint, vocab, table, std::move(roots), out,
                                                        instance.defer_finalizer)
                       : dispatch_deferral<Table, false>(constraint, vocab, table, std::move(roots), out,
                                                         instance.defer_finalizer);
  if (!r) return std::unexpected(r.error());
  return instance;
}

}  // namespace

Result<std::optional<FlatConfigInstance>> try_flat_config_walk(const Constraint& constraint,
                                                               const DynamicMaskVocab& vocab,
                                                               const ParserStateMap& state_map,
                                                               std::span<uint32_t> out, uint8_t width) {
  if (width == 16) return walk_width<full_walk_dense::FullWalkFlat16>(constraint, vocab, state_map, out, width);
  if (width == 32) return walk_width<full_walk_dense::FullWalkFlat32>(constraint, vocab, state_map, out, width);
  return std::nullopt;
}

}  // namespace zorvane::runtime::dynamic_kernel
