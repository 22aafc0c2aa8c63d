#include "zorvane/artifact/mapped_artifact_compaction.hpp"

namespace zorvane::artifact {
namespace {

struct PlanSwitches {
  bool expensive_layout;
  bool order_ids;
  bool fuse_tokens;
  bool keep_tsids;
};

constexpr PlanSwitches kFull{true, true, false, false};
constexpr PlanSwitches kFast{false, true, false, false};
constexpr PlanSwitches kFastL1{false, false, true, true};
constexpr PlanSwitches kMergeOnly{false, false, false, false};

template <class T>
CompactPlan plan_for(const MappedArtifact<T>& mapped, PlanSwitches s) {
  const WeightRefList refs = mapped.weight_refs();
  return compaction::plan_compaction_for_weight_refs(refs, mapped.id_map, s.expensive_layout,
                                                     s.order_ids, s.fuse_tokens, s.keep_tsids);
}

// The writable listing names the slots of the planning listing in the same
// order, which the plan relies on.
template <class T>
CompactReport apply_to(MappedArtifact<T>& mapped, const CompactPlan& plan, bool collect_stats) {
  const WeightRefMutList refs = mapped.weight_refs_mut();
  return compaction::apply_compaction_plan_to_weight_refs(refs, mapped.id_map, collect_stats,
                                                          plan);
}

template <class T>
CompactReport compact(MappedArtifact<T>& mapped, PlanSwitches s, bool collect_stats) {
  const CompactPlan plan = plan_for(mapped, s);
  return apply_to(mapped, plan, collect_stats);
}

}  // namespace

CompactReport compact_dimensions(MappedArtifact<DwaWithTable>& mapped) {
  return compact(mapped, kFull, false);
}
CompactReport compact_dimensions(MappedArtifact<ParserWithTable>& mapped) {
  return compact(mapped, kFull, false);
}

CompactReport compact_dimensions_fast(MappedArtifact<DWA>& mapped) {
  return compact(mapped, kFast, false);
}
CompactReport compact_dimensions_fast(MappedArtifact<WeightTableU32>& mapped) {
  return apply_compaction_plan_collecting_stats(mapped, plan_dimensions_compaction(mapped), false);
}
CompactReport compact_dimensions_fast_with_stats(MappedArtifact<DWA>& mapped) {
  return compact(mapped, kFast, true);
}
CompactReport compact_dimensions_fast_with_stats(MappedArtifact<WeightTableU32>& mapped) {
  return apply_compaction_plan_collecting_stats(mapped, plan_dimensions_compaction(mapped), true);
}

CompactReport compact_dimensions_fast_l1(MappedArtifact<DWA>& mapped) {
  return compact(mapped, kFastL1, false);
}
CompactReport compact_dimensions_fast_l1_with_stats(MappedArtifact<DWA>& mapped) {
  return compact(mapped, kFastL1, true);
}

CompactReport compact_dimensions_merge_only_fast(MappedArtifact<DWA>& mapped) {
  return compact(mapped, kMergeOnly, false);
}
CompactReport compact_dimensions_merge_only_fast_with_stats(MappedArtifact<DWA>& mapped) {
  return compact(mapped, kMergeOnly, true);
}

CompactPlan plan_dimensions_compaction(const MappedArtifact<WeightTableU32>& mapped) {
  return plan_for(mapped, kFast);
}

CompactReport apply_compaction_plan_collecting_stats(MappedArtifact<WeightTableU32>& mapped,
                                                     const CompactPlan& plan, bool collect_stats) {
  return apply_to(mapped, plan, collect_stats);
}

}  // namespace zorvane::artifact
