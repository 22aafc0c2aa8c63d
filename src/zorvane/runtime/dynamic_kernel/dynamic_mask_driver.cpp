#include "zorvane/runtime/dynamic_kernel/dynamic_mask_driver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "fmt/format.h"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_lookup.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_switches.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_router.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

using Clock = std::chrono::steady_clock;

const char* layout_name(const DynamicMaskVocab& vocab) {
  if (!vocab.mask_tokenizer_fast_transitions) return "unknown";
  switch (vocab.mask_tokenizer_fast_transitions->repr().index()) {
    case kLayoutFlat16: return "flat16";
    case kLayoutFlat32: return "flat32";
    default: return "unknown";
  }
}

}  // namespace

Result<void> fill_mask_dynamic_impl(
    const DynamicMaskRequest& request, std::span<uint32_t> words, bool additive,
    std::optional<std::span<const uint32_t>> candidates) {
  const Constraint& constraint = request.constraint;
  const auto max_id = constraint.body_max_original_token_id();
  const size_t needed = max_id ? static_cast<size_t>(*max_id) / 32 + 1 : 0;
  if (words.size() < needed) return std::unexpected(Error::internal_invariant("mask buffer is smaller than constraint mask"));
  std::fill(words.begin() + static_cast<std::ptrdiff_t>(needed), words.end(), 0u);

  const DynamicMaskVocab& vocab = dynamic_mask_vocab_for_runtime(constraint);
  const bool profile = dynamic_mask_profile_enabled(request.generation);
  const Clock::time_point total_start = Clock::now();
  const bool key_only = dynamic_mask_cache_key_only();
  const bool lookup_only = dynamic_mask_cache_lookup_only();
  const uint64_t min_store_us = dynamic_mask_cache_min_store_us();

  // Additive requests depend on the caller's words and are never cached.
  std::optional<DynamicMaskLookupQuery> query;
  double key_ms = 0;
  if (!additive && dynamic_mask_cache_enabled()) {
    const Clock::time_point key_start = Clock::now();
    query = dynamic_mask_lookup_query_for_vocab(constraint, request.state_map, vocab);
    if (profile) key_ms = util::ms_since(key_start);
  }
  const std::span<uint32_t> body = words.first(needed);
  if (query && !key_only) {
    const DynamicMaskLookupScratch& scratch = query->scratch;
    if (vocab.copy_cached_mask_with_predicate(
            query->hash, [&](const DynamicMaskOwnedStateKey& k) { return scratch.matches_state(k); }, body)) {
      if (profile) {
        std::fputs(fmt::format("[zorvane/profile][dynamic_mask] generation={} cache_hit=true key_ms={:.3f} "
                               "total_ms={:.3f}\n",
                               request.generation, key_ms, util::ms_since(total_start))
                       .c_str(),
                   stderr);
      }
      return {};
    }
  }
  const bool store = query && !key_only && !lookup_only;
  const Clock::time_point walk_start = Clock::now();

  // The walk writes the caller's words directly only for a plain fill; an
  // OR must never clear a word the caller set.
  std::vector<uint32_t> scratch_words;
  std::span<uint32_t> out = body;
  if (additive || candidates) {
    scratch_words.assign(needed, 0u);
    out = scratch_words;
  }
  if (auto r = try_full_walk_mask(constraint, vocab, request.state_map, out, request.generation); !r) return r;

  if (additive || candidates) {
    for (size_t i = 0; i < needed; ++i) {
      uint32_t w = scratch_words[i];
      // Words past the candidate list hold no candidate: merging them
      // unfiltered would add tokens the caller did not ask about.
      if (candidates) w &= i < candidates->size() ? (*candidates)[i] : 0u;
      words[i] |= w;
    }
  }
  if (profile) {
    const lexer::Tokenizer* tok = vocab.mask_tokenizer ? vocab.mask_tokenizer.get() : constraint.tokenizer.get();
    std::fputs(fmt::format("[zorvane/profile][dynamic_mask] generation={} full_walk=true layout={} "
                           "tokenizer_states={} prewalk_ms={:.3f} full_walk_ms={:.3f} total_ms={:.3f}\n",
                           request.generation, layout_name(vocab), tok ? tok->num_states() : 0, 0.0,
                           util::ms_since(walk_start), util::ms_since(total_start))
                   .c_str(),
               stderr);
  }
  if (store) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - walk_start).count();
    const bool fast = min_store_us != 0 && static_cast<uint64_t>(us) < min_store_us;
    vocab.cache_mask(query->scratch.to_owned_state_key(), query->hash, body, fast);
  }
  return {};
}

}  // namespace zorvane::runtime::dynamic_kernel
