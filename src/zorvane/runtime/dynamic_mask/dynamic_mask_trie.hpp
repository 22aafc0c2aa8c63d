// The vocabulary byte trie that the dynamic mask walk descends: a radix trie
// over the tokens' byte strings held as flat u32-indexed arrays, plus a
// precompiled depth-first walk (walk edges, one op per label byte, index
// tables into the op stream, and a root table from first byte to op).
//
// Invariants of a finalized trie: node 0 is the root; nodes are in depth-first
// pre-order with children by ascending edge byte; each node's edges form one
// contiguous block; every node's subtree tokens form one contiguous range of
// `subtree_tokens`; `full_walk_ops` and `full_walk_op_edges` have one entry per
// label byte (one for an empty label); `full_walk_edge_op_starts` has one entry
// more than `walk_edges`; `full_walk_token_nodes` has one entry per walk edge
// whose child holds a token; every stored index is in range. Model limits: an
// edge label is at most 65535 bytes, a node with edges at most 65534 edges
// deep, a path at most 2^32 - 1 bytes, and every count fits u32.
//
// Cost: every builder and `finalize_subtree_metadata` is linear in nodes plus
// label bytes, uses explicit stacks (a chain of tokens a, aa, aaa, ... cannot
// overflow the call stack) and checks every index it reads, so arrays put
// together by a reader of saved bytes are refused with an Error, never read
// out of bounds.
//
// Ownership and threads: built by one thread (the prefix-tree build fans the
// root's children out on the data-parallel pool and joins them in order), then
// shared immutable behind a shared pointer and read without locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::vocab {
struct VocabPrefixTreeNode;
}

namespace zorvane::runtime {

using lexer::U8Set;

inline constexpr uint32_t kNoRootByteOp = 0xFFFFFFFFu;

// Flag nibble of a full-walk op (bits 24-27 of `meta`).
inline constexpr uint32_t kOpByte = 0x01000000u;   // consumes the byte in bits 0-7
inline constexpr uint32_t kOpFirst = 0x02000000u;  // first op of its edge
inline constexpr uint32_t kOpLast = 0x04000000u;   // after it the walk stands at the child
inline constexpr uint32_t kOpToken = 0x08000000u;  // with last: the child holds a token

struct DynamicMaskTrieNode {
  std::optional<uint32_t> token_id;  // token whose bytes end exactly here
  uint32_t first_child = 0;          // first index of the edge block; 0 without edges
  uint32_t child_len = 0;
  uint32_t subtree_token_start = 0;  // range in `subtree_tokens`
  uint32_t subtree_token_end = 0;
  U8Set subtree_bytes;        // every byte on a label below the node
  U8Set subtree_first_bytes;  // first byte of each edge (an empty label: the child's set)
  uint32_t prefix_byte_len = 0;
  uint32_t subtree_max_byte_len = 0;

