#include "zorvane/vocab/vocab_prefix_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "zorvane/error/error.hpp"
#include "zorvane/invariant/check.hpp"

namespace zorvane::vocab {

// ---------------------------------------------------------------------------
// TokenIdRangeSet

void TokenIdRangeSet::add(uint64_t id) {
  // Builds add ids in increasing order, so try the end first.
  if (!ranges_.empty()) {
    Range& last = ranges_.back();
    if (id >= last.lo && id <= last.hi) return;
    if (last.hi != UINT64_MAX && id == last.hi + 1) {
      last.hi = id;
      ++count_;
      return;
    }
    if (id > last.hi) {
      ranges_.push_back({id, id});
      ++count_;
      return;
    }
  }
  ranges_.push_back({id, id});
  normalize();
}

void TokenIdRangeSet::unite(const TokenIdRangeSet& other) {
  if (other.ranges_.empty()) return;
  std::vector<Range> merged;
  merged.reserve(ranges_.size() + other.ranges_.size());
  std::merge(ranges_.begin(), ranges_.end(), other.ranges_.begin(), other.ranges_.end(),
             std::back_inserter(merged), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  ranges_ = std::move(merged);
  normalize();
}

TokenIdRangeSet TokenIdRangeSet::from_ranges(std::vector<Range> ranges) {
  TokenIdRangeSet set;
  set.ranges_ = std::move(ranges);
  set.normalize();
  return set;
}

// Expects ranges ordered by `lo`; coalesces overlapping and adjacent ranges
// and recounts.
void TokenIdRangeSet::normalize() {
  if (!std::is_sorted(ranges_.begin(), ranges_.end(),
                      [](const Range& a, const Range& b) { return a.lo < b.lo; })) {
    std::sort(ranges_.begin(), ranges_.end(),
              [](const Range& a, const Range& b) { return a.lo < b.lo; });
  }
  size_t out = 0;
  for (size_t i = 0; i < ranges_.size(); ++i) {
    const Range r = ranges_[i];
    if (out > 0) {
      Range& prev = ranges_[out - 1];
      if (prev.hi == UINT64_MAX || r.lo <= prev.hi + 1) {
        prev.hi = std::max(prev.hi, r.hi);
        continue;
      }
    }
    ranges_[out++] = r;
  }
  ranges_.resize(out);
  count_ = 0;
  for (const Range& r : ranges_) count_ += static_cast<u128>(r.hi - r.lo) + 1;
}

std::vector<uint64_t> TokenIdRangeSet::to_vector() const {
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(count_));
  for_each([&](uint64_t id) { out.push_back(id); });
  return out;
}

// ---------------------------------------------------------------------------
// Children and destruction

VocabPrefixTreeChildIter::VocabPrefixTreeChildIter(const VocabPrefixTreeNode& node)
    : node_(&node), prefix_length_(node.prefix.size()) {}

std::optional<std::pair<std::span<const uint8_t>, const VocabPrefixTreeNode*>>
VocabPrefixTreeChildIter::next() {
  if (position_ >= node_->children.size()) return std::nullopt;
  const VocabPrefixTreeNode& child = node_->children[position_++];
  ZORVANE_ASSERT(child.prefix.size() > prefix_length_,
                 "prefix tree child prefix ({} bytes) is not longer than its parent's ({} bytes)",
                 child.prefix.size(), prefix_length_);
  return std::pair{std::span<const uint8_t>(child.prefix).subspan(prefix_length_), &child};
}

VocabPrefixTreeNode::~VocabPrefixTreeNode() {
  if (children.empty()) return;
  // Take the subtree apart level by level, so that destroying a deep chain
  // never recurses.
  std::vector<VocabPrefixTreeNode> pending = std::move(children);
  children.clear();
  while (!pending.empty()) {
    VocabPrefixTreeNode node = std::move(pending.back());
    pending.pop_back();
    for (VocabPrefixTreeNode& child : node.children) pending.push_back(std::move(child));
    node.children.clear();
  }
}

// ---------------------------------------------------------------------------
// Debug texts

namespace {

// Decodes `bytes` as UTF-8, each invalid or cut-off sequence (its maximal
// valid prefix) becoming one U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  const size_t n = bytes.size();
  auto cont = [&](size_t at, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    return at < n && bytes[at] >= lo && bytes[at] <= hi;
  };
  while (i < n) {
    const uint8_t b = bytes[i];
    size_t width = 0;      // length of the sequence when valid
    size_t valid = 1;      // bytes consumed by a failed sequence
    if (b < 0x80) {
      width = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (cont(i + 1)) width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      const uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;
      const uint8_t hi = b == 0xED ? 0x9F : 0xBF;
      if (cont(i + 1, lo, hi)) {
        valid = 2;
        if (cont(i + 2)) width = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4) {
      const uint8_t lo = b == 0xF0 ? 0x90 : 0x80;
      const uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;
      if (cont(i + 1, lo, hi)) {
        valid = 2;
        if (cont(i + 2)) {
          valid = 3;
          if (cont(i + 3)) width = 4;
        }
      }
    }
    if (width > 0) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), width);
      i += width;
    } else {
      out += kReplacement;
      i += valid;
    }
  }
  return out;
}

