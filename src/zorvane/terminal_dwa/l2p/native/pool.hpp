// The native weight pool: hash-consed token sets and weights as u32 ids.
//
// The native roads determinise and minimise terminal automata without
// touching Weight values in their inner loops. A pool interns token sets
// (512-bit TokenBits, internal tokens 0..511) and weights (canonical run
// lists over tokenizer-state ids) into dense u32 ids: equal weights have
// equal ids, so weight equality is id equality; union and intersection work
// on ids and are memoised by unordered id pair. Weight 0 is the empty
// weight, weight 1 the full weight (every token on every tsid; its stored
// run list is never read). Token set 0 is the empty set.
//
// Canonical run list: runs ascending by start and disjoint, no run with
// token set 0, and no two touching runs with the same token set. Every list
// built here goes through `emit`, which keeps that form.
//
// Limits: 100,000 token sets, 100,000 run lists, 2,000,000 stored runs,
// 65,536 records per Regions table. At a limit the operation returns id 0
// and sets the sticky `overflowed` flag; everything computed afterwards is
// void, so every caller tests the flag before using results. Memos stop
// recording at their caps (lookups go on).
//
// Two twins share one implementation: `native_pipeline::Pool` (with the
// bulk algebra switch, one-run interning and token-set memos) and
// `native_boundary::Pool` (always the general paths). Both give the same
// weights for the same operations.
//
// Ownership and threads: one pool per native build, used through exclusive
// references on one thread. Imported weights and token sets are recognised
// by the identity of their shared value; the pool holds a reference to each,
// so an address can never be reused for a false hit.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/terminal_dwa/l2p/native/native_sink.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::terminal_dwa::l2p::native_detail {

using native_pipeline::TokenBits;

struct Run {
  uint32_t start = 0;
  uint32_t end = 0;  // inclusive
  uint32_t tokens = 0;
  friend bool operator==(const Run&, const Run&) = default;
  template <class H>
  friend H AbslHashValue(H h, const Run& r) {
    return H::combine(std::move(h), r.start, r.end, r.tokens);
  }
};

using RunList = absl::InlinedVector<Run, 2>;

struct TokenBitsHash {
  size_t operator()(const TokenBits& b) const;
};

enum class Flavor : uint8_t { kPipeline, kBoundary };

inline constexpr uint32_t kEmptyWeight = 0;
inline constexpr uint32_t kFullWeight = 1;

class PoolCore {
 public:
  static constexpr size_t kMaxTokenSets = 100000;
  static constexpr size_t kMaxWeights = 100000;
  static constexpr uint64_t kMaxTotalRuns = 2000000;
  static constexpr size_t kJoinMemoCap = 100000;
  static constexpr size_t kMeetMemoCap = 1000000;
  static constexpr size_t kTokenMemoCap = 100000;

  explicit PoolCore(Flavor flavor);

  uint32_t intern_bits(const TokenBits& bits);
  // Takes a canonical run list.
  uint32_t intern(RunList runs);
  // Union and intersection of two token sets (memoised in the pipeline twin).
  uint32_t token_join(uint32_t a, uint32_t b);
  uint32_t token_meet(uint32_t a, uint32_t b);
  uint32_t join(uint32_t a, uint32_t b);
  uint32_t meet(uint32_t a, uint32_t b);
  // Union of many weights: per-position method above 8 ids and up to 16,384
  // positions, else pairwise passes.
  uint32_t join_all_reference(std::vector<uint32_t> ids);
  // Union of many weights with the dense-row method under bulk algebra
  // (pipeline); without it, join_all_reference.
  uint32_t join_terms(std::span<const uint32_t> ids);
  // Appends (start, end, tokens) or extends the last run when it touches
  // with the same token set; nothing for token set 0 or end < start.
  static void emit(RunList& runs, uint32_t start, uint32_t end, uint32_t tokens);

  // Equal to the structural weight hash of the exported weight.
  uint64_t structural_hash(uint32_t id);
  weight::SharedTokenSet token_export(uint32_t id);
  // Nothing when the weight holds a token id above 511.
  std::optional<uint32_t> import_weight(const weight::Weight& w);
  weight::Weight export_weight(uint32_t id);

  const TokenBits& bits(uint32_t token_set) const { return token_sets_.at(token_set); }
  const RunList& runs(uint32_t weight_id) const { return weights_.at(weight_id); }
  // Number of tsids the weight's runs cover (0 for weights 0 and 1).
  uint64_t positions(uint32_t weight_id) const;

