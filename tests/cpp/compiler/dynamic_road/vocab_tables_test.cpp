// Per-vocabulary tables: content digest goldens and transcript, empty-byte
// ids, ordered vocabulary and its caches, safe-slice data and the runtime
// dynamic-mask vocabulary slots.
#include <blake3.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "test_support/bytes.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/compiler/dynamic_road/ordered_vocab.hpp"
#include "zorvane/compiler/dynamic_road/runtime_dynamic_vocab.hpp"
#include "zorvane/compiler/dynamic_road/safe_slice_bytes.hpp"
#include "zorvane/compiler/dynamic_road/vocab_digest.hpp"
#include "zorvane/terminal_dwa/classify/vocab_partition_set.hpp"

namespace zorvane::compiler {
namespace {

using test_support::Bytes;
using test_support::ScopedEnv;

vocab::Vocab make_vocab(std::vector<std::pair<uint32_t, std::string>> tokens) {
  std::vector<vocab::TokenBytes> pairs;
  for (auto& [id, s] : tokens) pairs.emplace_back(id, std::vector<uint8_t>(s.begin(), s.end()));
  return vocab::Vocab::new_(std::move(pairs));
}

std::string hex(const VocabDigest& d) {
  std::string out;
  for (uint8_t b : d) out += fmt::format("{:02x}", b);
  return out;
}

VocabDigest blake3_of(const Bytes& bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  VocabDigest out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes domain() {
  Bytes b(kVocabDigestDomain.begin(), kVocabDigestDomain.end());
  b.push_back(0);
  return b;
}

TEST(VocabDigest, EmptyVocabularyHashesThirtyThreeBytes) {
  const vocab::Vocab v = make_vocab({});
  const Bytes stream = test_support::cat({domain(), test_support::le64(0)});
  ASSERT_EQ(stream.size(), 33u);
  EXPECT_EQ(compute_vocab_content_digest(v, true), blake3_of(stream));
  EXPECT_EQ(compute_vocab_content_digest(v, false), blake3_of(stream));
  EXPECT_EQ(hex(vocab_content_digest(v)), "e172262aae263a8c8ada3e4bde44a0196f3d0c56d89c88f143e4b007dba69e02");
}

TEST(VocabDigest, SmallVocabularyTranscriptAndGolden) {
  // Ids with a gap and an empty token: only present ids enter, in order.
  const vocab::Vocab v = make_vocab({{0, "a"}, {3, ""}, {7, "bc"}});
  const Bytes stream = test_support::cat({domain(), test_support::le64(3), le32(0), test_support::le64(1), {'a'},
                                          le32(3), test_support::le64(0), le32(7), test_support::le64(2), {'b', 'c'}});
  EXPECT_EQ(compute_vocab_content_digest(v, false), blake3_of(stream));
  EXPECT_EQ(compute_vocab_content_digest(v, true), blake3_of(stream));
  EXPECT_EQ(hex(vocab_content_digest(v)), "567eb80ea964ee0beeb21f6631a3dbd1719cd3a065abb97459f31b893da76cf2");
  EXPECT_EQ(*vocab_empty_byte_token_ids(v), (std::vector<uint32_t>{3}));
  // Exact-only ids do not enter the digest.
  std::vector<vocab::TokenBytes> pairs{{0, {'a'}}, {3, {}}, {7, {'b', 'c'}}};
  const std::vector<uint32_t> exact{9};
  EXPECT_EQ(compute_vocab_content_digest(vocab::Vocab::new_with_exact_token_ids(pairs, exact), true),
            vocab_content_digest(v));
}

TEST(VocabDigest, BufferedAndDirectAgreeAcrossBlockBoundaries) {
  // Tokens of 4096+ bytes and a token straddling the 4096-byte staging block.
  const vocab::Vocab v = make_vocab(
      {{0, std::string(4000, 'x')}, {1, std::string(300, 'y')}, {2, std::string(9000, 'z')}, {5, "q"}});
  EXPECT_EQ(compute_vocab_content_digest(v, true), compute_vocab_content_digest(v, false));
}

TEST(VocabDigest, ValidationLinePrintedOnceAndSwitchReaders) {
  const vocab::Vocab v = make_vocab({{0, "a"}, {1, "b"}});
  ScopedEnv validate("ZORVANE_VALIDATE_BUFFERED_VOCAB_DIGEST", "");
  testing::internal::CaptureStderr();
  const VocabDigest first = vocab_content_digest(v);
  const VocabDigest second = vocab_content_digest(v);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, second);
  EXPECT_EQ(err, "[zorvane/validate][buffered_vocab_digest] exact=true tokens=2\n");
  // Buffered off: computed once, nothing printed.
  ScopedEnv off("ZORVANE_BUFFERED_VOCAB_DIGEST", " OFF ");
  const vocab::Vocab w = make_vocab({{0, "a"}, {1, "b"}});
  testing::internal::CaptureStderr();
  EXPECT_EQ(vocab_content_digest(w), first);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(VocabTables, PackedTableAndEmptyIdsAreShared) {
  const vocab::Vocab v = make_vocab({{0, ""}, {1, "a"}, {2, ""}});
  EXPECT_EQ(vocab_empty_byte_token_ids(v), vocab_empty_byte_token_ids(v.clone()));
  EXPECT_EQ(*vocab_empty_byte_token_ids(v), (std::vector<uint32_t>{0, 2}));
  auto packed = prepare_vocab_packed_token_bytes(v);
  EXPECT_EQ(packed, prepare_vocab_packed_token_bytes(v));
  EXPECT_EQ(packed->count(), 3u);
}

TEST(OrderedVocab, OrderMergesAndBound) {
  const vocab::Vocab v = make_vocab({{5, "a"}, {2, "a"}, {3, "ab"}, {4, "b"}, {9, ""}});
  const OrderedVocab ov = build_ordered_vocab(v.entries());
  ASSERT_EQ(ov.token_bytes.size(), 4u);
  EXPECT_EQ(ov.token_bytes[0], Bytes{});
  EXPECT_EQ(ov.token_bytes[1], Bytes{'a'});
  EXPECT_EQ(ov.token_bytes[2], (Bytes{'a', 'b'}));
  EXPECT_EQ(ov.token_bytes[3], Bytes{'b'});
  EXPECT_EQ((*ov.original_token_ids)[0], std::vector<uint32_t>{9});
  EXPECT_EQ((*ov.original_token_ids)[1], (std::vector<uint32_t>{2, 5}));
  EXPECT_EQ(ov.original_id_bound, 10u);
  const OrderedVocab empty = build_ordered_vocab(make_vocab({}).entries());
  EXPECT_TRUE(empty.token_bytes.empty());
  EXPECT_EQ(empty.original_id_bound, 0u);
}

TEST(OrderedVocab, ProcessCacheIdToPositionHitsAndEviction) {
  clear_ordered_vocab_cache();
  const vocab::Vocab sparse = make_vocab({{0, "x"}, {7, "y"}, {100, "z"}});
  auto [a, p1] = get_ordered_vocab_trie_artifacts(sparse.entries());
  EXPECT_EQ(p1.status, OrderedVocabCacheStatus::Miss);
  EXPECT_EQ(a.ordered_vocab->original_id_bound, 101u);
  auto table = ordered_vocab_cache_id_to_position(sparse.entries());
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size(), 101u);
  EXPECT_EQ(std::count(table->begin(), table->end(), UINT32_MAX), 98);
  EXPECT_EQ(get_ordered_vocab_trie_artifacts(sparse.entries()).second.status, OrderedVocabCacheStatus::Hit);
  // A miss hands out slots separate from the cached entry's.
  a.qlp_master_max_safe_chars->set(3);
  auto hit = get_ordered_vocab_trie_artifacts(sparse.entries()).first;
  EXPECT_FALSE(hit.qlp_master_max_safe_chars->is_set());

  // Equal fingerprints are told apart by the verification: same ids and
  // lengths, but the hash differs too, so use a direct second map instead.
  const vocab::Vocab empty = make_vocab({});
  clear_ordered_vocab_cache();
  EXPECT_EQ(get_ordered_vocab_trie_artifacts(empty.entries()).second.status, OrderedVocabCacheStatus::Miss);
  EXPECT_EQ(get_ordered_vocab_trie_artifacts(empty.entries()).second.status, OrderedVocabCacheStatus::Hit);
  EXPECT_EQ(ordered_vocab_cache_id_to_position(empty.entries())->size(), 0u);
  clear_ordered_vocab_cache();
}

TEST(OrderedVocab, SettingsReaders) {
  EXPECT_TRUE(ordered_vocab_cache_enabled_from(std::nullopt));
  EXPECT_TRUE(ordered_vocab_cache_enabled_from("no"));
  EXPECT_TRUE(ordered_vocab_cache_enabled_from("off"));
  EXPECT_FALSE(ordered_vocab_cache_enabled_from("FALSE"));
  EXPECT_FALSE(ordered_vocab_cache_enabled_from(" 0 "));
  EXPECT_EQ(ordered_vocab_cache_capacity_from("+8"), 8u);
  EXPECT_EQ(ordered_vocab_cache_capacity_from(" 8"), 4u);
  EXPECT_EQ(ordered_vocab_cache_capacity_from("-1"), 4u);
  EXPECT_EQ(ordered_vocab_cache_capacity_from("8x"), 4u);
  EXPECT_EQ(ordered_vocab_cache_capacity_from("0"), 0u);
  EXPECT_EQ(ordered_vocab_cache_capacity_from("99999999999999999999"), 4u);
}

TEST(OrderedVocab, VocabAttachedArtifactsShareSlots) {
  const vocab::Vocab v = make_vocab({{0, "a"}, {1, "b"}});
  auto [a, p1] = get_ordered_vocab_trie_artifacts_for_vocab(v);
  auto [b, p2] = get_ordered_vocab_trie_artifacts_for_vocab(v.clone());
  EXPECT_EQ(p1.status, OrderedVocabCacheStatus::Miss);
  EXPECT_EQ(p2.status, OrderedVocabCacheStatus::Hit);
  EXPECT_EQ(a.qlp_safe_slice_token_bytes, b.qlp_safe_slice_token_bytes);
  EXPECT_EQ(a.ordered_vocab, b.ordered_vocab);
}

TEST(SafeSlice, WordSliceBound) {
  struct Case {
    const char* setting;
    uint64_t expected;
  };
  for (const Case& c : {Case{nullptr, 9}, Case{"40", 9}, Case{" 4 ", 4}, Case{"0", 9}, Case{"-3", 9}}) {
    EXPECT_EQ(word_slice_max_chars(9, c.setting ? std::optional<std::string>(c.setting) : std::nullopt), c.expected)
        << (c.setting ? c.setting : "unset");
  }
  EXPECT_EQ(word_slice_max_chars(40, std::nullopt), 16u);
}

bool bit(const std::vector<uint32_t>& words, uint32_t id) {
  return id / 32 < words.size() && (words[id / 32] >> (id % 32) & 1) != 0;
}

TEST(SafeSlice, KeyExamples) {
  // 0: line feed (white, not safe); 1: space (safe, white); 2: U+00E9 (safe,
  // one character); 3: a quote (not safe); 4: a word; 5: a backslash word.
  const vocab::Vocab v = make_vocab({{0, "\n"}, {1, " "}, {2, "\xC3\xA9"}, {3, "a\"b"}, {4, "hello"}, {5, "x\\y"}});
  auto [artifacts, profile] = get_ordered_vocab_trie_artifacts_for_vocab(v);
  const lexer::U8Set safe = qlp_safe_slice_token_bytes_for_artifacts(artifacts);
  EXPECT_TRUE(safe.contains(0xC3));
  EXPECT_TRUE(safe.contains(0xA9));
  EXPECT_TRUE(safe.contains(' '));
  EXPECT_FALSE(safe.contains('"'));
  EXPECT_FALSE(safe.contains('\\'));
  EXPECT_FALSE(safe.contains('\n'));
  EXPECT_EQ(qlp_master_max_safe_chars_for_artifacts(artifacts), 5u);

  auto prepared = prepared_runtime_dynamic_vocab_with_qlp(artifacts).value();
  ASSERT_TRUE(prepared->qlp_slice_leftovers);
  std::vector<uint32_t> ids;
  for (const auto& s : *prepared->qlp_slice_leftovers) ids.push_back(s->cache_id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 3, 512, 64}));
  const auto& admitted = *prepared->qlp_master_admitted_words;
  ASSERT_EQ(admitted.size(), 12u);  // 2 x (5 + 1)
  // The line feed is in every second (whitespace) mask and in no safe mask.
  EXPECT_FALSE(bit(admitted[0], 0));
  EXPECT_TRUE(bit(admitted[1], 0));
  EXPECT_FALSE(bit(admitted[10], 0));
  // Space and U+00E9 are admitted from one character on; the word from five.
  EXPECT_FALSE(bit(admitted[0], 1));
  EXPECT_TRUE(bit(admitted[2], 1));
  EXPECT_TRUE(bit(admitted[2], 2));
  EXPECT_FALSE(bit(admitted[8], 4));
  EXPECT_TRUE(bit(admitted[10], 4));
  EXPECT_FALSE(bit(admitted[11], 3));

