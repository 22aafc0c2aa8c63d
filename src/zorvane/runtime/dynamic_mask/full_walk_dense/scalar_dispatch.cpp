#include "zorvane/runtime/dynamic_mask/full_walk_dense/scalar_dispatch.hpp"

#include <bit>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "zorvane/runtime/dynamic_kernel/config_depth_stepper.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_switches.hpp"
#include "zorvane/runtime/dynamic_mask/full_walk_dense/dense_walk.hpp"
#include "fmt/format.h"

namespace zorvane::runtime::full_walk_dense {

namespace {

void print_profile(uint64_t generation, const DenseWalkStats& s, size_t dense_states, bool kept) {
  std::fputs(fmt::format("[zorvane/profile][full_walk_acceleration] generation={} enabled={} memo_states={} "
                         "kept_tables={} edges_visited={} edges_stepped={} general_steps={} identity_subtrees={} "
                         "identity_ops={} identity_tokens={}\n",
                         generation, dynamic_kernel::full_walk_acceleration_enabled(), dense_states, kept,
                         s.edges_visited, s.edges_stepped, s.general_steps, s.identity_subtrees, s.identity_ops,
                         s.identity_tokens)
                 .c_str(),
             stderr);
}

}  // namespace

Result<bool> try_scalar_dispatch(const Constraint& constraint, const DynamicMaskVocab& vocab,
                                 const ParserStateMap& state_map, std::span<uint32_t> out, uint64_t generation,
                                 DenseWalkStats* stats) {
  const bool profile = dynamic_kernel::dynamic_mask_profile_enabled(generation);
  DenseWalkStats own;
  if (!stats && profile) stats = &own;
  if (!vocab.trie || vocab.trie->full_walk_max_parent_depth >= 255) return false;
  const bool accelerate = dynamic_kernel::full_walk_acceleration_enabled();
  // The tables kept in the vocabulary serve one walk at a time; a walk that
  // finds them busy builds its own for the call.
  std::optional<std::unique_lock<std::mutex>> lock;
  if (vocab.lazy_union_cache) lock = vocab.try_lock_lazy_union_cache();
  if (lock) {
    std::shared_ptr<LazyUnionWalkState>& kept = vocab.lazy_union_cache->value.dense_walk;
    const lexer::Tokenizer* walk_tokenizer = dynamic_kernel::config_walk_tokenizer(constraint, vocab);
    if (!walk_tokenizer) return false;
    if (!kept || !kept->serves(constraint, walk_tokenizer) || !kept->fits()) {
      auto config = dynamic_kernel::ConfigWalkTable::make(constraint, vocab, generation);
      if (!config) return false;
      kept = std::make_shared<LazyUnionWalkState>(constraint, std::move(config));
    }
    auto made = dynamic_kernel::ConfigDepthStepper::make_over(constraint, vocab, state_map, *kept->config);
    if (!made) {
      kept.reset();
      return std::unexpected(made.error());
    }
    if (!*made) return false;
    dynamic_kernel::ConfigDepthStepper& setup = **made;
    if (!kept->edge_summary || !kept->edge_summary->made_for(vocab)) {
      kept->edge_summary = shared_dense_edge_summary(vocab);
    }
    if (!kept->edge_summary->holds_every_token) return false;
    if (!kept->scratch) kept->scratch = std::make_shared<DenseWalkScratch>();
    DenseWalk<FullWalkLazyUnion> walk(vocab, kept->dense, setup.parser_cache(), setup.constraint(),
                                      setup.reset_state(), accelerate, kept->edge_summary.get(), *kept->scratch);
    Result<bool> walked = false;
    try {
      walked = walk.run(setup.root_state(), out, stats);
    } catch (...) {
      kept.reset();  // a walk cut short may leave a row half made
      throw;
    }
    auto latched = setup.finish();
    // A latched table error is left to the configuration kernel, which meets
    // and reports it in its own walk; the kept tables are dropped with it.
    if (!walked || !latched || !*walked) {
      kept.reset();
      return false;
    }
    if (profile) print_profile(generation, *stats, kept->dense.state_count(), true);
    return true;
  }
  const std::shared_ptr<const DenseEdgeSummary> summary = shared_dense_edge_summary(vocab);
  if (!summary->holds_every_token) return false;
  auto made = dynamic_kernel::ConfigDepthStepper::make(constraint, vocab, state_map, generation);
  if (!made) return std::unexpected(made.error());
  if (!*made) return false;
  dynamic_kernel::ConfigDepthStepper& setup = **made;
  FullWalkLazyUnion table(setup.table());
  DenseWalkScratch scratch;
  DenseWalk<FullWalkLazyUnion> walk(vocab, table, setup.parser_cache(), setup.constraint(), setup.reset_state(),
                                    accelerate, summary.get(), scratch);
  auto walked = walk.run(setup.root_state(), out, stats);
  auto latched = setup.finish();
  if (!walked || !latched || !*walked) return false;
  if (profile) print_profile(generation, *stats, table.state_count(), false);
  return true;
}

}  // namespace zorvane::runtime::full_walk_dense
