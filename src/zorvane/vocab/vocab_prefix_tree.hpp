// The compressed prefix tree (radix tree) of a set of token byte strings.
// Each node stands for one byte string (`prefix`, from the root): the longest
// common prefix of the tokens below it, or a token's whole string. A node knows
// the ids of every token at or below it as a set of id ranges, and the byte
// values that occur on the edges below it, so walks can prune whole subtrees
// with four word tests.
//
// Invariants of a tree built from valid input: a child's `prefix` is longer
// than its parent's and begins with it (the part after the parent's prefix is
// the child's edge, never empty); siblings have distinct first edge bytes and
// are ordered by it; a non-root node without a token has at least two
// children; every entry is the token of exactly one node; `reachable_token_ids`
// and `subtree_bytes` are the unions described at the fields.
//
// Cost: one pass over sorted input builds the whole tree; id sets hold ranges
// so a subtree of consecutive ids costs one range; member counts are O(1).
// The build and the destructor use explicit stacks, so arbitrarily deep trees
// (a chain of tokens a, aa, aaa, ...) cannot overflow the call stack.
//
// Ownership: a tree owns its nodes and their bytes; nothing refers to the
// build's input. Nodes are move-only.
//
// Thread-safety: built by one thread, then only read; any number of threads
// may read one tree at once (no shared mutable state).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zorvane::vocab {

using u128 = unsigned __int128;

// A set of u64 ids kept as sorted, disjoint, non-adjacent inclusive ranges,
// with its member count (wide enough for 2^64 members).
class TokenIdRangeSet {
 public:
  struct Range {
    uint64_t lo;
    uint64_t hi;  // inclusive
    bool operator==(const Range&) const = default;
  };

  void add(uint64_t id);
  // In-place union with `other` (a linear merge).
  void unite(const TokenIdRangeSet& other);
  // Builds a set from arbitrary ranges (any order, overlaps allowed).
  static TokenIdRangeSet from_ranges(std::vector<Range> ranges);

  u128 count() const { return count_; }
  bool empty() const { return ranges_.empty(); }
  const std::vector<Range>& ranges() const { return ranges_; }
  // Calls f(id) for every member in increasing order.
  template <class F>
  void for_each(F&& f) const {
    for (const Range& r : ranges_) {
      for (uint64_t id = r.lo;; ++id) {
        f(id);
        if (id == r.hi) break;
      }
    }
  }
  std::vector<uint64_t> to_vector() const;

 private:
  void normalize();

  std::vector<Range> ranges_;
  u128 count_ = 0;
};

// 256-bit byte set: byte b is bit (b mod 64) of word (b div 64).
using PrefixTreeByteSet = std::array<uint64_t, 4>;

struct VocabPrefixTreeNode;

// Yields, for each child in order, (edge, child): the edge is a view into the
// child's `prefix` from the parent's prefix length on.
class VocabPrefixTreeChildIter {
 public:
  VocabPrefixTreeChildIter(const VocabPrefixTreeNode& node);
  // Absent after the last child. A child whose prefix is not longer than the
  // parent's (impossible in a tree built here) fails an internal invariant.
  std::optional<std::pair<std::span<const uint8_t>, const VocabPrefixTreeNode*>> next();

 private:
  const VocabPrefixTreeNode* node_;
  size_t position_ = 0;
  size_t prefix_length_;
};

struct VocabPrefixTreeNode {
  std::vector<uint8_t> prefix;                 // the whole string from the root
  std::vector<VocabPrefixTreeNode> children;   // by first edge byte
  TokenIdRangeSet reachable_token_ids;         // own token and all below
  PrefixTreeByteSet subtree_bytes{};           // bytes on the edges below
  uint64_t token_id = 0;                       // meaningful when has_token
  bool has_token = false;                      // a token ends exactly here

  VocabPrefixTreeNode() = default;
  VocabPrefixTreeNode(VocabPrefixTreeNode&&) noexcept = default;
  VocabPrefixTreeNode& operator=(VocabPrefixTreeNode&&) noexcept = default;
  VocabPrefixTreeNode(const VocabPrefixTreeNode&) = delete;
  VocabPrefixTreeNode& operator=(const VocabPrefixTreeNode&) = delete;
  ~VocabPrefixTreeNode();

  VocabPrefixTreeChildIter child_iter() const { return VocabPrefixTreeChildIter(*this); }
  // VocabPrefixTreeNode { token_id: 0, has_token: false, prefix_length: 0,
  // prefix: "", reachable_token_ids: "2 items", children: ["a", "bc"] }
  std::string debug() const;
};

// One build entry borrowed by `build_presorted`.
struct PrefixTreeEntryView {
  uint64_t id;
  std::span<const uint8_t> bytes;
};
using PrefixTreeEntry = std::pair<uint64_t, std::vector<uint8_t>>;

struct VocabPrefixTree {
  VocabPrefixTreeNode root;
  uint64_t max_token_id = 0;            // largest id given to the build
  bool has_empty_string_token = false;  // then `root` holds that token

  // Sorts the entries by bytes and merges repeated byte strings into one
  // entry, keeping the smallest id of the run so that the result never
  // depends on input order; then builds as `build_presorted`. Never fails.
  static VocabPrefixTree build_owned(std::vector<PrefixTreeEntry> entries);
  // The first step of `build_owned`: the entries sorted by bytes, one per
  // byte string (the smallest id of each run of equal strings survives).
  static std::vector<PrefixTreeEntry> sort_and_dedup_tokens(std::vector<PrefixTreeEntry> entries);
  // Requires entries sorted by bytes (unsigned lexicographic, a proper prefix
  // first) with no byte string twice. A repeated string fails an internal
  // invariant (no tree); out-of-order entries are not detected and give a
  // tree that breaks the invariants above, though every access stays in bounds.
  static VocabPrefixTree build_presorted(std::span<const PrefixTreeEntryView> entries);

  // The ids of the tokens that hold a byte of `set` at a position before their
  // last byte, grouped by chosen subtree (increasing within a group). Each node
  // taken from the walk's stack and each child looked at costs one unit of
  // `limit`, each chosen child the number of ids it brings; absent when the
  // limit runs out. The empty set answers an empty array whatever the limit.
  std::optional<std::vector<uint64_t>> token_ids_with_proper_prefix_byte(
      const PrefixTreeByteSet& set, uint64_t limit) const;

  std::string debug() const;
};

// "{}...({} bytes)" past 10 bytes; the first bytes decoded as lossy UTF-8.
std::string prefix_short_form(std::span<const uint8_t> bytes);

}  // namespace zorvane::vocab