  // Preparing again changes nothing.
  runtime::DynamicMaskVocab again = prepared->fresh_runtime_instance();
  auto before = again.qlp_slice_leftovers;
  prepare_qlp_slice_leftovers_for_ordered_vocab(*artifacts.ordered_vocab, safe, again);
  EXPECT_EQ(again.qlp_slice_leftovers, before);
}

TEST(SafeSlice, NoSafeTokensAndDisabledWordSlice) {
  ScopedEnv no_word("ZORVANE_DISABLE_DIRECT_RESIDUAL_WORD_SLICE", "0");
  const vocab::Vocab v = make_vocab({{0, "\""}, {1, "\\"}});
  auto artifacts = get_ordered_vocab_trie_artifacts_for_vocab(v).first;
  EXPECT_TRUE(qlp_safe_slice_token_bytes_for_artifacts(artifacts).is_empty());
  EXPECT_EQ(qlp_master_max_safe_chars_for_artifacts(artifacts), 0u);
  auto prepared = prepared_runtime_dynamic_vocab_with_qlp(artifacts).value();
  EXPECT_EQ(prepared->qlp_slice_leftovers->size(), 3u);
  ASSERT_EQ(prepared->qlp_master_admitted_words->size(), 2u);
  EXPECT_EQ((*prepared->qlp_slice_leftovers)[0]->slice_max_token_byte_len, 0u);
  EXPECT_EQ((*prepared->qlp_slice_leftovers)[1]->slice_max_token_byte_len, 0u);
}

