#include "zorvane/runtime/dynamic_mask/dynamic_mask_trie.hpp"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "zorvane/error/catch.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/utf8.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"

namespace zorvane::runtime {
namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr const char* kEdgeTooLong = "dynamic mask trie radix edge exceeds u16 length";
constexpr const char* kTooDeep = "dynamic mask trie depth exceeds u16";
constexpr const char* kTooLongToken = "dynamic mask trie token byte length exceeds u32";

[[noreturn]] void fail(std::string message) {
  invariant::fail_internal_invariant(std::move(message));
}

// Every count stored in a u32 field goes through here, so a vocabulary too
// large for the model is an error rather than a wrapped index.
uint32_t to_u32(uint64_t value, const char* what) {
  if (value > kU32Max) fail(fmt::format("dynamic mask trie {} exceeds u32", what));
  return static_cast<uint32_t>(value);
}

bool pool_is_parallel() { return tbb::this_task_arena::max_concurrency() > 1; }

// ---- Flattening a prefix tree (explicit stack; same order as the recursion:
// node, its zeroed edge block, each child's subtree, then the child's label).

void flatten_into(const vocab::VocabPrefixTreeNode& top, DynamicMaskTrie& trie) {
  struct Frame {
    const vocab::VocabPrefixTreeNode* node;
    uint32_t block;       // first edge of the node's block
    size_t next_child;    // next child to flatten
    uint64_t slot;        // parent's edge slot (kU32Max + 1 for the top node)
    uint32_t index;       // the node's own index
  };
  const uint64_t kNoSlot = kU32Max + 1;
  auto append_node = [&](const vocab::VocabPrefixTreeNode& n) {
    const uint32_t index = to_u32(trie.nodes.size(), "node count");
    DynamicMaskTrieNode node;
    if (n.has_token) node.token_id = to_u32(n.token_id, "token id");
    trie.nodes.push_back(node);
    return index;
  };
  auto open = [&](const vocab::VocabPrefixTreeNode& n, uint64_t slot, std::vector<Frame>& stack) {
    const uint32_t index = append_node(n);
    uint32_t block = 0;
    if (!n.children.empty()) {
      block = to_u32(trie.edges.size(), "edge count");
      to_u32(trie.edges.size() + n.children.size(), "edge count");
      trie.edges.resize(trie.edges.size() + n.children.size());
      trie.nodes[index].first_child = block;
      trie.nodes[index].child_len = static_cast<uint32_t>(n.children.size());
    }
    stack.push_back({&n, block, 0, slot, index});
  };
  auto close = [&](const Frame& frame, const vocab::VocabPrefixTreeNode* parent) {
    if (frame.slot == kNoSlot) return;
    const size_t parent_len = parent->prefix.size();
    if (frame.node->prefix.size() <= parent_len) fail("prefix tree child is not below its parent");
    const uint32_t start = to_u32(trie.edge_bytes.size(), "edge byte count");
    const size_t len = frame.node->prefix.size() - parent_len;
    to_u32(trie.edge_bytes.size() + len, "edge byte count");
    trie.edge_bytes.insert(trie.edge_bytes.end(), frame.node->prefix.begin() + parent_len,
                           frame.node->prefix.end());
    trie.edges[frame.slot] = {start, to_u32(len, "edge label length"), frame.index};
  };
  std::vector<Frame> stack;
  open(top, kNoSlot, stack);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next_child < frame.node->children.size()) {
      const size_t i = frame.next_child++;
      const uint64_t slot = uint64_t{frame.block} + i;
      open(frame.node->children[i], slot, stack);
      continue;
    }
    const Frame done = frame;
    stack.pop_back();
    close(done, stack.empty() ? nullptr : stack.back().node);
  }
}

