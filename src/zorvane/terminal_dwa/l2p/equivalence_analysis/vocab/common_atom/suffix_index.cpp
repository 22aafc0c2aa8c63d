// The suffix universe: tokens sorted by their bytes read backwards put every
// group of tokens that end alike next to each other, so one pass numbers each
// distinct suffix once.
#include <algorithm>
#include <numeric>

#include <tbb/parallel_sort.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/common_atom/common_atom.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::equivalence::common_atom {

namespace {

template <class Token>
std::string_view bytes_of(const Token& t) {
  return std::string_view(t);
}

// Backwards byte order, a proper suffix first, ties by position.
template <class Token>
bool backwards_less(std::span<const Token> tokens, uint64_t a, uint64_t b) {
  const std::string_view x = bytes_of(tokens[a]), y = bytes_of(tokens[b]);
  const size_t common = std::min(x.size(), y.size());
  for (size_t i = 1; i <= common; ++i) {
    const auto cx = static_cast<uint8_t>(x[x.size() - i]), cy = static_cast<uint8_t>(y[y.size() - i]);
    if (cx != cy) return cx < cy;
  }
  if (x.size() != y.size()) return x.size() < y.size();
  return a < b;
}

template <class Token>
CommonAtomSuffixUniverse build_universe(std::span<const Token> tokens) {
  CommonAtomSuffixUniverse u;
  const size_t n = tokens.size();
  u.token_slot_starts.resize(n + 1);
  for (size_t i = 0; i < n; ++i) u.token_slot_starts[i + 1] = u.token_slot_starts[i] + bytes_of(tokens[i]).size() + 1;
  u.slot_suffix_ids.assign(u.token_slot_starts[n], 0);
  u.suffix_sources.emplace_back(0, n == 0 ? 0 : bytes_of(tokens[0]).size());
  u.suffix_lengths.push_back(0);

  std::vector<uint64_t> order(n);
  std::iota(order.begin(), order.end(), uint64_t{0});
  auto less = [&](uint64_t a, uint64_t b) { return backwards_less(tokens, a, b); };
  if (n >= 8192) {
    tbb::parallel_sort(order.begin(), order.end(), less);
  } else {
    std::sort(order.begin(), order.end(), less);
  }

  std::vector<uint32_t> prev_path{0}, path;
  std::string_view prev;
  bool first = true;
  for (uint64_t t : order) {
    const std::string_view cur = bytes_of(tokens[t]);
    const size_t len = cur.size();
    size_t c = 0;
    if (!first) {
      const size_t common = std::min(len, prev.size());
      while (c < common && cur[len - 1 - c] == prev[prev.size() - 1 - c]) ++c;
    }
    const uint64_t base = u.token_slot_starts[t];
    u.slot_suffix_ids[base + len] = 0;
    path.assign(1, 0);
    for (size_t j = 1; j <= len; ++j) {
      uint32_t id;
      if (j > c) {
        id = static_cast<uint32_t>(u.suffix_lengths.size());
        u.suffix_sources.emplace_back(t, len - j);
        u.suffix_lengths.push_back(j);
      } else {
        id = prev_path[j];
      }
      path.push_back(id);
      u.slot_suffix_ids[base + len - j] = id;
    }
    std::swap(prev_path, path);
    prev = cur;
    first = false;
  }
  return u;
}

}  // namespace

CommonAtomSuffixUniverse CommonAtomSuffixUniverse::build(std::span<const std::string_view> tokens) {
  return build_universe(tokens);
}

CommonAtomSuffixUniverse CommonAtomSuffixUniverse::build(std::span<const std::string> tokens) {
  return build_universe(tokens);
}

std::vector<std::vector<uint32_t>> suffixes_grouped_by_length(const CommonAtomSuffixUniverse& universe) {
  uint64_t longest = 0;
  for (uint64_t len : universe.suffix_lengths) longest = std::max(longest, len);
  std::vector<std::vector<uint32_t>> out(longest + 1);
  for (size_t id = 0; id < universe.suffix_lengths.size(); ++id) {
    out[universe.suffix_lengths[id]].push_back(static_cast<uint32_t>(id));
  }
  return out;
}

void prepare_vocab_suffix_index(const vocab::Vocab& vocab) {
  if (vocab.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixIndex>()) return;
  auto index = std::make_shared<PreparedCommonAtomSuffixIndex>();
  index->tokens.reserve(vocab.entries().size());
  for (const auto& entry : vocab.entries()) {
    index->tokens.emplace_back(reinterpret_cast<const char*>(entry.bytes.data()), entry.bytes.size());
  }
  index->universe = CommonAtomSuffixUniverse::build(std::span<const std::string>(index->tokens));
  index->suffixes_by_length = suffixes_grouped_by_length(index->universe);
  vocab.vocab_derived_cache_set_internal(std::move(index));
}

void inherit_vocab_suffix_index(const vocab::Vocab& parent, const vocab::Vocab& child,
                                std::vector<uint64_t> token_positions) {
  auto view = std::make_shared<PreparedCommonAtomSuffixView>();
  if (auto index = parent.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixIndex>()) {
    view->index = std::move(index);
  } else if (auto parent_view = parent.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixView>()) {
    // Compose, so that chains of sub-vocabularies point at the root index.
    for (auto& p : token_positions) {
      if (p >= parent_view->token_positions.size()) {
        invariant::fail_internal_invariant("token position outside the parent's suffix view");
      }
      p = parent_view->token_positions[p];
    }
    view->index = parent_view->index;
  } else {
    return;
  }
  token_positions.shrink_to_fit();
  view->token_positions = std::move(token_positions);
  child.vocab_derived_cache_set_internal(std::move(view));
}

}  // namespace zorvane::terminal_dwa::equivalence::common_atom
