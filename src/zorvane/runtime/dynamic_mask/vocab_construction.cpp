// Construction of the dynamic-mask vocabulary's token tables from a trie and
// the groups of original tokens behind its canonical tokens.
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "zorvane/error/catch.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"

namespace zorvane::runtime {
namespace {

using WordMasks = std::vector<std::pair<uint32_t, uint32_t>>;
using SharedWordMasks = Shared<WordMasks>;

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMarkerSpills = 0x8000000000000000ull;
constexpr size_t kParallelOriginals = 4096;

[[noreturn]] void fail(std::string message) {
  invariant::fail_internal_invariant(std::move(message));
}

uint32_t to_u32(uint64_t value, const char* what) {
  if (value > kU32Max) fail(fmt::format("dynamic mask vocabulary {} exceeds u32", what));
  return static_cast<uint32_t>(value);
}

template <class T>
Shared<T> share(T value) {
  return std::make_shared<const T>(std::move(value));
}

// Group c of the flat lists, checked against both lists: a group index or
// offset read from a trie or a saved record never reaches past them.
std::span<const uint32_t> group(const std::vector<uint32_t>& offsets,
                                const std::vector<uint32_t>& originals, uint64_t c) {
  if (c + 1 >= offsets.size()) {
    fail(fmt::format("canonical token {} has no group (offsets hold {} groups)", c,
                     offsets.empty() ? 0 : offsets.size() - 1));
  }
  const uint32_t lo = offsets[c];
  const uint32_t hi = offsets[c + 1];
  if (lo > hi || hi > originals.size()) {
    fail(fmt::format("group {} spans {}..{} outside {} original tokens", c, lo, hi,
                     originals.size()));
  }
  return std::span<const uint32_t>(originals).subspan(lo, hi - lo);
}

size_t group_count(const std::vector<uint32_t>& offsets) {
  return offsets.empty() ? 0 : offsets.size() - 1;
}

size_t words_for(std::span<const uint32_t> ids) {
  if (ids.empty()) return 0;
  return size_t{*std::max_element(ids.begin(), ids.end())} / 32 + 1;
}

std::pair<SharedU32s, SharedU32s> flatten_store(const DynamicMaskAliasStore& store) {
  if (const auto* flat = std::get_if<FlatAliases>(&store)) return {flat->offsets, flat->originals};
  std::vector<uint32_t> offsets{0};
  std::vector<uint32_t> originals;
  auto close_group = [&] { offsets.push_back(to_u32(originals.size(), "original token count")); };
  if (const auto* ordered = std::get_if<OrderedAliases>(&store)) {
    offsets.reserve(ordered->lists->size() + 1);
    for (const auto& list : *ordered->lists) {
      originals.insert(originals.end(), list.begin(), list.end());
      close_group();
    }
  } else {
    const auto& entries = *std::get<PackedAliases>(store).entries;
    offsets.reserve(entries.size() + 1);
    for (const auto& entry : entries) {
      if (entry) {
        if (const auto* single = std::get_if<uint32_t>(&*entry)) {
          originals.push_back(*single);
        } else {
          const auto& many = std::get<std::vector<uint32_t>>(*entry);
          originals.insert(originals.end(), many.begin(), many.end());
        }
      }
      close_group();
    }
  }
  return {share(std::move(offsets)), share(std::move(originals))};
}

// The general builder: per group, the words it touches in first-touch order.
// `each_token(t)` sees every token as it is visited (the master road hooks in
// there).
template <class EachToken>
std::pair<SharedU32s, SharedWordMasks> word_masks_general(const std::vector<uint32_t>& offsets,
                                                          const std::vector<uint32_t>& originals,
                                                          EachToken&& each_token) {
  std::vector<uint32_t> scratch(words_for(originals), 0);
  std::vector<uint32_t> touched;
  std::vector<uint32_t> word_offsets{0};
  WordMasks masks;
  word_offsets.reserve(offsets.size());
  for (size_t c = 0; c < group_count(offsets); ++c) {
    for (uint32_t t : group(offsets, originals, c)) {
      each_token(c, t);
      const uint32_t w = t / 32;
      if (scratch[w] == 0) touched.push_back(w);
      scratch[w] |= uint32_t{1} << (t % 32);
    }
    for (uint32_t w : touched) {
      masks.emplace_back(w, scratch[w]);
      scratch[w] = 0;
    }
    touched.clear();
    word_offsets.push_back(to_u32(masks.size(), "word mask count"));
  }
  return {share(std::move(word_offsets)), share(std::move(masks))};
}

std::pair<SharedU32s, SharedWordMasks> word_masks_sorted(const std::vector<uint32_t>& offsets,
                                                         const std::vector<uint32_t>& originals) {
  std::vector<uint32_t> word_offsets{0};
  WordMasks masks;
  word_offsets.reserve(offsets.size());
  for (size_t c = 0; c < group_count(offsets); ++c) {
    const auto tokens = group(offsets, originals, c);
    if (!tokens.empty()) {
      uint32_t word = tokens[0] / 32;
      uint32_t bits = 0;
      for (uint32_t t : tokens) {
        if (t / 32 != word) {
          masks.emplace_back(word, bits);
          word = t / 32;
          bits = 0;
        }
        bits |= uint32_t{1} << (t % 32);
      }
      masks.emplace_back(word, bits);
    }
    word_offsets.push_back(to_u32(masks.size(), "word mask count"));
  }
  return {share(std::move(word_offsets)), share(std::move(masks))};
}

Shared<std::vector<uint64_t>> node_markers(const DynamicMaskTrie& trie,
                                           const std::vector<uint32_t>& offsets,
                                           const std::vector<uint32_t>& originals) {
  std::vector<uint64_t> markers;
  markers.reserve(trie.nodes.size());
  for (const DynamicMaskTrieNode& node : trie.nodes) {
    if (!node.token_id) {
      markers.push_back(0);
      continue;
    }
    const uint64_t c = *node.token_id;
    const auto tokens = group(offsets, originals, c);
    uint64_t marker = kMarkerSpills | (c + 1);
    if (!tokens.empty()) {
      const uint32_t w = tokens[0] / 32;
      uint32_t bits = 0;
      bool one_word = true;
      for (uint32_t t : tokens) {
        if (t / 32 != w) {
          one_word = false;
          break;
        }
        bits |= uint32_t{1} << (t % 32);
      }
      if (one_word) marker = (uint64_t{w} << 32) | bits;
    }
    markers.push_back(marker);
  }
  return share(std::move(markers));
}

Shared<std::vector<uint64_t>> full_walk_markers(const DynamicMaskTrie& trie,
                                                const std::vector<uint64_t>& markers) {
  std::vector<uint64_t> out;
  out.reserve(trie.full_walk_token_nodes.size());
  for (uint32_t node : trie.full_walk_token_nodes) {
    if (node >= markers.size()) fail(fmt::format("token node {} has no marker", node));
    out.push_back(markers[node]);
  }
  return share(std::move(out));
}

std::pair<SharedU32s, SharedU32s> subtree_originals(const DynamicMaskTrie& trie,
                                                    const std::vector<uint32_t>& offsets,
                                                    const std::vector<uint32_t>& originals) {
  std::vector<uint32_t> sub_offsets{0};
  std::vector<uint32_t> sub_tokens;
  sub_offsets.reserve(trie.subtree_tokens.size() + 1);
  for (uint32_t c : trie.subtree_tokens) {
    const auto tokens = group(offsets, originals, c);
    sub_tokens.insert(sub_tokens.end(), tokens.begin(), tokens.end());
    sub_offsets.push_back(to_u32(sub_tokens.size(), "subtree original token count"));
  }
  return {share(std::move(sub_offsets)), share(std::move(sub_tokens))};
}

SharedU32s all_words(std::span<const uint32_t> ids) {
  std::vector<uint32_t> words(words_for(ids), 0);
  for (uint32_t t : ids) words[t / 32] |= uint32_t{1} << (t % 32);
  return share(std::move(words));
}

bool subtree_tokens_are_identity(const DynamicMaskTrie& trie) {
  for (size_t i = 0; i < trie.subtree_tokens.size(); ++i) {
    if (trie.subtree_tokens[i] != i) return false;
  }
  return true;
}

// The master slice's classes per canonical token, or absent when the master
// does not cover the vocabulary exactly (the road without a master is taken).
std::optional<std::vector<uint16_t>> master_classes(const DynamicMaskTrie& master,
                                                    size_t canonical_count) {
  std::vector<uint16_t> classes(canonical_count, 0);
  std::vector<uint8_t> seen(canonical_count, 0);
  if (master.nodes.empty()) return std::nullopt;
  const DynamicMaskTrieNode& root = master.nodes[0];
  if (root.token_id) {
    if (*root.token_id >= canonical_count) return std::nullopt;
    seen[*root.token_id] = 1;
  }
  if (root.child_len > master.root_layout_classes.size()) return std::nullopt;
  if (uint64_t{root.first_child} + root.child_len > master.edges.size()) return std::nullopt;
  for (uint32_t i = 0; i < root.child_len; ++i) {
    const uint32_t child = master.edges[root.first_child + i].child;
    if (child >= master.nodes.size()) return std::nullopt;
    const DynamicMaskTrieNode& n = master.nodes[child];
    if (n.subtree_token_start > n.subtree_token_end ||
        n.subtree_token_end > master.subtree_tokens.size()) {
      return std::nullopt;
    }
    const uint16_t k = master.root_layout_classes[i];
    for (uint32_t pos = n.subtree_token_start; pos < n.subtree_token_end; ++pos) {
      const uint32_t t = master.subtree_tokens[pos];
      if (t >= canonical_count) return std::nullopt;
      if (seen[t] && classes[t] != k) return std::nullopt;
      classes[t] = k;
      seen[t] = 1;
    }
  }
  if (std::find(seen.begin(), seen.end(), 0) != seen.end()) return std::nullopt;
  return classes;
}

// The walk operations left when a master of radius r (whitespace flag w)
// covers the master slice trie's root partitions, at index 2r + w for r up to
// the largest partition level: a covered partition costs its one entry op,
// any other its whole subtree. Inconsistent tables count the whole walk, so a
// master never looks cheaper than it is.
uint32_t saturate_u32(uint64_t n) { return n >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

std::vector<uint32_t> master_residual_ops(const DynamicMaskVocab& v) {
  if (v.grammar_quotiented || !v.qlp_slice_leftovers) return {};
  const DynamicMaskTrie* master = nullptr;
  for (const auto& s : *v.qlp_slice_leftovers) {
    if (s && s->cache_id == kSliceMasterCacheId && s->trie) {
      master = s->trie.get();
      break;
    }
  }
  if (!master) return {};
  const auto& classes = master->root_layout_classes;
  const size_t root_children = master->nodes.empty() ? 0 : master->nodes[0].child_len;
  uint32_t top = 0;
  for (size_t k = 0; k < root_children && k < classes.size(); ++k) top = std::max<uint32_t>(top, classes[k] & 0x7FFFu);
  const auto& starts = master->full_walk_edge_op_starts;
  const uint64_t total = master->full_walk_ops.size();
  auto count = [&](uint32_t r, bool with_ws) -> uint32_t {
    uint64_t sum = 0;
    size_t k = 0;
    for (size_t i = 0; i < master->walk_edges.size(); ++i) {
      const DynamicMaskTrieWalkEdge& e = master->walk_edges[i];
      if (e.parent_depth != 0) continue;
      if (k >= classes.size() || i >= starts.size() || e.subtree_end >= starts.size()) return saturate_u32(total);
      const uint32_t level = classes[k] & 0x7FFFu;
      const bool white = (classes[k] & 0x8000u) != 0;
      ++k;
      if ((level >= 1 && level <= r) || (with_ws && white)) {
        sum += 1;
      } else {
        sum += starts[e.subtree_end] >= starts[i] ? starts[e.subtree_end] - starts[i] : 0;
      }
      if (sum >= UINT32_MAX) return UINT32_MAX;
    }
    if (k != classes.size()) return saturate_u32(total);
    return saturate_u32(sum);
  };
  std::vector<uint32_t> out;
  out.reserve(2 * (size_t{top} + 1));
  for (uint32_t r = 0; r <= top; ++r) {
    out.push_back(count(r, false));
    out.push_back(count(r, true));
  }
  return out;
}

// The fields every constructor but the transfer one sets besides the tables.
DynamicMaskVocab assemble(Shared<DynamicMaskTrie> trie, DynamicMaskAliasStore store) {
  DynamicMaskVocab v;
  v.trie = std::move(trie);
  v.token_aliases = std::move(store);
  v.initialized = true;
  return v;
}

}  // namespace

// ---- Table builders

Result<std::pair<SharedU32s, SharedU32s>> DynamicMaskVocab::flatten_canonical_original_tokens(
    const DynamicMaskAliasStore& store) {
  return error::catch_internal_invariant([&] { return flatten_store(store); });
}

Result<std::pair<SharedU32s, SharedWordMasks>> DynamicMaskVocab::build_canonical_original_word_masks(
    const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& originals) {
  return error::catch_internal_invariant(
      [&] { return word_masks_general(offsets, originals, [](size_t, uint32_t) {}); });
}

Result<std::pair<SharedU32s, SharedWordMasks>>
DynamicMaskVocab::build_canonical_original_word_masks_sorted(
    const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& originals) {
  return error::catch_internal_invariant([&] { return word_masks_sorted(offsets, originals); });
}

Result<Shared<std::vector<uint64_t>>> DynamicMaskVocab::build_node_token_markers(
    const DynamicMaskTrie& trie, const std::vector<uint32_t>& offsets,
    const std::vector<uint32_t>& originals) {
  return error::catch_internal_invariant([&] { return node_markers(trie, offsets, originals); });
}

Result<Shared<std::vector<uint64_t>>> DynamicMaskVocab::build_full_walk_token_markers(
    const DynamicMaskTrie& trie, const std::vector<uint64_t>& markers) {
  return error::catch_internal_invariant([&] { return full_walk_markers(trie, markers); });
}

Result<std::pair<SharedU32s, SharedU32s>> DynamicMaskVocab::flatten_subtree_original_tokens(
    const DynamicMaskTrie& trie, const std::vector<uint32_t>& offsets,
    const std::vector<uint32_t>& originals) {
  return error::catch_internal_invariant(
      [&] { return subtree_originals(trie, offsets, originals); });
}

SharedU32s DynamicMaskVocab::build_all_original_token_words(const std::vector<uint32_t>& ids) {
  return all_words(ids);
}

// ---- Constructors

Result<DynamicMaskVocab> DynamicMaskVocab::from_alias_store_with_slices(
    Shared<DynamicMaskTrie> trie, DynamicMaskAliasStore token_aliases,
    std::optional<std::vector<Shared<DynamicMaskSliceTrie>>> slices) {
  return error::catch_internal_invariant([&]() -> DynamicMaskVocab {
    auto [offsets, originals] = flatten_store(token_aliases);
    const size_t canonical_count = group_count(*offsets);
    std::optional<std::vector<uint16_t>> classes;
    if (slices) {
      for (const auto& slice : *slices) {
        if (slice && slice->cache_id == kSliceMasterCacheId && slice->trie) {
          classes = master_classes(*slice->trie, canonical_count);
          break;
        }
      }
    }
    DynamicMaskVocab v = assemble(trie, std::move(token_aliases));
    if (classes) {
      const size_t word_count = words_for(*originals);
      uint16_t max_level = 0;
      for (uint16_t k : *classes) max_level = std::max<uint16_t>(max_level, k & 0x7FFF);
      std::vector<std::vector<uint32_t>> level_words(max_level + size_t{1});
      std::vector<uint32_t> flagged(word_count, 0);
      auto set_bit = [&](std::vector<uint32_t>& words, uint32_t t) {
        if (words.empty()) words.assign(word_count, 0);
        words[t / 32] |= uint32_t{1} << (t % 32);
      };
      auto masks = word_masks_general(*offsets, *originals, [&](size_t c, uint32_t t) {
        const uint16_t k = (*classes)[c];
        if ((k & 0x7FFF) != 0) set_bit(level_words[k & 0x7FFF], t);
        if (k & 0x8000) set_bit(flagged, t);
      });
      v.canonical_original_word_offsets = std::move(masks.first);
      v.canonical_original_word_masks = std::move(masks.second);
      std::vector<std::vector<uint32_t>> admitted;
      std::vector<uint32_t> running(word_count, 0);
      for (size_t l = 0; l <= max_level; ++l) {
        if (l > 0 && !level_words[l].empty()) {
          for (size_t w = 0; w < word_count; ++w) running[w] |= level_words[l][w];
        }
        admitted.push_back(running);
        std::vector<uint32_t> with_flagged = running;
        for (size_t w = 0; w < word_count; ++w) with_flagged[w] |= flagged[w];
        admitted.push_back(std::move(with_flagged));
      }
      v.qlp_master_admitted_words = share(std::move(admitted));
      v.qlp_master_max_safe_chars = max_level;
    } else {
      auto masks = word_masks_general(*offsets, *originals, [](size_t, uint32_t) {});
      v.canonical_original_word_offsets = std::move(masks.first);
      v.canonical_original_word_masks = std::move(masks.second);
    }
    v.node_token_markers = node_markers(*trie, *offsets, *originals);
    v.full_walk_token_markers = full_walk_markers(*trie, *v.node_token_markers);
    auto [sub_offsets, sub_tokens] = subtree_originals(*trie, *offsets, *originals);
    v.all_original_token_words = all_words(*sub_tokens);
    v.subtree_original_token_offsets = std::move(sub_offsets);
    v.subtree_original_tokens = std::move(sub_tokens);
    v.canonical_original_token_offsets = std::move(offsets);
    v.canonical_original_tokens = std::move(originals);
    return v;
  });
}

Result<DynamicMaskVocab> DynamicMaskVocab::from_ordered_alias_parts(
    Shared<DynamicMaskTrie> trie, DynamicMaskAliasStore token_aliases, SharedU32s offsets,
    SharedU32s originals, SharedU32s all_original_token_words) {
  return error::catch_internal_invariant([&]() -> DynamicMaskVocab {
    DynamicMaskVocab v = assemble(trie, std::move(token_aliases));
    std::pair<SharedU32s, SharedWordMasks> masks;
    Shared<std::vector<uint64_t>> markers, walk_markers;
    std::pair<SharedU32s, SharedU32s> subtree;
    SharedU32s words;
    auto masks_job = [&] { masks = word_masks_sorted(*offsets, *originals); };
    auto markers_job = [&] {
      markers = node_markers(*trie, *offsets, *originals);
      walk_markers = full_walk_markers(*trie, *markers);
    };
    auto subtree_job = [&] {
      if (subtree_tokens_are_identity(*trie)) {
        // Every trie token is its own position: the groups are the subtree
        // tables, shared as they are (after the same checks).
        if (trie->subtree_tokens.size() > group_count(*offsets)) {
          fail("trie tokens outnumber the canonical groups");
        }
        if (!trie->subtree_tokens.empty()) group(*offsets, *originals, trie->subtree_tokens.size() - 1);
        subtree = {offsets, originals};
      } else {
        subtree = subtree_originals(*trie, *offsets, *originals);
      }
    };
    auto words_job = [&] { words = all_original_token_words ? all_original_token_words : all_words(*originals); };
    if (originals->size() >= kParallelOriginals && tbb::this_task_arena::max_concurrency() > 1) {
      tbb::parallel_invoke([&] { tbb::parallel_invoke(masks_job, markers_job); },
                           [&] { tbb::parallel_invoke(subtree_job, words_job); });
    } else {
      masks_job();
      markers_job();
      subtree_job();
      words_job();
    }
    v.canonical_original_token_offsets = std::move(offsets);
    v.canonical_original_tokens = std::move(originals);
    v.canonical_original_word_offsets = std::move(masks.first);
    v.canonical_original_word_masks = std::move(masks.second);
    v.node_token_markers = std::move(markers);
    v.full_walk_token_markers = std::move(walk_markers);
    v.subtree_original_token_offsets = std::move(subtree.first);
    v.subtree_original_tokens = std::move(subtree.second);
    v.all_original_token_words = std::move(words);
    return v;
  });
}

Result<DynamicMaskVocab> DynamicMaskVocab::from_materialized_flat_ordered(Shared<DynamicMaskTrie> trie,
                                                                          SharedU32s offsets,
                                                                          SharedU32s originals) {
  const auto& o = *offsets;
  ZORVANE_CHECK(!o.empty() && o.front() == 0,
                Error::internal_invariant("flat canonical offsets must start with 0"));
  ZORVANE_CHECK(o.back() == originals->size(),
                Error::internal_invariant(fmt::format(
                    "flat canonical offsets end at {} but {} original tokens were given", o.back(),
                    originals->size())));
  ZORVANE_CHECK(std::is_sorted(o.begin(), o.end()),
                Error::internal_invariant("flat canonical offsets must not decrease"));
  DynamicMaskAliasStore store = FlatAliases{offsets, originals};
  return from_ordered_alias_parts(std::move(trie), std::move(store), offsets, originals, nullptr);
}

Result<DynamicMaskVocab> DynamicMaskVocab::from_materialized_ordered_with_all_original_token_words(
    Shared<DynamicMaskTrie> trie, std::shared_ptr<std::vector<std::vector<uint32_t>>> aliases,
    SharedU32s all_original_token_words) {
  size_t total = 0;
  for (const auto& list : *aliases) total += list.size();
  const bool in_place = aliases.use_count() == 1 && !aliases->empty() &&
                        (*aliases)[0].size() >= kParallelOriginals &&
                        (*aliases)[0].capacity() >= total;
  if (in_place) {
    ZORVANE_CHECK(total <= kU32Max && aliases->size() < kU32Max,
                  Error::internal_invariant("dynamic mask vocabulary original token count exceeds u32"));
    std::vector<uint32_t> originals = std::move((*aliases)[0]);
    std::vector<uint32_t> offsets{0, static_cast<uint32_t>(originals.size())};
    offsets.reserve(aliases->size() + 1);
    for (size_t c = 1; c < aliases->size(); ++c) {
      originals.insert(originals.end(), (*aliases)[c].begin(), (*aliases)[c].end());
      offsets.push_back(static_cast<uint32_t>(originals.size()));
    }
    aliases.reset();
    SharedU32s shared_offsets = share(std::move(offsets));
    SharedU32s shared_originals = share(std::move(originals));
    return from_ordered_alias_parts(std::move(trie), FlatAliases{shared_offsets, shared_originals},
                                    shared_offsets, shared_originals,
                                    std::move(all_original_token_words));
  }
  DynamicMaskAliasStore store = OrderedAliases{std::move(aliases)};
  auto flat = flatten_canonical_original_tokens(store);
  if (!flat) return std::unexpected(flat.error());
  return from_ordered_alias_parts(std::move(trie), std::move(store), flat->first, flat->second,
                                  std::move(all_original_token_words));
}

DynamicMaskVocab DynamicMaskVocab::from_materialized_ordered_for_transfer(
    Shared<DynamicMaskTrie> trie, Shared<std::vector<std::vector<uint32_t>>> aliases) {
  DynamicMaskVocab v;
  v.trie = std::move(trie);
  v.token_aliases = OrderedAliases{std::move(aliases)};
  v.initialized = true;
  return v;
}

DynamicMaskVocab DynamicMaskVocab::from_pending_source(DynamicMaskVocabSource source) {
  DynamicMaskVocab v;
  v.pending_source = std::move(source);
  return v;
}

Result<bool> DynamicMaskVocab::materialize_pending_source() {
  if (!pending_source) return false;
  DynamicMaskVocabSource source = std::move(*pending_source);
  pending_source.reset();
  auto built = DynamicMaskTrie::from_vocab_prefix_tree(source.trie->root);
  if (!built) return std::unexpected(built.error());
  return error::catch_internal_invariant([&]() -> bool {
    Shared<DynamicMaskTrie> new_trie = share(std::move(*built));
    DynamicMaskAliasStore store = OrderedAliases{source.token_aliases};
    auto [offsets, originals] = flatten_store(store);
    auto masks = word_masks_general(*offsets, *originals, [](size_t, uint32_t) {});
    auto markers = node_markers(*new_trie, *offsets, *originals);
    auto walk_markers = full_walk_markers(*new_trie, *markers);
    auto [sub_offsets, sub_tokens] = subtree_originals(*new_trie, *offsets, *originals);
    // Nothing is replaced until every table is built.
    trie = std::move(new_trie);
    token_aliases = std::move(store);
    canonical_original_token_offsets = std::move(offsets);
    canonical_original_tokens = std::move(originals);
    canonical_original_word_offsets = std::move(masks.first);
    canonical_original_word_masks = std::move(masks.second);
    node_token_markers = std::move(markers);
    full_walk_token_markers = std::move(walk_markers);
    all_original_token_words = all_words(*sub_tokens);
    subtree_original_token_offsets = std::move(sub_offsets);
    subtree_original_tokens = std::move(sub_tokens);
    initialized = true;
    return true;
  });
}

// ---- Setters

Result<void> DynamicMaskVocab::set_qlp_slice_leftovers(std::vector<SliceLeftoverEntry> entries) {
  auto built = error::catch_internal_invariant([&] {
    std::vector<Shared<DynamicMaskSliceTrie>> slices;
    slices.reserve(entries.size());
    for (auto& entry : entries) {
      if (!entry.trie) fail("slice entry without a trie");
      auto slice = std::make_shared<DynamicMaskSliceTrie>();
      slice->cache_id = entry.cache_id;
      slice->dfa = std::move(entry.dfa);
      slice->trie = entry.trie;
      // Slice tries carry canonical ids: their markers use this vocabulary's
      // own groups.
      auto markers = node_markers(*entry.trie, *canonical_original_token_offsets,
                                  *canonical_original_tokens);
      slice->full_walk_token_markers = full_walk_markers(*entry.trie, *markers);
      auto [sub_offsets, sub_tokens] = subtree_originals(
          *entry.trie, *canonical_original_token_offsets, *canonical_original_tokens);
      slice->subtree_original_token_offsets = std::move(sub_offsets);
      slice->subtree_original_tokens = std::move(sub_tokens);
      slice->slice_original_token_words = std::move(entry.slice_original_token_words);
      slice->slice_token_bytes = entry.token_bytes;
      slice->slice_max_token_byte_len = entry.max_token_byte_len;
      slices.push_back(std::move(slice));
    }
    return slices;
  });
  if (!built) return std::unexpected(built.error());
  qlp_slice_leftovers = share(std::move(*built));
  rebuild_qlp_master_residual_ops_from_master_trie();
  return {};
}

void DynamicMaskVocab::rebuild_qlp_master_residual_ops_from_master_trie() {
  qlp_master_residual_ops = std::make_shared<const std::vector<uint32_t>>(master_residual_ops(*this));
}

void DynamicMaskVocab::set_qlp_master_admitted_words(uint16_t max_safe_chars,
                                                     std::vector<std::vector<uint32_t>> words) {
  qlp_master_max_safe_chars = max_safe_chars;
  qlp_master_admitted_words = share(std::move(words));
}

void DynamicMaskVocab::inherit_dynamic_lexer_metadata_from(const DynamicMaskVocab& other) {
  mask_tokenizer = other.mask_tokenizer;
  mask_determinized_tokenizer = other.mask_determinized_tokenizer;
  mask_projection_to_determinized = other.mask_projection_to_determinized;
  mask_tokenizer_fast_transitions = other.mask_tokenizer_fast_transitions;
  full_to_mask_state = other.full_to_mask_state;
  mask_state_source_subsets = other.mask_state_source_subsets;
  mask_source_subset_to_state = other.mask_source_subset_to_state;
  terminal_observation_classes = other.terminal_observation_classes;
  projected_terminal_quotients = other.projected_terminal_quotients;
  runtime_projected_terminal_quotients = other.runtime_projected_terminal_quotients;
  runtime_projected_terminal_quotient_cache = other.runtime_projected_terminal_quotient_cache;
  projected_terminal_quotients_prepared = other.projected_terminal_quotients_prepared;
  prepared_master_prover_row_ids = other.prepared_master_prover_row_ids;
  prepared_master_prover_offsets = other.prepared_master_prover_offsets;
  prepared_master_prover_terminals = other.prepared_master_prover_terminals;
  prepared_master_coverage_row_ids = other.prepared_master_coverage_row_ids;
  prepared_master_coverage_offsets = other.prepared_master_coverage_offsets;
  prepared_master_coverage_terminals = other.prepared_master_coverage_terminals;
  prepared_safe_plus_complete_terminals = other.prepared_safe_plus_complete_terminals;
  prepared_safe_radius_row_ids = other.prepared_safe_radius_row_ids;
  prepared_safe_radius_offsets = other.prepared_safe_radius_offsets;
  prepared_safe_radius_entries = other.prepared_safe_radius_entries;
  virtual_unit_repeat_projection = other.virtual_unit_repeat_projection;
  virtual_repeat_intersection_projections = other.virtual_repeat_intersection_projections;
  virtual_residual_projections = other.virtual_residual_projections;
}

void DynamicMaskVocab::inherit_qlp_vocab_acceleration_without_master_from(
    const DynamicMaskVocab& other) {
  qlp_slice_leftovers = share(*other.qlp_slice_leftovers);
  qlp_master_admitted_words = other.qlp_master_admitted_words;
  qlp_master_residual_ops = std::make_shared<const std::vector<uint32_t>>();
  qlp_master_max_safe_chars = other.qlp_master_max_safe_chars;
}

}  // namespace zorvane::runtime
