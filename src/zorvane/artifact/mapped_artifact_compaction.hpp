// Id compaction of mapped artifacts: each entry point plans a compaction from
// the artifact's read-only weight listing and applies it through the writable
// listing (same slots, same order), rewriting the weights and the artifact's
// id map together so they never disagree. The entry points differ only in
// the planning switches and in whether storage statistics are gathered:
//
//   entry point                          layout search  reorder  fuse  keep TSIDs
//   compact_dimensions                   yes            yes      no    no
//   compact_dimensions_fast[_with_stats] no             yes      no    no
//   compact_dimensions_fast_l1[...]      no             no       yes   yes
//   compact_dimensions_merge_only_fast[...] no          no       no    no
//
// Nothing reports an error. On a DWA the writable listing makes every row
// owned and empties the graph caches first.
//
// Threads: run on the caller's thread; the layout search of
// `compact_dimensions` runs on the compaction pool while the caller waits.
#pragma once

#include <utility>

#include "zorvane/artifact/compaction/compaction_plan.hpp"
#include "zorvane/artifact/mapped_artifact.hpp"

namespace zorvane::artifact {

using compaction::CompactPlan;
using compaction::CompactReport;

using DwaWithTable = std::pair<DWA, WeightTableU32>;
using ParserWithTable = std::pair<std::pair<DWA, ParserTopAccept>, WeightTableU32>;

CompactReport compact_dimensions(MappedArtifact<DwaWithTable>& mapped);
CompactReport compact_dimensions(MappedArtifact<ParserWithTable>& mapped);

CompactReport compact_dimensions_fast(MappedArtifact<DWA>& mapped);
CompactReport compact_dimensions_fast(MappedArtifact<WeightTableU32>& mapped);
CompactReport compact_dimensions_fast_with_stats(MappedArtifact<DWA>& mapped);
CompactReport compact_dimensions_fast_with_stats(MappedArtifact<WeightTableU32>& mapped);

CompactReport compact_dimensions_fast_l1(MappedArtifact<DWA>& mapped);
CompactReport compact_dimensions_fast_l1_with_stats(MappedArtifact<DWA>& mapped);

CompactReport compact_dimensions_merge_only_fast(MappedArtifact<DWA>& mapped);
CompactReport compact_dimensions_merge_only_fast_with_stats(MappedArtifact<DWA>& mapped);

// The two halves of compact_dimensions_fast on a weight table, for callers
// that apply one plan made from the table elsewhere too.
CompactPlan plan_dimensions_compaction(const MappedArtifact<WeightTableU32>& mapped);
CompactReport apply_compaction_plan_collecting_stats(MappedArtifact<WeightTableU32>& mapped,
                                                     const CompactPlan& plan, bool collect_stats);

}  // namespace zorvane::artifact