// Appends `sub` (a trie flattened from one root child) under root edge
// `root_edge` with the given label, shifting its indices.
void join_subtrie(DynamicMaskTrie& trie, DynamicMaskTrie& sub, std::span<const uint8_t> label,
                  size_t root_edge) {
  const uint32_t n = to_u32(trie.nodes.size(), "node count");
  const uint32_t e = to_u32(trie.edges.size(), "edge count");
  const uint32_t b = to_u32(trie.edge_bytes.size(), "edge byte count");
  to_u32(uint64_t{n} + sub.nodes.size(), "node count");
  to_u32(uint64_t{e} + sub.edges.size(), "edge count");
  to_u32(uint64_t{b} + sub.edge_bytes.size() + label.size(), "edge byte count");
  trie.edge_bytes.insert(trie.edge_bytes.end(), sub.edge_bytes.begin(), sub.edge_bytes.end());
  for (DynamicMaskTrieNode& node : sub.nodes) {
    if (node.child_len != 0) node.first_child += e;
  }
  for (DynamicMaskTrieEdge& edge : sub.edges) {
    edge.byte_start += b;
    edge.child += n;
  }
  trie.nodes.insert(trie.nodes.end(), sub.nodes.begin(), sub.nodes.end());
  trie.edges.insert(trie.edges.end(), sub.edges.begin(), sub.edges.end());
  const uint32_t start = to_u32(trie.edge_bytes.size(), "edge byte count");
  trie.edge_bytes.insert(trie.edge_bytes.end(), label.begin(), label.end());
  trie.edges[root_edge] = {start, to_u32(label.size(), "edge label length"), n};
}

// ---- The direct partitioned road: one LIFO work stack, no recursion.

void build_partition_direct(DynamicMaskTrie& trie, std::span<const PartitionedTokenRef> refs,
                            std::span<const std::pair<size_t, size_t>> runs) {
  struct Item {
    bool label;
    size_t lo, hi;     // build: references lo..hi; label: reference lo
    uint32_t depth;    // build: shared depth; label: label end
    uint32_t from;     // label start
    uint32_t slot;     // edge slot
    uint32_t node;     // label: the node
  };
  std::vector<Item> stack;
  stack.reserve(64);
  for (size_t k = runs.size(); k-- > 0;) {
    stack.push_back({false, runs[k].first, runs[k].second, 0, 0, static_cast<uint32_t>(k), 0});
  }
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (item.label) {
      const auto bytes = refs[item.lo].bytes;
      const uint32_t start = to_u32(trie.edge_bytes.size(), "edge byte count");
      to_u32(trie.edge_bytes.size() + (item.depth - item.from), "edge byte count");
      trie.edge_bytes.insert(trie.edge_bytes.end(), bytes.begin() + item.from,
                             bytes.begin() + item.depth);
      trie.edges[item.slot] = {start, item.depth - item.from, item.node};
      continue;
    }
    const uint32_t node = to_u32(trie.nodes.size(), "node count");
    trie.nodes.emplace_back();
    stack.push_back({true, item.lo, item.lo, item.depth, item.from, item.slot, node});
    size_t lo = item.lo;
    const size_t hi = item.hi;
    const uint32_t d = item.depth;
    if (refs[lo].bytes.size() == d) {
      trie.nodes[node].token_id = refs[lo].token_id;
      ++lo;
    }
    if (lo == hi) continue;
    // Every remaining reference is longer than d (sorted, distinct, sharing
    // the first d bytes), so reading position d is in bounds.
    size_t count = 1;
    for (size_t i = lo + 1; i < hi; ++i) {
      if (refs[i].bytes[d] != refs[i - 1].bytes[d]) ++count;
    }
    const uint32_t block = to_u32(trie.edges.size(), "edge count");
    to_u32(trie.edges.size() + count, "edge count");
    trie.edges.resize(trie.edges.size() + count);
    trie.nodes[node].first_child = block;
    trie.nodes[node].child_len = static_cast<uint32_t>(count);
    size_t end = hi;
    size_t slot = count;
    while (end > lo) {
      const uint8_t byte = refs[end - 1].bytes[d];
      size_t begin = end - 1;
      while (begin > lo && refs[begin - 1].bytes[d] == byte) --begin;
      const auto first = refs[begin].bytes;
      const auto last = refs[end - 1].bytes;
      const size_t limit = std::min(first.size(), last.size());
      size_t shared = d + 1;
      while (shared < limit && first[shared] == last[shared]) ++shared;
      --slot;
      stack.push_back({false, begin, end, to_u32(shared, "token byte length"), d,
                       static_cast<uint32_t>(block + slot), 0});
      end = begin;
    }
  }
}

