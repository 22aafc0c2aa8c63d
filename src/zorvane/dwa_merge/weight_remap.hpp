// Restating the weights of one partition's automaton over the global id map.
//
// A local weight relates local TSIDs to local token classes. The remap sends
// local TSID j to every global TSID listed for j (the local-to-global TSID
// map), and local token t to the global tokens of the `TokenRemap`; the new
// weight holds (g, u) exactly when the old one holds some (j, t) with g listed
// for j (and below the global TSID count) and u an image of t. The full
// weight becomes every global TSID with every global token the remap can
// produce. Unmapped ids are dropped silently; weights that become empty
// remove their transition or final weight.
//
// Caches key weights and token sets by the address of their shared value;
// such a cache must not outlive the one automaton (or input) whose weights
// it holds, and holds its results alive.
//
// Everything runs on the calling thread; "global token offset overflow"
// unwinds as an internal invariant when an offset remap leaves u32.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::dwa_merge {

using weight::SharedTokenSet;
using weight::TokenSet;
using weight::Weight;

// Per local TSID (or local token class), the ascending global ids it covers.
using LocalToGlobalMap = std::vector<std::vector<uint32_t>>;
// Per local TSID, its global TSID list cut into (first, last) runs.
using TsidRuns = std::vector<absl::InlinedVector<std::pair<uint32_t, uint32_t>, 1>>;
// Per local TSID i, the global TSIDs first..=last it covers exactly.
using TsidBlocks = std::vector<std::pair<uint32_t, uint32_t>>;

using TokenSetCache = std::unordered_map<uintptr_t, SharedTokenSet>;
using WeightCache = std::unordered_map<uintptr_t, Weight>;

// The map from a partition's local token classes to global token classes:
// a table (local class -> list of global classes, borrowed) or an offset
// (local class t -> t + offset, for t below len).
class TokenRemap {
 public:
  static TokenRemap table(const LocalToGlobalMap& table) { return TokenRemap(&table, 0, 0); }
  static TokenRemap offset(uint32_t offset, uint32_t len) { return TokenRemap(nullptr, offset, len); }

  bool is_offset() const { return table_ == nullptr; }
  uint32_t offset_value() const { return offset_; }
  uint32_t len() const { return len_; }

  // The global token set of `local`, memoised under `key` (the local set's
  // identity).
  SharedTokenSet map_tokens(uintptr_t key, const SharedTokenSet& local, TokenSetCache& cache) const;
  // Every global token the remap can produce.
  TokenSet all_global_tokens() const;

 private:
  TokenRemap(const LocalToGlobalMap* table, uint32_t offset, uint32_t len)
      : table_(table), offset_(offset), len_(len) {}
  const LocalToGlobalMap* table_;
  uint32_t offset_;
  uint32_t len_;
};

// Runs of consecutive ids of each TSID list (the list is walked as stored).
TsidRuns build_local_to_global_tsid_runs(const LocalToGlobalMap& tsid_map);

// The general remap of one weight.
Weight remap_weight_with_token_remap(const Weight& w, const LocalToGlobalMap& tsid_map,
                                     const TokenRemap& tokens, uint32_t num_global_tsids,
                                     TokenSetCache& token_cache);
// The general remap behind the weight cache.
Weight remap_weight_cached(const Weight& w, const LocalToGlobalMap& tsid_map,
                           const TokenRemap& tokens, uint32_t num_global_tsids,
                           WeightCache& weight_cache, TokenSetCache& token_cache);
// The same result through TSID runs; falls back to the general remap when the
// mapped runs of two local TSIDs overlap.
Weight remap_weight_cached_with_tsid_runs(const Weight& w, const LocalToGlobalMap& tsid_map,
                                          const TsidRuns& runs, const TokenRemap& tokens,
                                          uint32_t num_global_tsids, WeightCache& weight_cache,
                                          TokenSetCache& token_cache);
// The remap when every local TSID covers one block of global TSIDs and the
// blocks tile 0.. in local order.
Weight remap_weight_with_contiguous_tsid_blocks_cached(const Weight& w, const TsidBlocks& blocks,
                                                       const TokenRemap& tokens,
                                                       WeightCache& weight_cache,
                                                       TokenSetCache& token_cache);

// Rewrites every weight of the automaton in place (fresh caches per call).
void remap_nwa_with_maps(weighted_automata::NWA& nwa, const LocalToGlobalMap& tsid_map,
                         const TokenRemap& tokens, uint32_t num_global_tsids);
void remap_dwa_with_token_remap(weighted_automata::DWA& dwa, const LocalToGlobalMap& tsid_map,
                                const TokenRemap& tokens, uint32_t num_global_tsids);

}  // namespace zorvane::dwa_merge
