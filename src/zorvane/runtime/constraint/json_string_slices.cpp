#include "zorvane/runtime/constraint/json_string_slices.hpp"

#include <algorithm>
#include <cstring>

#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/dynamic_mask/slice_trie.hpp"

namespace zorvane::runtime {
namespace {

constexpr uint32_t kSafeCacheId = 0;
constexpr uint32_t kWhitespaceCacheId = 3;
constexpr uint16_t kWhitespaceBit = 0x8000;

// A byte-indexed automaton with `live` states plus a last, dead state that
// every unset transition leads to (rows stay complete, as the type requires).
VocabPartitionDfa byte_dfa(uint32_t live) {
  VocabPartitionDfa d;
  for (uint32_t b = 0; b < 256; ++b) d.byte_to_class[b] = static_cast<uint8_t>(b);
  d.class_count = 256;
  d.transitions.assign(size_t{live + 1} * 256, live);
  d.accepting.assign(live + 1, false);
  d.can_reach_accepting.assign(live + 1, true);
  d.can_reach_accepting[live] = false;
  return d;
}

void set_range(VocabPartitionDfa& d, uint32_t from, uint32_t lo, uint32_t hi, uint32_t to) {
  for (uint32_t b = lo; b <= hi; ++b) d.transitions[size_t{from} * 256 + b] = to;
}

struct Classified {
  uint32_t cls;
  uint16_t key;
  std::span<const uint8_t> bytes;
};

bool classified_less(const Classified& a, const Classified& b) {
  if (a.bytes.empty() != b.bytes.empty()) return a.bytes.empty();
  if (a.key != b.key) return a.key < b.key;
  if (!std::ranges::equal(a.bytes, b.bytes)) {
    return std::ranges::lexicographical_compare(a.bytes, b.bytes);
  }
  return a.cls < b.cls;
}

}  // namespace

std::shared_ptr<const VocabPartitionDfa> json_safe_string_dfa() {
  // 0 start, 1 after a whole scalar (accepting), 2..4 need 1..3 continuation
  // bytes, 5..8 the restricted second bytes after E0, ED, F0 and F4 (no
  // overlong forms, no surrogates, nothing past U+10FFFF).
  static const auto dfa = [] {
    VocabPartitionDfa d = byte_dfa(9);
    for (uint32_t s : {0u, 1u}) {
      set_range(d, s, 0x20, 0x7E, 1);
      set_range(d, s, '"', '"', 9);
      set_range(d, s, '\\', '\\', 9);
      set_range(d, s, 0xC2, 0xDF, 2);
      set_range(d, s, 0xE0, 0xE0, 5);
      set_range(d, s, 0xE1, 0xEC, 3);
      set_range(d, s, 0xED, 0xED, 6);
      set_range(d, s, 0xEE, 0xEF, 3);
      set_range(d, s, 0xF0, 0xF0, 7);
      set_range(d, s, 0xF1, 0xF3, 4);
      set_range(d, s, 0xF4, 0xF4, 8);
    }
    set_range(d, 2, 0x80, 0xBF, 1);
    set_range(d, 3, 0x80, 0xBF, 2);
    set_range(d, 4, 0x80, 0xBF, 3);
    set_range(d, 5, 0xA0, 0xBF, 2);
    set_range(d, 6, 0x80, 0x9F, 2);
    set_range(d, 7, 0x90, 0xBF, 3);
    set_range(d, 8, 0x80, 0x8F, 3);
    d.accepting[1] = true;
    return std::make_shared<const VocabPartitionDfa>(std::move(d));
  }();
  return dfa;
}

std::shared_ptr<const VocabPartitionDfa> json_whitespace_dfa() {
  static const auto dfa = [] {
    VocabPartitionDfa d = byte_dfa(2);
    for (uint32_t s : {0u, 1u}) {
      for (uint8_t b : {0x20, 0x0A, 0x0D, 0x09}) set_range(d, s, b, b, 1);
    }
    d.accepting[1] = true;
    return std::make_shared<const VocabPartitionDfa>(std::move(d));
  }();
  return dfa;
}

Result<void> prepare_qlp_slice_leftovers(const Constraint& constraint, DynamicMaskVocab& vocab) {
  if (vocab.qlp_slice_leftovers && !vocab.qlp_slice_leftovers->empty()) return {};
  const auto safe_dfa = json_safe_string_dfa();
  const auto ws_dfa = json_whitespace_dfa();
  const size_t m = vocab.all_original_token_words ? vocab.all_original_token_words->size() : 0;
  const std::vector<uint32_t> no_u32s;
  const auto& offsets = vocab.canonical_original_token_offsets ? *vocab.canonical_original_token_offsets : no_u32s;
  const auto& originals = vocab.canonical_original_tokens ? *vocab.canonical_original_tokens : no_u32s;
  const size_t classes = offsets.size() < 2 ? 0 : offsets.size() - 1;

  std::vector<uint32_t> safe_words(m, 0), ws_words(m, 0);
  U8Set safe_bytes, ws_bytes;
  uint32_t safe_max = 0, ws_max = 0;
  uint16_t max_chars = 0;
  std::vector<Classified> all;

  // The class's original tokens, checked against the flat list: a broken
  // vocabulary drops the class instead of reading past its arrays.
  auto members = [&](size_t c) -> std::span<const uint32_t> {
    if (offsets[c] > offsets[c + 1] || offsets[c + 1] > originals.size()) return {};
    return std::span<const uint32_t>(originals).subspan(offsets[c], offsets[c + 1] - offsets[c]);
  };
  auto set_bits = [&](std::vector<uint32_t>& words, size_t c) {
    for (uint32_t t : members(c)) {
      if (t / 32 < m) words[t / 32] |= uint32_t{1} << (t % 32);
    }
  };
  auto bytes_of = [&](uint32_t token) -> std::optional<std::span<const uint8_t>> {
    if (constraint.packed_token_bytes) {
      if (auto b = constraint.packed_token_bytes->get(token)) return b;
    }
    if (constraint.token_bytes) return constraint.token_bytes->get(token);
    return std::nullopt;
  };

  for (size_t c = 0; c < classes; ++c) {
    const auto group = members(c);
    if (group.empty()) continue;
    const auto bytes = bytes_of(group[0]);
    if (!bytes) continue;
    const bool safe = safe_dfa->matches(*bytes);
    const bool ws = ws_dfa->matches(*bytes);
    uint32_t scalars = 0;
    if (safe) {
      for (uint8_t b : *bytes) scalars += (b & 0xC0) != 0x80 ? 1 : 0;
      // A refusal, not an abort: the key keeps the count in 15 bits, and
      // an over-long token from a hostile vocabulary must not crash the
      // compile.
      if (scalars > 0x7FFF) {
        return std::unexpected(Error::compilation("model token exceeds u16 Unicode-scalar count"));
      }
    }
    max_chars = std::max<uint16_t>(max_chars, static_cast<uint16_t>(scalars));
    all.push_back({static_cast<uint32_t>(c), static_cast<uint16_t>(scalars | (ws ? kWhitespaceBit : 0)), *bytes});
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes->size(), 0xFFFFFFFFu));
    if (safe) {
      safe_max = std::max(safe_max, n);
      for (uint8_t b : *bytes) safe_bytes.insert(b);
      set_bits(safe_words, c);
    }
    if (ws) {
      ws_max = std::max(ws_max, n);
      for (uint8_t b : *bytes) ws_bytes.insert(b);
      set_bits(ws_words, c);
    }
  }

  std::ranges::sort(all, classified_less);
  std::vector<PartitionedTokenRef> refs;
  refs.reserve(all.size());
  for (const Classified& e : all) refs.push_back({e.cls, e.key, e.bytes});
  auto master = DynamicMaskTrie::from_partitioned_token_refs(refs);
  if (!master) return std::unexpected(master.error());
  auto empty = DynamicMaskTrie::from_partitioned_token_refs({});
  if (!empty) return std::unexpected(empty.error());
  const auto empty_trie = std::make_shared<const DynamicMaskTrie>(*std::move(empty));

  // Entry 2j: every token of 1..j safe characters; 2j + 1 adds whitespace.
  std::vector<std::vector<uint32_t>> by_count(size_t{max_chars} + 1, std::vector<uint32_t>(m, 0));
  for (const Classified& e : all) {
    const uint16_t s = e.key & 0x7FFF;
    if (s >= 1) set_bits(by_count[s], e.cls);
  }
  std::vector<std::vector<uint32_t>> admitted;
  std::vector<uint32_t> acc(m, 0);
  for (size_t j = 0; j <= max_chars; ++j) {
    if (j >= 1) {
      for (size_t w = 0; w < m; ++w) acc[w] |= by_count[j][w];
    }
    admitted.push_back(acc);
    std::vector<uint32_t> with_ws = acc;
    for (size_t w = 0; w < m; ++w) with_ws[w] |= ws_words[w];
    admitted.push_back(std::move(with_ws));
  }

  std::vector<SliceLeftoverEntry> entries;
  entries.push_back({kSafeCacheId, safe_dfa, empty_trie,
                     std::make_shared<const std::vector<uint32_t>>(std::move(safe_words)), safe_bytes, safe_max});
  entries.push_back({kWhitespaceCacheId, ws_dfa, empty_trie,
                     std::make_shared<const std::vector<uint32_t>>(std::move(ws_words)), ws_bytes, ws_max});
  entries.push_back({kSliceMasterCacheId, safe_dfa, std::make_shared<const DynamicMaskTrie>(*std::move(master)),
                     std::make_shared<const std::vector<uint32_t>>(), U8Set(), 0});
  vocab.set_qlp_master_admitted_words(max_chars, std::move(admitted));
  return vocab.set_qlp_slice_leftovers(std::move(entries));
}

}  // namespace zorvane::runtime