TEST(RuntimeDynamicVocab, BuiltOnceFreshInstances) {
  const vocab::Vocab v = make_vocab({{0, "a"}, {1, "ab"}, {2, "b"}, {3, "a"}});
  auto artifacts = get_ordered_vocab_trie_artifacts_for_vocab(v).first;
  runtime::DynamicMaskVocab plain = runtime_dynamic_vocab_for_recursive_provider(v).value();
  EXPECT_FALSE(artifacts.prepared_runtime_dynamic_vocab_with_qlp->is_set());
  EXPECT_FALSE(plain.qlp_slice_leftovers && !plain.qlp_slice_leftovers->empty());
  runtime::DynamicMaskVocab x = runtime_dynamic_vocab_for_vocab(v).value();
  runtime::DynamicMaskVocab y = runtime_dynamic_vocab_for_vocab(v).value();
  EXPECT_EQ(x.trie, y.trie);
  EXPECT_EQ(x.trie, plain.trie);  // slices built on top of the plain tables
  EXPECT_NE(x.mask_cache, y.mask_cache);
  EXPECT_EQ(x.canonical_token_count(), 3u);
}

// The legacy partitioned trie classifies every token: a partition set that
// cannot be built is the caller's Error, and a later call with valid rules
// builds the trie (the failure is not kept).
TEST(RuntimeDynamicVocab, LegacyTrieReportsABadPartitionSet) {
  const vocab::Vocab v = make_vocab({{0, "q"}, {1, "qr"}, {2, " r"}});
  ScopedEnv legacy("ZORVANE_LEGACY_PARTITIONED_DYNAMIC_MASK_TRIE", "");
  {
    ScopedEnv bad(terminal_dwa::kVocabPartitionRegexesVar, R"(["a", 5])");
    if (terminal_dwa::vocab_partition_set()) GTEST_SKIP() << "this process built the partition set before";
    auto r = runtime_dynamic_vocab_for_vocab(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Compilation error: failed to initialize regex vocabulary partitions: "
              "ZORVANE_VOCAB_PARTITION_REGEXES[1] must be a string or object");
  }
  ScopedEnv rules(terminal_dwa::kVocabPartitionRegexesVar, R"(["q+"])");
  auto ok = runtime_dynamic_vocab_for_vocab(v);
  ASSERT_TRUE(ok) << ok.error();
  // One root partition node per class: "q" (rule q+) and the rest.
  const runtime::DynamicMaskTrie& trie = *ok->trie;
  ASSERT_FALSE(trie.nodes.empty());
  EXPECT_EQ(trie.nodes[0].child_len, 2u);
  EXPECT_EQ(ok->canonical_token_count(), 3u);
}

}  // namespace
}  // namespace zorvane::compiler