  friend bool operator==(const DynamicMaskTrieNode&, const DynamicMaskTrieNode&) = default;
};

struct DynamicMaskTrieEdge {
  uint32_t byte_start = 0;  // label start in `edge_bytes`
  uint32_t byte_len = 0;
  uint32_t child = 0;
  friend bool operator==(const DynamicMaskTrieEdge&, const DynamicMaskTrieEdge&) = default;
};
// Pinned: the edge arrays are read on every trie descent, so their size is
// part of the walk's memory traffic; a change must be deliberate.
static_assert(sizeof(DynamicMaskTrieEdge) == 12);
static_assert(std::is_trivially_copyable_v<DynamicMaskTrieEdge>);

struct DynamicMaskTrieWalkEdge {
  uint32_t byte_start = 0;
  uint32_t child = 0;
  uint32_t subtree_end = 0;  // walk-edge index one past the edges below `child`
  uint16_t byte_len = 0;
  uint16_t parent_depth = 0;  // depth in edges of the node the edge leaves
  friend bool operator==(const DynamicMaskTrieWalkEdge&, const DynamicMaskTrieWalkEdge&) = default;
};
// Pinned: the full walk streams these edges once per mask, so their size is
// the walk's memory traffic; a change must be deliberate.
static_assert(sizeof(DynamicMaskTrieWalkEdge) == 16);
static_assert(std::is_trivially_copyable_v<DynamicMaskTrieWalkEdge>);

// bits 0-7 byte, 8-23 parent depth, 24-27 the flags above.
struct DynamicMaskTrieFullWalkOp {
  uint32_t meta = 0;
  uint8_t byte() const { return static_cast<uint8_t>(meta & 0xFF); }
  uint16_t parent_depth() const { return static_cast<uint16_t>((meta >> 8) & 0xFFFF); }
  uint32_t flags() const { return (meta >> 24) & 0xF; }
  friend bool operator==(const DynamicMaskTrieFullWalkOp&, const DynamicMaskTrieFullWalkOp&) =
      default;
};
// Pinned: one op per label byte, read in sequence by the walk (memory traffic).
static_assert(sizeof(DynamicMaskTrieFullWalkOp) == 4);
static_assert(std::is_trivially_copyable_v<DynamicMaskTrieFullWalkOp>);

// One input of the partitioned build: the bytes are borrowed for the call.
struct PartitionedTokenRef {
  uint32_t token_id = 0;
  uint16_t partition_key = 0;
  std::span<const uint8_t> bytes;
};

struct DynamicMaskTrie {
  std::vector<DynamicMaskTrieNode> nodes;
  std::vector<DynamicMaskTrieEdge> edges;
  std::vector<uint8_t> edge_bytes;
  std::vector<uint32_t> subtree_tokens;
  std::vector<DynamicMaskTrieWalkEdge> walk_edges;
  std::vector<DynamicMaskTrieFullWalkOp> full_walk_ops;
  std::vector<uint32_t> full_walk_op_edges;
  std::vector<uint32_t> full_walk_edge_op_starts;
  std::optional<std::vector<uint32_t>> full_walk_root_byte_op_starts;  // 256 entries
  std::vector<uint32_t> full_walk_token_nodes;
  uint16_t full_walk_max_parent_depth = 0;
  std::vector<uint16_t> root_layout_classes;
  std::vector<bool> root_layout_all_valid_utf8;

  friend bool operator==(const DynamicMaskTrie&, const DynamicMaskTrie&) = default;

  // The root alone, every field zero or absent, every other array empty.
  static DynamicMaskTrie root_only();

  // The node's edge block. A node or block outside the arrays is an internal
  // invariant failure (unwinds).
  std::span<const DynamicMaskTrieEdge> children(uint32_t node) const;
  std::span<const uint8_t> label(const DynamicMaskTrieEdge& edge) const {
    return std::span<const uint8_t>(edge_bytes).subspan(edge.byte_start, edge.byte_len);
  }

  // Built and finalized from a vocabulary prefix tree; the root's token is
  // node 0's token. Errors (InternalInvariant): the model limits above, and a
  // token id or count that does not fit u32.
  [[nodiscard]] static Result<DynamicMaskTrie> from_vocab_prefix_tree(
      const vocab::VocabPrefixTreeNode& root);
  // Built and finalized from references sorted by (partition key, bytes) with
  // distinct bytes within a partition; one root edge with an empty label per
  // partition run. Unsorted or repeated input is refused with an Error. The
  // road is chosen by ZORVANE_DIRECT_FLAT_MASK_TRIE (read once per process);
  // both give identical arrays.
  [[nodiscard]] static Result<DynamicMaskTrie> from_partitioned_token_refs(
      std::span<const PartitionedTokenRef> refs);
  // The same with the road given: direct work stack, or prefix trees.
  [[nodiscard]] static Result<DynamicMaskTrie> from_partitioned_token_refs_with_road(
      std::span<const PartitionedTokenRef> refs, bool direct);

  // Recomputes every derived table from `nodes`, `edges` and `edge_bytes`.
  // Errors: the model limits with their messages, and any index out of range
  // or node reached twice (arrays assembled from outside).
  [[nodiscard]] Result<void> finalize_subtree_metadata();
};

// The reading of ZORVANE_DIRECT_FLAT_MASK_TRIE: unset is on; set, on exactly
// for "1" or "true" (no trimming, case-sensitive).
bool direct_flat_mask_trie_from(std::optional<std::string_view> value);
bool direct_flat_mask_trie_enabled();

}  // namespace zorvane::runtime
