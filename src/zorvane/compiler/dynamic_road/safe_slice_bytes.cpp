#include "zorvane/compiler/dynamic_road/safe_slice_bytes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/constraint/json_string_slices.hpp"
#include "zorvane/runtime/dynamic_mask/slice_trie.hpp"
#include "zorvane/terminal_dwa/classify/vocab_partition_dfa.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler {
namespace {

constexpr uint32_t kSafeCacheId = 0;
constexpr uint32_t kWhitespaceCacheId = 3;
constexpr uint32_t kWordCacheId = 64;
constexpr uint16_t kWhiteBit = 0x8000;

// Characters of a safe token (the safe automaton only accepts valid UTF-8).
uint16_t safe_char_count(std::span<const uint8_t> bytes) {
  uint64_t n = 0;
  for (uint8_t b : bytes) n += (b & 0xC0) != 0x80 ? 1 : 0;
  ZORVANE_ASSERT(n <= 0xFFFF, "model token exceeds u16 Unicode-scalar count");
  return static_cast<uint16_t>(n);
}

std::shared_ptr<const runtime::VocabPartitionDfa> compile_word_pattern(uint64_t n) {
  const std::string pattern = fmt::format(" ?[^\\s\"\\\\\\x00-\\x1F\\x7F]{{1,{}}}", n);
  auto dfa = terminal_dwa::VocabPartitionDfa::compile_utf8_regex("dynamic-optional-space-nonspace-safe", pattern);
  ZORVANE_ASSERT(dfa.has_value(), "bounded optional-space nonspace-safe slice regex must compile");
  return std::make_shared<const runtime::VocabPartitionDfa>(*std::move(dfa));
}

struct Keyed {
  uint16_t key;
  uint32_t position;
  std::span<const uint8_t> bytes;
};

std::shared_ptr<const runtime::DynamicMaskTrie> trie_of(const std::vector<Keyed>& list) {
  std::vector<runtime::PartitionedTokenRef> refs;
  refs.reserve(list.size());
  for (const Keyed& k : list) refs.push_back({k.position, k.key, k.bytes});
  auto trie = runtime::DynamicMaskTrie::from_partitioned_token_refs(refs);
  ZORVANE_ASSERT(trie.has_value(), "slice trie build failed: {}", trie ? "" : trie.error().message());
  return std::make_shared<const runtime::DynamicMaskTrie>(*std::move(trie));
}

}  // namespace

uint64_t word_slice_max_chars(uint64_t longest, const std::optional<std::string>& setting) {
  uint64_t n = 16;
  if (setting) {
    if (auto v = util::parse_u64(*setting)) n = *v == 0 ? 16 : *v;
  }
  return std::min(n, longest);
}

lexer::U8Set qlp_safe_slice_token_bytes_for_ordered_vocab(const OrderedVocab& ordered_vocab) {
  const auto safe = runtime::json_safe_string_dfa();
  lexer::U8Set out;
  for (const auto& b : ordered_vocab.token_bytes) {
    if (!safe->matches(b)) continue;
    for (uint8_t x : b) out.insert(x);
  }
  return out;
}

lexer::U8Set qlp_safe_slice_token_bytes_for_artifacts(const OrderedVocabTrieArtifacts& artifacts) {
  return artifacts.qlp_safe_slice_token_bytes->get_or_init(
      [&] { return qlp_safe_slice_token_bytes_for_ordered_vocab(*artifacts.ordered_vocab); });
}

lexer::U8Set qlp_safe_slice_token_bytes_for_vocab(const vocab::Vocab& vocab) {
  return qlp_safe_slice_token_bytes_for_artifacts(get_ordered_vocab_trie_artifacts_for_vocab(vocab).first);
}

uint16_t qlp_master_max_safe_chars_for_artifacts(const OrderedVocabTrieArtifacts& artifacts) {
  return artifacts.qlp_master_max_safe_chars->get_or_init([&] {
    const auto safe = runtime::json_safe_string_dfa();
    uint16_t best = 0;
    for (const auto& b : artifacts.ordered_vocab->token_bytes) {
      if (safe->matches(b)) best = std::max(best, safe_char_count(b));
    }
    return best;
  });
}