void finalize_or_throw(DynamicMaskTrie& trie);

}  // namespace

bool direct_flat_mask_trie_from(std::optional<std::string_view> value) {
  if (!value) return true;
  return *value == "1" || *value == "true";
}

bool direct_flat_mask_trie_enabled() {
  static const bool enabled = [] {
    const auto value = util::switches::direct_flat_mask_trie();
    return direct_flat_mask_trie_from(value ? std::optional<std::string_view>(*value)
                                            : std::nullopt);
  }();
  return enabled;
}

DynamicMaskTrie DynamicMaskTrie::root_only() {
  DynamicMaskTrie trie;
  trie.nodes.emplace_back();
  return trie;
}

std::span<const DynamicMaskTrieEdge> DynamicMaskTrie::children(uint32_t node) const {
  ZORVANE_ASSERT(node < nodes.size(), "dynamic mask trie node {} out of range", node);
  const DynamicMaskTrieNode& n = nodes[node];
  ZORVANE_ASSERT(uint64_t{n.first_child} + n.child_len <= edges.size(),
                 "dynamic mask trie edge block of node {} out of range", node);
  return std::span<const DynamicMaskTrieEdge>(edges).subspan(n.first_child, n.child_len);
}

Result<DynamicMaskTrie> DynamicMaskTrie::from_vocab_prefix_tree(
    const vocab::VocabPrefixTreeNode& root) {
  return error::catch_internal_invariant([&]() -> DynamicMaskTrie {
    DynamicMaskTrie trie;
    const size_t child_count = root.children.size();
    if (child_count < 8 || !pool_is_parallel()) {
      flatten_into(root, trie);
      finalize_or_throw(trie);
      return trie;
    }
    std::vector<DynamicMaskTrie> subs(child_count);
    tbb::parallel_for(size_t{0}, child_count,
                      [&](size_t i) { flatten_into(root.children[i], subs[i]); });
    size_t nodes = 1, edges = child_count, bytes = 0;
    for (size_t i = 0; i < child_count; ++i) {
      if (root.children[i].prefix.size() <= root.prefix.size()) {
        fail("prefix tree child is not below its parent");
      }
      nodes += subs[i].nodes.size();
      edges += subs[i].edges.size();
      bytes += subs[i].edge_bytes.size() + (root.children[i].prefix.size() - root.prefix.size());
    }
    trie.nodes.reserve(nodes);
    trie.edges.reserve(edges);
    trie.edge_bytes.reserve(bytes);
    DynamicMaskTrieNode top;
    if (root.has_token) top.token_id = to_u32(root.token_id, "token id");
    top.child_len = to_u32(child_count, "edge count");
    trie.nodes.push_back(top);
    trie.edges.resize(child_count);
    for (size_t i = 0; i < child_count; ++i) {
      const auto& child = root.children[i];
      const std::span<const uint8_t> label =
          std::span<const uint8_t>(child.prefix).subspan(root.prefix.size());
      join_subtrie(trie, subs[i], label, i);
      subs[i] = DynamicMaskTrie();
    }
    finalize_or_throw(trie);
    return trie;
  });
}

Result<DynamicMaskTrie> DynamicMaskTrie::from_partitioned_token_refs(
    std::span<const PartitionedTokenRef> refs) {
  return from_partitioned_token_refs_with_road(refs, direct_flat_mask_trie_enabled());
}

