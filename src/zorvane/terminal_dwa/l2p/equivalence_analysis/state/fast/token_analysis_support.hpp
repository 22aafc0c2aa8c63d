// Hashing machinery and reusable scratch of the token-based state analysis.
//
// The behaviour of a token from a lexer state is summarised by a 128-bit hash
// (arithmetic modulo 2^128): whether the walk over the token's bytes
// survives and with which possible-future groups (terminals) it ends, every
// group matched along the walk with the end position of its last match, and,
// for each such match that ends before the token's end, the behaviour of the
// rest of the token lexed again from the reset state under the follow context
// of the matched group. A follow context is a set of groups that may not
// follow the group just matched: inside it their matches are ignored and they
// are no possible future.
//
// Only the last match of a group is kept: inside one commit every terminal
// takes its longest match, so a cut after an earlier match of the same group
// is pruned by the runtime once the group completes again, and an earlier
// match can never end a terminal.
//
// Hashes live within one analysis call; only their equality matters.
// Thread-safety: the tables are read-only once built; a scratch is used by
// one task at a time (the pool hands each out once).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"

namespace zorvane::terminal_dwa::state::fast {

using u128 = unsigned __int128;
using lexer::BitSet;

inline constexpr uint64_t kEndStateAddend = 0xF070F070F070F070ull;
inline constexpr uint64_t kGroupAddend = 0xE001E001E001E001ull;
inline constexpr uint64_t kPositionAddend = 0xE002E002E002E002ull;
inline constexpr uint64_t kContinuationAddend = 0xE003E003E003E003ull;
inline constexpr uint64_t kCountAddend = 0xEDECEDECEDECEDECull;
inline constexpr uint64_t kFutureGroupAddend = 0x9E3779B97F4A7C15ull;
inline constexpr uint64_t kTokenEndMarker = 0xA11CEA5EA11CEA5Eull;
inline constexpr u128 kLiveSeed = 0x51A7E00000000001ull;
inline constexpr u128 kDeadStart = (u128{0xD1551FAAAA15976Full} << 64) | 0x26017F515927ACE2ull;

u128 finalize_u128(u128 s);
u128 mix_u128(u128 s, u128 v, uint64_t addend);
// The identity hash of the token at index i of the caller's sequence.
u128 token_id_hash(uint64_t i);

// Disallowed-follow rows by group: row g holds the groups that may not
// follow g. Dense (a sequence by group, or absent), borrowed (optional
// references by group) or sparse (the disallowed-follow map).
class FollowRows {
 public:
  static FollowRows none() { return FollowRows(); }
  static FollowRows dense(const std::vector<BitSet>* rows) {
    FollowRows r;
    r.dense_ = rows;
    return r;
  }
  static FollowRows borrowed(std::span<const BitSet* const> rows) {
    FollowRows r;
    r.kind_ = Kind::Borrowed;
    r.borrowed_ = rows;
    return r;
  }
  static FollowRows sparse(const std::map<uint32_t, BitSet>* rows) {
    FollowRows r;
    r.kind_ = Kind::Sparse;
    r.sparse_ = rows;
    return r;
  }
  // The least group count covering every group the rows name.
  uint64_t num_groups_hint() const;
  // Group g's row, or null.
  const BitSet* row(uint64_t g) const;

 private:
  enum class Kind { Dense, Borrowed, Sparse };
  Kind kind_ = Kind::Dense;
  const std::vector<BitSet>* dense_ = nullptr;
  std::span<const BitSet* const> borrowed_;
  const std::map<uint32_t, BitSet>* sparse_ = nullptr;
};

// Context 0 is unrestricted (no row); every further context has a distinct
// non-empty row, numbered by first appearance over the groups.
struct FollowContextTable {
  std::vector<uint32_t> context_of;      // one per group
  std::vector<const BitSet*> rows;       // one per context; rows[0] null

  static FollowContextTable new_(uint64_t n_groups, const FollowRows& rows);
  uint32_t num_contexts() const { return static_cast<uint32_t>(rows.size()); }
  // 0 for a group beyond the table.
  uint32_t ctx(uint64_t g) const { return g < context_of.size() ? context_of[g] : 0; }
};

// F[c][s]: the hash of state s's possible futures that context c allows.
std::vector<std::vector<u128>> build_future_group_hashes_by_context(
    const FollowContextTable& table, std::span<const std::vector<uint64_t>> futures);

// The last match position per group (-1: none) with dirty bits (bit g set
// while group g has a position).
struct PositionMap {
  std::vector<int32_t> positions;
  std::vector<uint64_t> dirty;

