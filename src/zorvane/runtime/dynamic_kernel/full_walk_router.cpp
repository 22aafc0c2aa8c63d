#include "zorvane/runtime/dynamic_kernel/full_walk_router.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/dynamic_kernel/commit_depth_stepper.hpp"
#include "zorvane/runtime/dynamic_kernel/config_depth_stepper.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_kernel.hpp"
#include "zorvane/runtime/dynamic_kernel/special_token_mask.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/runtime/dynamic_mask/full_walk_dense/scalar_dispatch.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime::dynamic_kernel {

namespace {

// Tokens with empty bytes (the trie root's own tokens): no walk entry reaches
// them, so each is asked of the commit engine directly.
Result<void> decide_empty_byte_tokens(const Constraint& constraint,
                                      const DynamicMaskVocab& vocab,
                                      const ParserStateMap& state_map,
                                      std::span<uint32_t> out) {
  const DynamicMaskTrie& trie = *vocab.trie;
  if (trie.nodes.empty() || !trie.nodes[0].token_id) return {};
  const uint32_t c = *trie.nodes[0].token_id;
  const auto& offsets = *vocab.canonical_original_token_offsets;
  const auto& originals = *vocab.canonical_original_tokens;
  if (static_cast<size_t>(c) + 1 >= offsets.size() || offsets[c] > offsets[c + 1] ||
      offsets[c + 1] > originals.size()) {
    return std::unexpected(Error::internal_invariant("empty-byte token has no original-token range"));
  }
  CommitBuffers buffers = CommitBuffers::for_mask_only_shadow();
  for (uint32_t i = offsets[c]; i < offsets[c + 1]; ++i) {
    const uint32_t t = originals[i];
    if (t / 32 >= out.size()) continue;
    ParserStateMap copy = state_map;
    if (commit::commit_token_impl(constraint, copy, buffers, t) && !copy.empty()) mask_set_token(out, t);
  }
  return {};
}

FullWalkRouteShape route_shape(const Constraint& constraint, const DynamicMaskVocab& vocab,
                               const ParserStateMap& state_map) {
  FullWalkRouteShape shape;
  shape.roots = state_map.size();
  const lexer::Tokenizer* tok = vocab.mask_tokenizer ? vocab.mask_tokenizer.get() : constraint.tokenizer.get();
  if (tok) {
    shape.scalar = !tok->has_epsilon_transitions();
    shape.scalar_dispatch_available = !shape.scalar && tok->has_scalar_deterministic_dispatch();
  }
  shape.scalar_dispatch_disabled = util::switches::disable_scalar_dispatch_full_walk();
  if (vocab.mask_tokenizer_fast_transitions) {
    shape.layout = static_cast<uint8_t>(vocab.mask_tokenizer_fast_transitions->repr().index());
  }
  shape.max_walk_depth = vocab.trie ? vocab.trie->full_walk_max_parent_depth : 0;
  return shape;
}

}  // namespace

Result<void> try_full_walk_mask(const Constraint& constraint, const DynamicMaskVocab& vocab,
                                 const ParserStateMap& state_map, std::span<uint32_t> out,
                                 uint64_t generation, FullWalkStepping stepping,
                                 FullWalkRoute* taken) {
  const FullWalkRouteShape shape = route_shape(constraint, vocab, state_map);
  FullWalkRoute route = serving_route(select_full_walk_route(shape));
  // The forcing switch (read per call) lets tests and users reach each
  // kernel on any route that has roots.
  const FullWalkKernelChoice choice = full_walk_kernel_choice();
  if (route != FullWalkRoute::kNoRoots && stepping == FullWalkStepping::kConfigurations) {
    if (choice == FullWalkKernelChoice::kConfiguration) {
      route = FullWalkRoute::kConfiguration;
    } else if (choice == FullWalkKernelChoice::kDense && shape.max_walk_depth < 255) {
      route = FullWalkRoute::kScalarDispatch;
    }
  } else if (route != FullWalkRoute::kNoRoots) {
    route = FullWalkRoute::kConfiguration;
  }
  bool handled = false;
  if (route == FullWalkRoute::kScalarDispatch) {
    auto dense = full_walk_dense::try_scalar_dispatch(constraint, vocab, state_map, out, generation);
    if (!dense) return std::unexpected(dense.error());
    handled = *dense;
    // Declined: the configuration kernel walks instead.
    if (!handled) route = FullWalkRoute::kConfiguration;
  }
  if (taken) *taken = route;
  if (route == FullWalkRoute::kNoRoots) {
    std::fill(out.begin(), out.end(), 0u);
  } else if (handled) {
    if (auto r = decide_empty_byte_tokens(constraint, vocab, state_map, out); !r) return r;
  } else {
    std::unique_ptr<ConfigDepthStepper> config;
    if (stepping == FullWalkStepping::kConfigurations) {
      auto made = ConfigDepthStepper::make(constraint, vocab, state_map, generation);
      if (!made) return std::unexpected(made.error());
      config = std::move(*made);
    }
    if (config) {
      auto r = full_walk_negative(vocab, *config, /*empty_token_allowed=*/false, out);
      // The table latches its first error and answers "no transition" after
      // it: a walk that met one is reported, never used.
      auto latched = config->finish();
      if (!r) return r;
      if (!latched) return latched;
    } else {
      CommitDepthStepper stepper(constraint, state_map);
      if (auto r = full_walk_negative(vocab, stepper, /*empty_token_allowed=*/false, out); !r) return r;
    }
    if (auto r = decide_empty_byte_tokens(constraint, vocab, state_map, out); !r) return r;
  }
  update_special_token_mask(constraint, state_map, out);
  clear_skipped_special_tokens(constraint, out);
  return {};
}

}  // namespace zorvane::runtime::dynamic_kernel