Result<DynamicMaskTrie> DynamicMaskTrie::from_partitioned_token_refs_with_road(
    std::span<const PartitionedTokenRef> refs, bool direct) {
  // Both roads rely on the order: check it here instead of reading past a
  // shorter reference or building a tree that breaks its invariants.
  for (size_t i = 1; i < refs.size(); ++i) {
    const auto& a = refs[i - 1];
    const auto& b = refs[i];
    const bool ordered =
        a.partition_key < b.partition_key ||
        (a.partition_key == b.partition_key &&
         std::lexicographical_compare(a.bytes.begin(), a.bytes.end(), b.bytes.begin(),
                                      b.bytes.end()));
    ZORVANE_CHECK(ordered, Error::internal_invariant(fmt::format(
                               "partitioned token references must be sorted by partition key "
                               "and bytes, distinct within a partition (at position {})",
                               i)));
  }
  return error::catch_internal_invariant([&]() -> DynamicMaskTrie {
    DynamicMaskTrie trie = root_only();
    if (refs.empty()) return trie;
    size_t pos = 0;
    if (refs[0].bytes.empty()) {
      trie.nodes[0].token_id = refs[0].token_id;
      pos = 1;
    }
    std::vector<std::pair<size_t, size_t>> runs;
    while (pos < refs.size()) {
      size_t end = pos + 1;
      while (end < refs.size() && refs[end].partition_key == refs[pos].partition_key) ++end;
      runs.emplace_back(pos, end);
      pos = end;
    }
    // The references ahead of the first run are behind `pos` already; empty
    // bytes elsewhere are only possible as the first of a run (sorted input),
    // where they become that partition root's token.
    std::vector<uint16_t> classes;
    std::vector<bool> valid;
    for (const auto& [lo, hi] : runs) {
      classes.push_back(refs[lo].partition_key);
      bool all_valid = true;
      for (size_t i = lo; i < hi && all_valid; ++i) {
        const auto bytes = refs[i].bytes;
        all_valid = util::is_valid_utf8(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      }
      valid.push_back(all_valid);
    }
    trie.nodes[0].child_len = to_u32(runs.size(), "edge count");
    if (direct) {
      size_t total = 0;
      for (const auto& r : refs) total += r.bytes.size();
      trie.nodes.reserve(2 * refs.size() + 1);
      trie.edges.reserve(2 * refs.size() + runs.size());
      trie.edge_bytes.reserve(total);
      trie.edges.resize(runs.size());
      build_partition_direct(trie, refs, runs);
    } else {
      trie.edges.resize(runs.size());
      for (size_t k = 0; k < runs.size(); ++k) {
        std::vector<vocab::PrefixTreeEntryView> entries;
        entries.reserve(runs[k].second - runs[k].first);
        for (size_t i = runs[k].first; i < runs[k].second; ++i) {
          entries.push_back({refs[i].token_id, refs[i].bytes});
        }
        const auto tree = vocab::VocabPrefixTree::build_presorted(entries);
        DynamicMaskTrie sub;
        flatten_into(tree.root, sub);
        join_subtrie(trie, sub, {}, k);
      }
    }
    trie.root_layout_classes = std::move(classes);
    trie.root_layout_all_valid_utf8 = std::move(valid);
    finalize_or_throw(trie);
    return trie;
  });
}

Result<void> DynamicMaskTrie::finalize_subtree_metadata() {
  return error::catch_internal_invariant([&] { finalize_or_throw(*this); });
}

namespace {

// Checks the block of `node` against the arrays; returns it.
std::span<const DynamicMaskTrieEdge> checked_block(const DynamicMaskTrie& trie, uint32_t node) {
  const DynamicMaskTrieNode& n = trie.nodes[node];
  if (uint64_t{n.first_child} + n.child_len > trie.edges.size()) {
    fail(fmt::format("dynamic mask trie edge block of node {} out of range", node));
  }
  auto block = std::span<const DynamicMaskTrieEdge>(trie.edges).subspan(n.first_child, n.child_len);
  for (const auto& edge : block) {
    if (edge.child >= trie.nodes.size()) {
      fail(fmt::format("dynamic mask trie edge child {} out of range", edge.child));
    }
    if (uint64_t{edge.byte_start} + edge.byte_len > trie.edge_bytes.size()) {
      fail("dynamic mask trie edge label out of range");
    }
  }
  return block;
}

void subtree_metadata(DynamicMaskTrie& trie) {
  trie.subtree_tokens.clear();
  if (trie.nodes.empty()) return;
  // A node reached twice (shared child or cycle) would be visited again and
  // again; refuse it.
  std::vector<uint8_t> seen(trie.nodes.size(), 0);
  struct Frame {
    uint32_t node;
    uint32_t next_edge;
    uint32_t start;
    U8Set bytes, first;
    uint64_t max;
  };
  std::vector<Frame> stack;
  auto enter = [&](uint32_t node, uint64_t prefix) {
    if (seen[node]) fail(fmt::format("dynamic mask trie node {} is reached twice", node));
    seen[node] = 1;
    if (prefix > kU32Max) fail(kTooLongToken);
    DynamicMaskTrieNode& n = trie.nodes[node];
    n.prefix_byte_len = static_cast<uint32_t>(prefix);
    const uint32_t start = to_u32(trie.subtree_tokens.size(), "subtree token count");
    if (n.token_id) trie.subtree_tokens.push_back(*n.token_id);
    checked_block(trie, node);
    stack.push_back({node, 0, start, U8Set(), U8Set(), 0});
  };
  enter(0, 0);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const DynamicMaskTrieNode& n = trie.nodes[frame.node];
    if (frame.next_edge < n.child_len) {
      const DynamicMaskTrieEdge edge = trie.edges[n.first_child + frame.next_edge];
      ++frame.next_edge;
      for (uint8_t b : trie.label(edge)) frame.bytes.insert(b);
      enter(edge.child, uint64_t{n.prefix_byte_len} + edge.byte_len);
      continue;
    }
    DynamicMaskTrieNode& done = trie.nodes[frame.node];
    done.subtree_token_start = frame.start;
    done.subtree_token_end = to_u32(trie.subtree_tokens.size(), "subtree token count");
    done.subtree_bytes = frame.bytes;
    done.subtree_first_bytes = frame.first;
    done.subtree_max_byte_len = static_cast<uint32_t>(frame.max);
    const uint32_t child = frame.node;
    stack.pop_back();
    if (stack.empty()) break;
    // Fold the finished child into its parent.
    Frame& parent = stack.back();
    const DynamicMaskTrieNode& p = trie.nodes[parent.node];
    const DynamicMaskTrieEdge& edge = trie.edges[p.first_child + parent.next_edge - 1];
    const DynamicMaskTrieNode& c = trie.nodes[child];
    parent.bytes.union_with(c.subtree_bytes);
    if (edge.byte_len == 0) {
      parent.first.union_with(c.subtree_first_bytes);
    } else {
      parent.first.insert(trie.edge_bytes[edge.byte_start]);
    }
    const uint64_t extent = uint64_t{edge.byte_len} + c.subtree_max_byte_len;
    if (extent > kU32Max) fail(kTooLongToken);
    parent.max = std::max(parent.max, extent);
  }
}

void walk_edges(DynamicMaskTrie& trie) {
  trie.walk_edges.clear();
  if (trie.nodes.empty()) return;
  struct Frame {
    uint32_t node;
    uint32_t next_edge;
    uint32_t depth;
    size_t parent_walk_edge;  // walk edge that led here (unused for the root)
  };
  std::vector<Frame> stack{{0, 0, 0, 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const DynamicMaskTrieNode& n = trie.nodes[frame.node];
    if (frame.next_edge < n.child_len) {
      const DynamicMaskTrieEdge edge = trie.edges[n.first_child + frame.next_edge];
      ++frame.next_edge;
      if (edge.byte_len > 0xFFFF) fail(kEdgeTooLong);
      if (frame.depth + 1 > 0xFFFF) fail(kTooDeep);
      const size_t i = trie.walk_edges.size();
      to_u32(i + 1, "walk edge count");
      trie.walk_edges.push_back({edge.byte_start, edge.child, 0,
                                 static_cast<uint16_t>(edge.byte_len),
                                 static_cast<uint16_t>(frame.depth)});
      stack.push_back({edge.child, 0, frame.depth + 1, i});
      continue;
    }
    const size_t led_by = frame.parent_walk_edge;
    stack.pop_back();
    if (!stack.empty()) {
      trie.walk_edges[led_by].subtree_end = static_cast<uint32_t>(trie.walk_edges.size());
    }
  }
}

void op_stream(DynamicMaskTrie& trie) {
  trie.full_walk_ops.clear();
  trie.full_walk_op_edges.clear();
  trie.full_walk_edge_op_starts.clear();
  trie.full_walk_token_nodes.clear();
  trie.full_walk_root_byte_op_starts.reset();
  uint16_t max_depth = 0;
  for (const auto& w : trie.walk_edges) max_depth = std::max(max_depth, w.parent_depth);
  trie.full_walk_max_parent_depth = max_depth;
  const size_t op_guess = std::max(trie.edge_bytes.size(), trie.walk_edges.size());
  trie.full_walk_ops.reserve(op_guess);
  trie.full_walk_op_edges.reserve(op_guess);
  trie.full_walk_edge_op_starts.reserve(trie.walk_edges.size() + 1);
  trie.full_walk_token_nodes.reserve(trie.walk_edges.size());
  auto push = [&](uint32_t meta, uint32_t k) {
    trie.full_walk_ops.push_back({meta});
    trie.full_walk_op_edges.push_back(k);
  };
  for (size_t k = 0; k < trie.walk_edges.size(); ++k) {
    const DynamicMaskTrieWalkEdge& w = trie.walk_edges[k];
    const uint32_t d = uint32_t{w.parent_depth} << 8;
    const bool token = trie.nodes[w.child].token_id.has_value();
    const uint32_t edge = static_cast<uint32_t>(k);
    trie.full_walk_edge_op_starts.push_back(to_u32(trie.full_walk_ops.size(), "op count"));
    if (w.byte_len == 0) {
      push(d | (token ? 0x0E000000u : 0x06000000u), edge);
    } else if (w.byte_len == 1) {
      push(trie.edge_bytes[w.byte_start] | d | (token ? 0x0F000000u : 0x07000000u), edge);
    } else {
      push(trie.edge_bytes[w.byte_start] | d | 0x03000000u, edge);
      for (uint32_t i = 1; i + 1 < w.byte_len; ++i) {
        push(trie.edge_bytes[w.byte_start + i] | d | 0x01000000u, edge);
      }
      push(trie.edge_bytes[w.byte_start + w.byte_len - 1u] | d |
               (token ? 0x0D000000u : 0x05000000u),
           edge);
    }
    if (token) trie.full_walk_token_nodes.push_back(w.child);
  }
  trie.full_walk_edge_op_starts.push_back(to_u32(trie.full_walk_ops.size(), "op count"));
}

void root_byte_table(DynamicMaskTrie& trie) {
  std::vector<uint32_t> table(256, kNoRootByteOp);
  for (size_t k = 0; k < trie.walk_edges.size(); ++k) {
    const DynamicMaskTrieWalkEdge& w = trie.walk_edges[k];
    if (w.parent_depth != 0) continue;
    if (w.byte_len == 0) return;
    const uint8_t first = trie.edge_bytes[w.byte_start];
    if (table[first] != kNoRootByteOp) return;
    table[first] = trie.full_walk_edge_op_starts[k];
  }
  trie.full_walk_root_byte_op_starts = std::move(table);
}

void finalize_or_throw(DynamicMaskTrie& trie) {
  subtree_metadata(trie);
  walk_edges(trie);
  op_stream(trie);
  root_byte_table(trie);
}

}  // namespace
}  // namespace zorvane::runtime