void prepare_qlp_slice_leftovers_for_ordered_vocab(const OrderedVocab& ov, const lexer::U8Set& safe_bytes,
                                                   runtime::DynamicMaskVocab& dv) {
  if (dv.qlp_slice_leftovers && !dv.qlp_slice_leftovers->empty()) return;
  const auto safe_dfa = runtime::json_safe_string_dfa();
  const auto ws_dfa = runtime::json_whitespace_dfa();
  uint64_t longest = 0;
  for (const auto& b : ov.token_bytes) longest = std::max<uint64_t>(longest, b.size());
  std::shared_ptr<const runtime::VocabPartitionDfa> word_dfa;
  if (longest != 0 && !util::switches::disable_direct_residual_word_slice()) {
    word_dfa = compile_word_pattern(
        word_slice_max_chars(longest, util::switches::experiment_direct_residual_ascii_word_slice_max_bytes()));
  }
  const size_t w = dv.all_original_token_words ? dv.all_original_token_words->size() : 0;
  std::vector<uint32_t> safe_mask(w, 0), ws_mask(w, 0), word_mask(w, 0);
  lexer::U8Set ws_bytes, word_bytes;
  uint16_t max_chars = 0;
  uint32_t safe_len = 0, ws_len = 0, word_len = 0;
  std::vector<Keyed> by_length, non_word;
  auto set_ids = [&](std::vector<uint32_t>& mask, size_t p) {
    for (uint32_t id : (*ov.original_token_ids)[p]) {
      if (id / 32 < w) mask[id / 32] |= uint32_t{1} << (id % 32);
    }
  };
  for (size_t p = 0; p < ov.token_bytes.size(); ++p) {
    const std::span<const uint8_t> b = ov.token_bytes[p];
    const uint32_t len = static_cast<uint32_t>(std::min<size_t>(b.size(), UINT32_MAX));
    const bool safe = safe_dfa->matches(b);
    const uint16_t c = safe ? safe_char_count(b) : 0;
    // The master key keeps the count in 15 bits (bit 15 marks whitespace): a
    // longer count would read as a whitespace token.
    ZORVANE_ASSERT(c <= 0x7FFF, "model token exceeds u16 Unicode-scalar count");
    const bool white = ws_dfa->matches(b);
    const bool word = word_dfa && word_dfa->matches(b);
    max_chars = std::max(max_chars, c);
    if (safe) safe_len = std::max(safe_len, len);
    if (white) ws_len = std::max(ws_len, len);
    if (word) word_len = std::max(word_len, len);
    // The key keeps the count in 15 bits; bit 15 marks whitespace.
    by_length.push_back({static_cast<uint16_t>(c | (white ? kWhiteBit : 0)), static_cast<uint32_t>(p), b});
    if (white) for (uint8_t x : b) ws_bytes.insert(x);
    if (word) for (uint8_t x : b) word_bytes.insert(x);
    if (!word) non_word.push_back({0, static_cast<uint32_t>(p), b});
    if (safe) set_ids(safe_mask, p);
    if (white) set_ids(ws_mask, p);
    if (word) set_ids(word_mask, p);
  }
  std::ranges::sort(by_length, [](const Keyed& a, const Keyed& b) {
    if (a.bytes.empty() != b.bytes.empty()) return a.bytes.empty();
    if (a.key != b.key) return a.key < b.key;
    if (!std::ranges::equal(a.bytes, b.bytes)) return std::ranges::lexicographical_compare(a.bytes, b.bytes);
    return a.position < b.position;
  });
  std::ranges::sort(non_word, [](const Keyed& a, const Keyed& b) {
    if (!std::ranges::equal(a.bytes, b.bytes)) return std::ranges::lexicographical_compare(a.bytes, b.bytes);
    return a.position < b.position;
  });
  auto length_trie = trie_of(by_length);
  auto empty_trie = trie_of({});

  std::vector<std::vector<uint32_t>> per_count(size_t{max_chars} + 1, std::vector<uint32_t>(w, 0));
  for (const Keyed& k : by_length) {
    const uint16_t n = k.key & 0x7FFF;
    if (n > 0) set_ids(per_count[n], k.position);
  }
  std::vector<std::vector<uint32_t>> admitted;
  admitted.reserve(2 * (size_t{max_chars} + 1));
  std::vector<uint32_t> running(w, 0);
  for (size_t k = 0; k <= max_chars; ++k) {
    if (k > 0) {
      for (size_t i = 0; i < w; ++i) running[i] |= per_count[k][i];
    }
    admitted.push_back(running);
    std::vector<uint32_t> with_ws = running;
    for (size_t i = 0; i < w; ++i) with_ws[i] |= ws_mask[i];
    admitted.push_back(std::move(with_ws));
  }
  dv.set_qlp_master_admitted_words(max_chars, std::move(admitted));

  auto share = [](std::vector<uint32_t> v) { return std::make_shared<const std::vector<uint32_t>>(std::move(v)); };
  std::vector<runtime::SliceLeftoverEntry> records;
  records.push_back({kSafeCacheId, safe_dfa, empty_trie, share(std::move(safe_mask)), safe_bytes, safe_len});
  records.push_back({kWhitespaceCacheId, ws_dfa, empty_trie, share(std::move(ws_mask)), ws_bytes, ws_len});
  records.push_back({runtime::kSliceMasterCacheId, safe_dfa, length_trie, share({}), lexer::U8Set(), 0});
  if (word_dfa) {
    records.push_back({kWordCacheId, word_dfa, trie_of(non_word), share(std::move(word_mask)), word_bytes, word_len});
  }
  auto installed = dv.set_qlp_slice_leftovers(std::move(records));
  ZORVANE_ASSERT(installed.has_value(), "slice leftovers install failed: {}",
                 installed ? "" : installed.error().message());
}

}  // namespace zorvane::compiler