  explicit PositionMap(uint64_t n_groups = 0) : positions(n_groups, -1), dirty((n_groups + 63) / 64, 0) {}
  uint64_t size() const { return positions.size(); }
  bool any() const;
  // Sets g's position; returns the previous one (-1: none).
  int32_t set(uint64_t g, int32_t p) {
    const int32_t old = positions[g];
    positions[g] = p;
    dirty[g / 64] |= uint64_t{1} << (g % 64);
    return old;
  }
  // Puts back a previous position; -1 clears the dirty bit.
  void restore(uint64_t g, int32_t old) {
    positions[g] = old;
    if (old < 0) dirty[g / 64] &= ~(uint64_t{1} << (g % 64));
  }
  // Touches only the dirty groups.
  void reset();
};

// Suffix hashes of one token from one reset state: entry L*c + g is the
// behaviour of bytes g..L-1 in context c.
struct TokenSuffixHashes {
  std::vector<u128> values;
  uint32_t len = 0;
  uint32_t contexts = 0;
  u128 at(uint32_t context, uint32_t start) const { return values[size_t{len} * context + start]; }
};

// Target of state s on byte b = table[s * stride + byte_to_class[b]].
struct TransitionSource {
  const uint32_t* table = nullptr;
  size_t stride = 256;
  const uint8_t* byte_to_class = nullptr;  // 256 entries
  uint32_t target(uint32_t s, uint8_t b) const { return table[s * stride + byte_to_class[b]]; }
};

// The behaviour hash of one walk from the analysed state: the end state's
// context-0 futures when alive, then every recorded (group, position,
// continuation) in increasing group order, then their count.
// Unwinds with "child suffix hashes required for live edge" when a match
// ends before the token's end and `suffix` is null.
u128 hash_trellis_node_from_positions(bool alive, uint32_t end_state, const PositionMap& positions,
                                      uint32_t len, std::span<const u128> futures0,
                                      const FollowContextTable& table, const TokenSuffixHashes* suffix);

// The suffix hashes of `token` from reset state `reset`. `scratch` is reset
// on entry and left reset on return.
TokenSuffixHashes build_token_suffix_hashes_fused(std::span<const uint8_t> token, uint32_t reset,
                                                  const TransitionSource& source,
                                                  std::span<const std::vector<uint64_t>> finalizers,
                                                  const std::vector<bool>& alive, PositionMap& scratch,
                                                  const FollowContextTable& table,
                                                  const std::vector<std::vector<u128>>& futures);

struct WalkFrame {
  bool dead = false;
  uint32_t undo_mark = 0;
  int32_t state = -1;
};

// A group and its position before a walk step changed it.
struct UndoEntry {
  uint32_t group = 0;
  int32_t previous = -1;
};

// The scratch of one hashing task. The undo log lists the position changes,
// so resuming at a shorter prefix puts the earlier positions back.
struct StateBatchScratch {
  PositionMap positions;
  std::vector<WalkFrame> frames;
  std::vector<UndoEntry> undo;
};

class StateBatchScratchPool;

class StateBatchScratchLease {
 public:
  StateBatchScratchLease(StateBatchScratch scratch, StateBatchScratchPool* pool)
      : scratch_(std::move(scratch)), pool_(pool) {}
  StateBatchScratchLease(StateBatchScratchLease&& o) noexcept
      : scratch_(std::move(o.scratch_)), pool_(o.pool_) {
    o.scratch_.reset();
  }
  StateBatchScratchLease(const StateBatchScratchLease&) = delete;
  StateBatchScratchLease& operator=(const StateBatchScratchLease&) = delete;
  StateBatchScratchLease& operator=(StateBatchScratchLease&&) = delete;
  ~StateBatchScratchLease();
  StateBatchScratch& get();

 private:
  std::optional<StateBatchScratch> scratch_;
  StateBatchScratchPool* pool_;
};

class StateBatchScratchPool {
 public:
  StateBatchScratchLease checkout(uint64_t n_groups);
  size_t idle_count();

 private:
  friend class StateBatchScratchLease;
  void give_back(StateBatchScratch scratch);
  std::mutex mutex_;
  std::vector<StateBatchScratch> stack_;
};

}  // namespace zorvane::terminal_dwa::state::fast
