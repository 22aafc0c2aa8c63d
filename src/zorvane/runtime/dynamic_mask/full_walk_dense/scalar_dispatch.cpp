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

void print_profile(uint64_t generation, const DenseWalkStats& s, size_t dense_states, bool kept,
                   const std::optional<DenseMaster>& master) {
  std::fputs(fmt::format("[zorvane/profile][full_walk_acceleration] generation={} enabled={} memo_states={} "
                         "kept_tables={} edges_visited={} edges_stepped={} general_steps={} identity_subtrees={} "
                         "identity_ops={} identity_tokens={} master={} master_radius={} master_whitespace={} "
                         "master_skipped_partitions={}\n",
                         generation, dynamic_kernel::full_walk_acceleration_enabled(), dense_states, kept,
                         s.edges_visited, s.edges_stepped, s.general_steps, s.identity_subtrees, s.identity_ops,
                         s.identity_tokens, master.has_value(), master ? master->radius : 0,
                         master ? master->whitespace : false, s.master_skipped_partitions)
                 .c_str(),
             stderr);
}

// The memory-free single root of a walk, as (lexer coordinate, parser node).
std::optional<std::pair<uint32_t, uint32_t>> single_root(const dynamic_kernel::FullWalkManyState& root) {
  const auto* branches = std::get_if<FullWalkBranches>(&root);
  if (!branches || branches->list.size() != 1 || branches->list[0].prune_memories) return std::nullopt;
  return std::pair{branches->list[0].lexer_state, branches->list[0].parser_node};
}

// The roots of a walk over several memory-free branches, with their exact
// sources; none when a branch carries prune memories.
std::optional<std::vector<DenseMasterRoot>> several_roots(dynamic_kernel::ConfigDepthStepper& setup) {
  std::vector<DenseMasterRoot> roots;
  const auto& state = setup.root_state();
  if (const auto* triple = std::get_if<dynamic_kernel::FullWalkSameParserTriple>(&state)) {
    for (const uint32_t lexer : triple->lexer_states) {
      roots.push_back({lexer, triple->parser_node, setup.exact_source(lexer)});
    }
  } else {
    for (const FullWalkBranch& b : std::get<FullWalkBranches>(state).list) {
      if (b.prune_memories) return std::nullopt;
      roots.push_back({b.lexer_state, b.parser_node, setup.exact_source(b.lexer_state)});
    }
  }
  if (roots.size() < 2) return std::nullopt;
  return roots;
}

// The master of a walk (dense_master.hpp), when one is proven,
// pays, and its slice trie can be walked like the vocabulary's trie.
Result<std::optional<DenseMaster>> master_of(dynamic_kernel::ConfigDepthStepper& setup, const Constraint& constraint,
                                             const DynamicMaskVocab& vocab, const lexer::Tokenizer& tokenizer,
                                             DenseMasterMemo& memo) {
  const auto root = single_root(setup.root_state());
  Result<std::optional<DenseMaster>> master = std::optional<DenseMaster>{};
  if (root) {
    master = decide_dense_master(setup.constraint(), vocab, tokenizer, setup.table(), setup.parser_cache(),
                                 root->first, root->second, setup.exact_source(root->first), memo);
  } else if (const auto roots = several_roots(setup)) {
    master = decide_several_root_master(setup.constraint(), vocab, setup.table(), setup.parser_cache(), *roots, memo);
  }
  (void)constraint;
  if (!master || !*master) return master;
  const DynamicMaskTrie& trie = *(*master)->trie->trie;
  // The positive walk names every token it allows: the master trie's root
  // must end no token, and its depth must fit the walk's per-depth arrays.
  if (trie.nodes.empty() || trie.nodes[0].token_id || trie.full_walk_max_parent_depth >= 255) {
    return std::nullopt;
  }
  return master;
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
    if (!kept->master_memo) kept->master_memo = std::make_shared<DenseMasterMemo>();
    auto master = master_of(setup, constraint, vocab, *walk_tokenizer, *kept->master_memo);
    if (!master) {
      kept.reset();
      return std::unexpected(master.error());
    }
    DenseWalk<FullWalkLazyUnion> walk(vocab, kept->dense, setup.parser_cache(), setup.constraint(),
                                      setup.reset_state(), accelerate,
                                      *master ? nullptr : kept->edge_summary.get(), *kept->scratch);
    if (*master) walk.use_master(**master);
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
    if (profile) print_profile(generation, *stats, kept->dense.state_count(), true, *master);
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
  const lexer::Tokenizer* walk_tokenizer = dynamic_kernel::config_walk_tokenizer(constraint, vocab);
  DenseMasterMemo memo;
  Result<std::optional<DenseMaster>> master = std::optional<DenseMaster>{};
  if (walk_tokenizer) master = master_of(setup, constraint, vocab, *walk_tokenizer, memo);
  if (!master) return std::unexpected(master.error());
  DenseWalk<FullWalkLazyUnion> walk(vocab, table, setup.parser_cache(), setup.constraint(), setup.reset_state(),
                                    accelerate, *master ? nullptr : summary.get(), scratch);
  if (*master) walk.use_master(**master);
  auto walked = walk.run(setup.root_state(), out, stats);
  auto latched = setup.finish();
  if (!walked || !latched || !*walked) return false;
  if (profile) print_profile(generation, *stats, table.state_count(), false, *master);
  return true;
}

}  // namespace zorvane::runtime::full_walk_dense
