// Records shared by the id compaction: the plan of a compaction, the
// lenient switch reader, and the compaction's own worker pool.
//
// A compaction renumbers the two internal id dimensions of an artifact's
// weights (tokenizer-state ids and token ids). A plan carries two many-to-one
// maps (old id -> new id) and a cache of token sets and weights already
// renumbered while planning. The cache is keyed by the identity of the shared
// source object (a token set's or a weight's address, see weight/rc.hpp), and
// holds a strong handle to that source beside the result, so a key can never
// be reused by a different object while the plan lives.
//
// Thread-safety: a plan is immutable once built and may be read from many
// threads. The pool is created at most once per process, under a once-guard.
#pragma once

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::artifact::compaction {

// Renumbered token sets and weights, keyed by source identity (defined in
// permutation.hpp; held here behind a pointer to keep hash maps out of the
// callers' includes).
struct PrecomputedTokenCompaction;

// What planning computes; a plan takes it over field for field.
struct DimensionCompaction {
  std::vector<uint32_t> tsid_perm;   // old tsid -> new tsid
  std::vector<uint32_t> token_perm;  // old token -> new token
  std::shared_ptr<const PrecomputedTokenCompaction> precomputed;  // never null when built here
  size_t tsids_after = 0;   // every tsid_perm entry is below this
  size_t tokens_after = 0;  // every token_perm entry is below this
};

struct CompactPlan {
  std::vector<uint32_t> tsid_perm;
  std::vector<uint32_t> token_perm;
  std::shared_ptr<const PrecomputedTokenCompaction> precomputed;
  size_t tsids_after = 0;
  size_t tokens_after = 0;

  CompactPlan() = default;
  explicit CompactPlan(DimensionCompaction d)
      : tsid_perm(std::move(d.tsid_perm)),
        token_perm(std::move(d.token_perm)),
        precomputed(std::move(d.precomputed)),
        tsids_after(d.tsids_after),
        tokens_after(d.tokens_after) {}
};

// The reading rule of the compaction's boolean switches (the `nonzero_or`
// kind of the switch table) on an explicit value: nullopt (unset) is off;
// else the trimmed value is off when empty, "0" or "false" in any ASCII
// letter case, and on otherwise ("no" and "off" included).
bool env_flag_value(const std::optional<std::string>& value);

struct CompactionThreadCount {
  bool pool = false;     // whether a dedicated pool is wanted
  unsigned threads = 0;  // its size (0 when the parallelism is unknown)
  bool operator==(const CompactionThreadCount&) const = default;
};

// ZORVANE_COMPACTION_THREADS, read at every call: a positive count n gives
// (n > 1, n); unset, invalid or 0 gives the machine's parallelism capped at 16.
CompactionThreadCount compaction_thread_count();
// The same rule on explicit inputs (`parallelism` 0 when unknown).
CompactionThreadCount compaction_thread_count_for(const std::optional<std::string>& value,
                                                  unsigned parallelism);

// Runs `task` on the compaction pool and blocks until it returns; runs it
// inline when the caller is already a worker of a data-parallel pool or when
// there is no pool. An exception thrown by the task reaches the caller.
DimensionCompaction run_with_compaction_thread_pool(absl::FunctionRef<DimensionCompaction()> task);

// The number of workers of the compaction pool, creating it on first use
// (0 when there is none).
int compaction_pool_size();

}  // namespace zorvane::artifact::compaction