  size_t weight_count() const { return weights_.size(); }
  size_t token_set_count() const { return token_sets_.size(); }
  uint64_t total_runs() const { return total_runs_; }
  bool overflowed() const { return overflowed_; }
  void mark_overflowed() { overflowed_ = true; }
  bool bulk_algebra() const { return bulk_algebra_; }
  Flavor flavor() const { return flavor_; }
  std::vector<TokenBits>& row_scratch() { return row_scratch_; }

 private:
  using PairKey = std::pair<uint32_t, uint32_t>;
  static PairKey key(uint32_t a, uint32_t b) { return a < b ? PairKey{a, b} : PairKey{b, a}; }
  uint32_t join_uncached(uint32_t a, uint32_t b);
  uint32_t join_sweep(const RunList& x, const RunList& y);
  uint32_t join_boundaries(const RunList& x, const RunList& y);

  Flavor flavor_;
  std::vector<TokenBits> token_sets_;
  absl::flat_hash_map<TokenBits, uint32_t, TokenBitsHash> token_set_ids_;
  std::vector<RunList> weights_;
  absl::flat_hash_map<RunList, uint32_t> weight_ids_;
  absl::flat_hash_map<Run, uint32_t> single_run_ids_;
  uint64_t total_runs_ = 0;
  absl::flat_hash_map<uint32_t, uint64_t> structural_hashes_;
  absl::flat_hash_map<PairKey, uint32_t> token_join_memo_;
  absl::flat_hash_map<PairKey, uint32_t> token_meet_memo_;
  absl::flat_hash_map<PairKey, uint32_t> join_memo_;
  absl::flat_hash_map<PairKey, uint32_t> meet_memo_;
  absl::flat_hash_map<uintptr_t, std::pair<weight::Weight, uint32_t>> weight_imports_;
  absl::flat_hash_map<uintptr_t, std::pair<weight::SharedTokenSet, uint32_t>> token_set_imports_;
  absl::flat_hash_map<uint32_t, weight::Weight> weight_exports_;
  absl::flat_hash_map<uint32_t, weight::SharedTokenSet> token_set_exports_;
  std::vector<TokenBits> row_scratch_;
  bool overflowed_ = false;
  bool bulk_algebra_ = false;
};

// A map from a u64 key to a u32 value: a slot vector (keys below `len`,
// u32::MAX marks absence) or a hash map.
class RowMap {
 public:
  using Entry = std::pair<uint64_t, uint32_t>;
  static RowMap from_entries(bool dense, size_t len, std::span<const Entry> entries);
  void extend(std::span<const Entry> entries);
  std::optional<uint32_t> get(uint64_t key) const;
  bool dense() const { return dense_; }
  // Entries ascending by key.
  std::vector<Entry> sorted_entries() const;

 private:
  bool dense_ = false;
  std::vector<uint32_t> slots_;
  absl::flat_hash_map<uint64_t, uint32_t> sparse_;
};

// Interned lists of (label, token set) members with the union token set of
// each list. Region id 0 doubles as the overflow answer.
class Regions {
 public:
  static constexpr size_t kMaxRegions = 65536;
  using Member = std::pair<int32_t, uint32_t>;
  using MemberList = absl::InlinedVector<Member, 4>;
  struct Record {
    uint32_t tokens = 0;
    MemberList members;
  };

  uint32_t intern(MemberList members, PoolCore& pool);
  const Record& record(uint32_t id) const { return regions_.at(id); }
  size_t size() const { return regions_.size(); }

 private:
  std::vector<Record> regions_;
  absl::flat_hash_map<MemberList, uint32_t> region_ids_;
};

}  // namespace zorvane::terminal_dwa::l2p::native_detail

namespace zorvane::terminal_dwa::l2p::native_pipeline {

class Pool : public native_detail::PoolCore {
 public:
  Pool() : PoolCore(native_detail::Flavor::kPipeline) {}
};

}  // namespace zorvane::terminal_dwa::l2p::native_pipeline

namespace zorvane::terminal_dwa::l2p::native_boundary {

class Pool : public native_detail::PoolCore {
 public:
  Pool() : PoolCore(native_detail::Flavor::kBoundary) {}
  uint32_t join_all(std::vector<uint32_t> ids) { return join_all_reference(std::move(ids)); }
};

}  // namespace zorvane::terminal_dwa::l2p::native_boundary
