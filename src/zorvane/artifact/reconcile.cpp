// Reconciliation of two weight listings onto one id map.
#include "zorvane/artifact/reconcile.hpp"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <chrono>

#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::artifact {

namespace {

// Runs the two rewrites of a forced common reconciliation as a fork-join pair.
bool parallel_forced_common_remap() { return util::switches::parallel_forced_common_remap(); }
// Presence switches, read on every call.
bool profile_forced_common_reconcile() {
  return util::switches::profile_compile_summary() || util::switches::profile_compose();
}

uint32_t tsid_count_of(const InternalIdMap& map) { return map.tokenizer_states.num_internal(); }

// Where each local TSID and token class lands in the common map.
struct LocalToCommon {
  LocalToCommonTable tsids;
  LocalToCommonTable tokens;
};

LocalToCommon local_to_common(const InternalIdMap& local, const InternalIdMap& common) {
  return {build_local_to_common_tsid_map(local, common.tokenizer_states.original_to_internal),
          build_local_to_common_token_map_from_common_classes(local,
                                                              common.vocab_tokens.internal_to_originals)};
}

std::string fanout(const LocalToCommonTable& table) {
  size_t total = 0, multi = 0, longest = 0;
  for (const auto& list : table) {
    total += list.size();
    multi += list.size() > 1;
    longest = std::max(longest, list.size());
  }
  return fmt::format("{}/{}/{}", total, multi, longest);
}

}  // namespace

void remap_weights_into_existing_common(std::span<Weight* const> weights,
                                        const InternalIdMap& local, const InternalIdMap& common) {
  if (weights.empty()) return;
  const LocalToCommon to = local_to_common(local, common);
  remap_weights_with_maps(weights, to.tsids, to.tokens, tsid_count_of(common));
}

void reconcile_weight_id_maps(std::span<Weight* const> left, InternalIdMap& left_map,
                              std::span<Weight* const> right, InternalIdMap& right_map) {
  if (right.empty()) {
    right_map = left_map;
    return;
  }
  if (left.empty()) {
    left_map = right_map;
    return;
  }
  if (internal_id_map_refines(left_map, right_map)) {
    remap_weights_into_existing_common(right, right_map, left_map);
    right_map = left_map;
    return;
  }
  if (internal_id_map_refines(right_map, left_map)) {
    remap_weights_into_existing_common(left, left_map, right_map);
    left_map = right_map;
    return;
  }
  const InternalIdMap* maps[] = {&left_map, &right_map};
  InternalIdMap common = common_internal_id_map(maps);
  const uint32_t count = tsid_count_of(common);
  const LocalToCommon left_to = local_to_common(left_map, common);
  const LocalToCommon right_to = local_to_common(right_map, common);
  remap_weights_with_maps(left, left_to.tsids, left_to.tokens, count);
  remap_weights_with_maps(right, right_to.tsids, right_to.tokens, count);
  left_map = common;
  right_map = std::move(common);
}

InternalIdMap reconcile_weight_id_maps_into_common(std::span<Weight* const> left,
                                                   const InternalIdMap& left_map,
                                                   std::span<Weight* const> right,
                                                   const InternalIdMap& right_map) {
  if (right.empty()) return left_map;
  if (left.empty()) return right_map;
  if (internal_id_map_refines(left_map, right_map)) {
    remap_weights_into_existing_common(right, right_map, left_map);
    return left_map;
  }
  if (internal_id_map_refines(right_map, left_map)) {
    remap_weights_into_existing_common(left, left_map, right_map);
    return right_map;
  }
  return reconcile_weight_id_maps_into_forced_common(left, left_map, right, right_map);
}

InternalIdMap reconcile_weight_id_maps_into_forced_common(std::span<Weight* const> left,
                                                          const InternalIdMap& left_map,
                                                          std::span<Weight* const> right,
                                                          const InternalIdMap& right_map) {
  using Clock = std::chrono::steady_clock;
  const bool profile = profile_forced_common_reconcile();
  const auto total_start = Clock::now();
  const InternalIdMap* maps[] = {&left_map, &right_map};
  InternalIdMap common = build_common_internal_id_map_impl(maps, false);
  const double build_ms = util::ms_since(total_start);

  const auto maps_start = Clock::now();
  const uint32_t count = tsid_count_of(common);
  const LocalToCommon left_to = local_to_common(left_map, common);
  const LocalToCommon right_to = local_to_common(right_map, common);
  const double maps_ms = util::ms_since(maps_start);

  double left_ms = 0, right_ms = 0;
  auto remap_left = [&] {
    const auto start = Clock::now();
    remap_weights_with_maps(left, left_to.tsids, left_to.tokens, count);
    left_ms = util::ms_since(start);
  };
  auto remap_right = [&] {
    const auto start = Clock::now();
    remap_weights_with_maps(right, right_to.tsids, right_to.tokens, count);
    right_ms = util::ms_since(start);
  };
  if (parallel_forced_common_remap()) {
    tbb::parallel_invoke(remap_left, remap_right);
  } else {
    remap_left();
    remap_right();
  }

  if (profile) {
    util::ProfileLine("forced_common_reconcile")
        .kv("left_weights", left.size())
        .kv("right_weights", right.size())
        .kv("left_tsids", tsid_count_of(left_map))
        .kv("right_tsids", tsid_count_of(right_map))
        .kv("common_tsids", count)
        .kv("left_tokens", left_map.num_internal_tokens())
        .kv("right_tokens", right_map.num_internal_tokens())
        .kv("common_tokens", common.num_internal_tokens())
        .ms("build_ms", build_ms)
        .ms("maps_ms", maps_ms)
        .ms("left_remap_ms", left_ms)
        .ms("right_remap_ms", right_ms)
        .ms("total_ms", util::ms_since(total_start))
        .kv("left_tsid_fanout", fanout(left_to.tsids))
        .kv("right_tsid_fanout", fanout(right_to.tsids))
        .kv("left_token_fanout", fanout(left_to.tokens))
        .kv("right_token_fanout", fanout(right_to.tokens))
        .emit();
  }
  return common;
}

}  // namespace zorvane::artifact