std::string decimal(u128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace

std::string prefix_short_form(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  std::string text = utf8_lossy(bytes.first(std::min<size_t>(n, 10)));
  if (n <= 10) return text;
  return fmt::format("{}...({} bytes)", text, n);
}

std::string VocabPrefixTreeNode::debug() const {
  std::string kids;
  auto it = child_iter();
  bool first = true;
  while (auto next = it.next()) {
    if (!first) kids += ", ";
    first = false;
    kids += error::debug_quote(prefix_short_form(next->first));
  }
  const std::string items = decimal(reachable_token_ids.count()) + " items";
  return fmt::format(
      "VocabPrefixTreeNode {{ token_id: {}, has_token: {}, prefix_length: {}, prefix: {}, "
      "reachable_token_ids: {}, children: [{}] }}",
      token_id, has_token, prefix.size(), error::debug_quote(prefix_short_form(prefix)),
      error::debug_quote(items), kids);
}

std::string VocabPrefixTree::debug() const {
  return fmt::format("VocabPrefixTree {{ root: {}, max_token_id: {}, has_empty_string_token: {} }}",
                     root.debug(), max_token_id, has_empty_string_token);
}

// ---------------------------------------------------------------------------
// Build

namespace {

void add_byte(PrefixTreeByteSet& set, uint8_t b) { set[b >> 6] |= uint64_t{1} << (b & 63); }

bool intersects(const PrefixTreeByteSet& a, const PrefixTreeByteSet& b) {
  return (a[0] & b[0]) | (a[1] & b[1]) | (a[2] & b[2]) | (a[3] & b[3]);
}

// A node under construction: its children come from entries [cursor, end),
// all longer than `depth` (the node's prefix length) and sharing its prefix.
struct Frame {
  VocabPrefixTreeNode node;
  size_t cursor;
  size_t end;
  size_t depth;
  std::vector<TokenIdRangeSet::Range> ids;  // own token + children's ranges
};

// The byte at position `d` of entry `i`; a repeated byte string is the only
// way for valid-looking input to reach past an entry's end.
uint8_t byte_at(std::span<const PrefixTreeEntryView> entries, size_t i, size_t d) {
  ZORVANE_ASSERT(entries[i].bytes.size() > d,
                 "prefix tree build: entry {} (id {}) has no byte at position {}; entries must be "
                 "sorted by bytes without repeats",
                 i, entries[i].id, d);
  return entries[i].bytes[d];
}

// Completes a finished node from its collected children and hands it to the
// parent frame.
void attach(Frame& parent, VocabPrefixTreeNode child, std::vector<TokenIdRangeSet::Range> ids) {
  child.reachable_token_ids = TokenIdRangeSet::from_ranges(std::move(ids));
  const size_t from = parent.depth;
  for (size_t p = from; p < child.prefix.size(); ++p) add_byte(parent.node.subtree_bytes, child.prefix[p]);
  for (size_t w = 0; w < 4; ++w) parent.node.subtree_bytes[w] |= child.subtree_bytes[w];
  const auto& ranges = child.reachable_token_ids.ranges();
  parent.ids.insert(parent.ids.end(), ranges.begin(), ranges.end());
  parent.node.children.push_back(std::move(child));
}

// Unsigned lexicographic order, a proper prefix first.
int compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

VocabPrefixTree VocabPrefixTree::build_presorted(std::span<const PrefixTreeEntryView> entries) {
  VocabPrefixTree tree;
  const size_t k = entries.size();
  for (const auto& e : entries) tree.max_token_id = std::max(tree.max_token_id, e.id);
  if (k == 0) return tree;

  std::vector<Frame> stack;
  stack.push_back(Frame{VocabPrefixTreeNode{}, 0, k, 0, {}});
  if (entries[0].bytes.empty()) {
    Frame& root = stack.back();
    root.node.token_id = entries[0].id;
    root.node.has_token = true;
    root.ids.push_back({entries[0].id, entries[0].id});
    root.cursor = 1;
    tree.has_empty_string_token = true;
  }

  while (true) {
    Frame& top = stack.back();
    if (top.cursor == top.end) {
      if (stack.size() == 1) break;
      Frame done = std::move(stack.back());
      stack.pop_back();
      attach(stack.back(), std::move(done.node), std::move(done.ids));
      continue;
    }
    // The group: the run of entries with the same byte at position `depth`.
    const size_t d = top.depth;
    const size_t first = top.cursor;
    const uint8_t b = byte_at(entries, first, d);
    size_t last = first + 1;
    while (last < top.end && byte_at(entries, last, d) == b) ++last;
    top.cursor = last;

    const auto first_bytes = entries[first].bytes;
    size_t len;
    if (last - first == 1) {
      len = first_bytes.size();
    } else {
      // Both share the prefix up to and including position d in sorted input;
      // counting from d + 1 keeps the child longer than its parent (and every
      // access in bounds) even for input that breaks the precondition.
      const auto last_bytes = entries[last - 1].bytes;
      len = d + 1;
      while (len < first_bytes.size() && len < last_bytes.size() &&
             first_bytes[len] == last_bytes[len]) {
        ++len;
      }
    }
    VocabPrefixTreeNode node;
    node.prefix.assign(first_bytes.begin(), first_bytes.begin() + static_cast<ptrdiff_t>(len));
    std::vector<TokenIdRangeSet::Range> ids;
    size_t child_begin = first;
    if (first_bytes.size() == len) {
      node.has_token = true;
      node.token_id = entries[first].id;
      ids.push_back({node.token_id, node.token_id});
      child_begin = first + 1;
    }
    if (child_begin == last) {
      attach(top, std::move(node), std::move(ids));
    } else {
      stack.push_back(Frame{std::move(node), child_begin, last, len, std::move(ids)});
    }
  }

  Frame root = std::move(stack.back());
  tree.root = std::move(root.node);
  tree.root.reachable_token_ids = TokenIdRangeSet::from_ranges(std::move(root.ids));
  return tree;
}

std::vector<PrefixTreeEntry> VocabPrefixTree::sort_and_dedup_tokens(
    std::vector<PrefixTreeEntry> entries) {
  // Order by bytes, then by id, so the survivor of a run of equal strings is
  // always its smallest id, whatever order the caller gave. The sort moves
  // small keys; the first eight bytes, big-endian, settle most comparisons.
  struct Key {
    uint64_t head;
    size_t index;
  };
  std::vector<Key> keys(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& bytes = entries[i].second;
    uint64_t head = 0;
    for (size_t j = 0; j < 8; ++j) head = (head << 8) | (j < bytes.size() ? bytes[j] : 0);
    keys[i] = {head, i};
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    const int c = compare_bytes(entries[a.index].second, entries[b.index].second);
    return c != 0 ? c < 0 : entries[a.index].first < entries[b.index].first;
  });
  std::vector<PrefixTreeEntry> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    PrefixTreeEntry& e = entries[keys[i].index];
    // Equal strings are neighbours; the first of a run (smallest id) stays.
    if (!out.empty() && keys[i].head == keys[i - 1].head &&
        compare_bytes(e.second, out.back().second) == 0) {
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

VocabPrefixTree VocabPrefixTree::build_owned(std::vector<PrefixTreeEntry> entries) {
  const std::vector<PrefixTreeEntry> sorted = sort_and_dedup_tokens(std::move(entries));
  std::vector<PrefixTreeEntryView> views;
  views.reserve(sorted.size());
  for (const PrefixTreeEntry& e : sorted) views.push_back({e.first, e.second});
  return build_presorted(views);
}

// ---------------------------------------------------------------------------
// Query

std::optional<std::vector<uint64_t>> VocabPrefixTree::token_ids_with_proper_prefix_byte(
    const PrefixTreeByteSet& set, uint64_t limit) const {
  if ((set[0] | set[1] | set[2] | set[3]) == 0) return std::vector<uint64_t>{};
  auto in_set = [&](uint8_t b) { return (set[b >> 6] >> (b & 63)) & 1; };

  uint64_t budget = limit;
  uint64_t total = 0;
  std::vector<const VocabPrefixTreeNode*> stack{&root};
  std::vector<std::pair<const VocabPrefixTreeNode*, bool>> chosen;

  while (!stack.empty()) {
    const VocabPrefixTreeNode* node = stack.back();
    stack.pop_back();
    if (budget == 0) return std::nullopt;
    --budget;
    if (!intersects(node->subtree_bytes, set)) continue;
    auto it = node->child_iter();
    while (auto next = it.next()) {
      if (budget == 0) return std::nullopt;
      --budget;
      const auto [edge, child] = *next;
      size_t hit = edge.size();
      for (size_t i = 0; i < edge.size(); ++i) {
        if (in_set(edge[i])) {
          hit = i;
          break;
        }
      }
      if (hit < edge.size()) {
        const size_t remaining = edge.size() - hit;
        const bool drop_own = remaining == 1 && child->has_token;
        const u128 members = child->reachable_token_ids.count();
        if (members > UINT64_MAX) return std::nullopt;
        const uint64_t add = static_cast<uint64_t>(members) - (drop_own ? 1 : 0);
        if (add > budget) return std::nullopt;
        budget -= add;
        total += add;
        if (add != 0) chosen.emplace_back(child, drop_own);
      } else if (intersects(child->subtree_bytes, set)) {
        stack.push_back(child);
      }
    }
  }

  std::vector<uint64_t> out;
  out.reserve(total);
  for (const auto& [child, drop_own] : chosen) {
    child->reachable_token_ids.for_each([&](uint64_t id) {
      if (!(drop_own && id == child->token_id)) out.push_back(id);
    });
  }
  return out;
}

}  // namespace zorvane::vocab
