// The shared mask caches: capacity and budget, payload forms, probation,
// eviction, entry caps, sharing between copies, and the bounded table maps.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

namespace zorvane::runtime {
namespace {

DynamicMaskOwnedStateKey key(uint32_t state) { return {{ExactLexerKey{state}, {}}}; }

// The driver's lookup query: the entry's key equals the query key.
struct Query {
  DynamicMaskOwnedStateKey want;
  bool operator()(const DynamicMaskOwnedStateKey& k) const { return k == want; }
};

// A vocabulary whose all-original mask is `words`.
DynamicMaskVocab vocab_with_all_original(std::vector<uint32_t> words) {
  DynamicMaskVocab v;
  v.all_original_token_words = std::make_shared<const std::vector<uint32_t>>(std::move(words));
  return v;
}

TEST(DynamicMaskCache, CapacityFromBudgetAndCap) {
  EXPECT_EQ(mask_cache_capacity(131072, 32, std::nullopt), 64u);
  EXPECT_EQ(mask_cache_capacity(100, 32, std::nullopt), 4096u);
  EXPECT_EQ(mask_cache_capacity(0, 32, std::nullopt), 4096u);
  EXPECT_EQ(mask_cache_capacity(1u << 22, 1, std::nullopt), 64u);  // never below 64
  EXPECT_EQ(mask_cache_capacity(100, 32, 10), 10u);
  EXPECT_EQ(mask_cache_capacity(131072, 32, 1000), 64u);
}

TEST(DynamicMaskCache, BudgetVariableReading) {
  struct Case {
    std::optional<std::string_view> value;
    uint64_t mib;
  };
  const Case cases[] = {{std::nullopt, 32}, {"0", 32}, {"65", 32}, {" 8", 32}, {"-1", 32},
                        {"", 32},           {"+8", 8}, {"64", 64}, {"1", 1},   {"8 ", 32}};
  for (const Case& c : cases) {
    EXPECT_EQ(mask_cache_budget_mib_from(c.value), c.mib) << c.value.value_or("<unset>");
  }
}

TEST(DynamicMaskCache, PayloadFormsAndCopies) {
  const DynamicMaskVocab v = vocab_with_all_original({0xFFFFFFFF, 0x0000000F});
  // No words: an empty dense payload.
  auto empty = v.dynamic_mask_cache_payload({});
  ASSERT_TRUE(std::holds_alternative<DensePayload>(empty));
  EXPECT_TRUE(std::get<DensePayload>(empty).words->empty());
  // All zero: an empty sparse-over-zero payload; copying clears the output.
  const std::vector<uint32_t> zeros(4, 0);
  auto zero = v.dynamic_mask_cache_payload(zeros);
  ASSERT_TRUE(std::holds_alternative<SparseZeroPayload>(zero));
  EXPECT_TRUE(std::get<SparseZeroPayload>(zero).pairs.empty());
  v.cache_mask(key(1), 11, zeros, false);
  std::vector<uint32_t> out(4, 7);
  EXPECT_TRUE(v.copy_cached_mask_with_predicate(11, Query{key(1)}, out));
  EXPECT_EQ(out, zeros);
  // Equal to the all-original mask: an empty sparse-over-original payload;
  // copying into a longer output clears the words beyond it.
  const std::vector<uint32_t> all{0xFFFFFFFF, 0x0000000F};
  auto original = v.dynamic_mask_cache_payload(all);
  ASSERT_TRUE(std::holds_alternative<SparseAllOriginalPayload>(original));
  EXPECT_TRUE(std::get<SparseAllOriginalPayload>(original).pairs.empty());
  v.cache_mask(key(2), 12, all, false);
  std::vector<uint32_t> longer(4, 9);
  EXPECT_TRUE(v.copy_cached_mask_with_predicate(12, Query{key(2)}, longer));
  EXPECT_EQ(longer, (std::vector<uint32_t>{0xFFFFFFFF, 0xF, 0, 0}));
  // Dense words into an output of another length: false, output untouched.
  const std::vector<uint32_t> dense{1, 2, 3};
  ASSERT_TRUE(std::holds_alternative<DensePayload>(v.dynamic_mask_cache_payload(dense)));
  v.cache_mask(key(3), 13, dense, false);
  std::vector<uint32_t> wrong(2, 5);
  EXPECT_FALSE(v.copy_cached_mask_with_predicate(13, Query{key(3)}, wrong));
  EXPECT_EQ(wrong, (std::vector<uint32_t>(2, 5)));
  std::vector<uint32_t> right(3, 0);
  EXPECT_TRUE(v.copy_cached_mask_with_predicate(13, Query{key(3)}, right));
  EXPECT_EQ(right, dense);
  // Sparse pairs past the output answer false.
  v.cache_mask(key(4), 14, std::vector<uint32_t>{0, 0, 0, 0, 0, 6}, false);
  std::vector<uint32_t> short_out(3, 0);
  EXPECT_FALSE(v.copy_cached_mask_with_predicate(14, Query{key(4)}, short_out));
  // Unknown hash or key.
  EXPECT_FALSE(v.copy_cached_mask_with_predicate(99, Query{key(3)}, right));
  EXPECT_FALSE(v.has_cached_mask_with_predicate(13, Query{key(4)}));
}

TEST(DynamicMaskCache, CheapLargeMasksWaitOnProbation) {
  const DynamicMaskVocab v = vocab_with_all_original(std::vector<uint32_t>(64, 0xFFFFFFFF));
  std::vector<uint32_t> at_limit(64, 0);
  for (size_t i = 0; i < 32; ++i) at_limit[i] = 1;
  v.cache_mask(key(1), 1, at_limit, true);
  EXPECT_TRUE(v.has_cached_mask_with_predicate(1, Query{key(1)}));

  std::vector<uint32_t> over(64, 0);
  for (size_t i = 0; i < 33; ++i) over[i] = 1;
  v.cache_mask(key(2), 2, over, true);
  std::vector<uint32_t> out(64, 0);
  EXPECT_FALSE(v.has_cached_mask_with_predicate(2, Query{key(2)}));
  EXPECT_FALSE(v.copy_cached_mask_with_predicate(2, Query{key(2)}, out));
  EXPECT_EQ(v.mask_cache_entry_count_for_testing(), 2u);
  v.cache_mask(key(2), 2, over, true);  // the key comes back: promoted in place
  EXPECT_EQ(v.mask_cache_entry_count_for_testing(), 2u);
  EXPECT_TRUE(v.has_cached_mask_with_predicate(2, Query{key(2)}));
  EXPECT_TRUE(v.copy_cached_mask_with_predicate(2, Query{key(2)}, out));
  EXPECT_EQ(out, over);
  // Not cheap: stored at once.
  v.cache_mask(key(3), 3, over, false);
  EXPECT_TRUE(v.has_cached_mask_with_predicate(3, Query{key(3)}));
}

TEST(DynamicMaskCache, OlderPayloadVersusNewerProbationEntry) {
  const DynamicMaskVocab v = vocab_with_all_original(std::vector<uint32_t>(64, 0xFFFFFFFF));
  std::vector<uint32_t> big(64, 1);
  auto any = [](const DynamicMaskOwnedStateKey&) { return true; };
  std::vector<uint32_t> other(64, 2);  // unequal words: no shared payload to reuse
  v.cache_mask(key(1), 5, big, false);
  v.cache_mask(key(2), 5, other, true);
  std::vector<uint32_t> out(64, 0);
  EXPECT_TRUE(v.has_cached_mask_with_predicate(5, any));
  EXPECT_FALSE(v.copy_cached_mask_with_predicate(5, any, out));
}

TEST(DynamicMaskCache, EqualMasksShareOnePayload) {
  const DynamicMaskVocab v = vocab_with_all_original({});
  const std::vector<uint32_t> words{1, 2, 3, 4};
  v.cache_mask(key(1), 1, words, false);
  v.cache_mask(key(2), 2, words, false);
  std::lock_guard<std::mutex> lock(v.mask_cache->mutex);
  const auto& entries = v.mask_cache->value.entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->mask.get(), entries[1]->mask.get());
}

TEST(DynamicMaskCache, EntryCapAndRingEviction) {
  DynamicMaskVocab capped = DynamicMaskVocab().with_mask_cache_entry_cap(0);
  const std::vector<uint32_t> words{1};
  capped.cache_mask(key(1), 1, words, false);
  capped.cache_mask(key(2), 2, words, false);
  EXPECT_FALSE(capped.has_cached_mask_with_predicate(1, Query{key(1)}));
  EXPECT_TRUE(capped.has_cached_mask_with_predicate(2, Query{key(2)}));
  EXPECT_EQ(capped.mask_cache_entry_count_for_testing(), 1u);
  {
    std::lock_guard<std::mutex> lock(capped.mask_cache->mutex);
    EXPECT_EQ(capped.mask_cache->value.by_hash.size(), 1u);  // hash 1's list is gone
  }

  DynamicMaskVocab three = DynamicMaskVocab().with_mask_cache_entry_cap(3);
  for (uint32_t i = 0; i < 5; ++i) three.cache_mask(key(i), 7, words, false);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(three.has_cached_mask_with_predicate(7, Query{key(i)}), i >= 2) << i;
  }

  for (const auto& [cap, expected] :
       std::vector<std::pair<size_t, size_t>>{{0, 1}, {64, 64}, {4096, 4096}, {4097, 4096}, {10000, 4096}}) {
    DynamicMaskVocab v = DynamicMaskVocab().with_mask_cache_entry_cap(cap);
    std::lock_guard<std::mutex> lock(v.mask_cache->mutex);
    EXPECT_EQ(v.mask_cache->value.entry_cap, expected) << cap;
  }
}

TEST(DynamicMaskCache, CapAfterMasksIsRefusedAndTheCacheStaysUsable) {
  DynamicMaskVocab v;
  v.cache_mask(key(1), 1, std::vector<uint32_t>{1}, false);
  DynamicMaskVocab copy = v;
  EXPECT_THROW((void)std::move(copy).with_mask_cache_entry_cap(4),
               invariant::InternalInvariantViolation);
  // The lock was released and nothing changed.
  EXPECT_TRUE(v.has_cached_mask_with_predicate(1, Query{key(1)}));
  v.cache_mask(key(2), 2, std::vector<uint32_t>{2}, false);
  EXPECT_EQ(v.mask_cache_entry_count_for_testing(), 2u);
}

TEST(DynamicMaskCache, ThrowingQueryLeavesTheCacheUsable) {
  DynamicMaskVocab v;
  v.cache_mask(key(1), 1, std::vector<uint32_t>{1}, false);
  auto throwing = [](const DynamicMaskOwnedStateKey&) -> bool { throw std::runtime_error("query"); };
  EXPECT_THROW((void)v.has_cached_mask_with_predicate(1, throwing), std::runtime_error);
  std::vector<uint32_t> out(1, 0);
  EXPECT_THROW((void)v.copy_cached_mask_with_predicate(1, throwing, out), std::runtime_error);
  EXPECT_TRUE(v.copy_cached_mask_with_predicate(1, Query{key(1)}, out));
  v.cache_mask(key(2), 1, std::vector<uint32_t>{2}, false);
  EXPECT_TRUE(v.has_cached_mask_with_predicate(1, Query{key(2)}));
}

TEST(DynamicMaskCache, CopiesShareCachesFreshInstancesDoNot) {
  DynamicMaskVocab built;
  built.initialized = true;
  built.grammar_quotiented = true;
  built.source_vocab_digest = std::array<uint8_t, 32>{1, 2, 3};
  built.qlp_master_max_safe_chars = 5;
  built.prepared_master_prover_row_ids = std::make_shared<const std::vector<uint32_t>>(3, 1);
  const DynamicMaskVocab copy = built;
  const DynamicMaskVocab fresh = built.fresh_runtime_instance();
  const std::vector<uint32_t> words{42};
  copy.cache_mask(key(1), 1, words, false);
  EXPECT_TRUE(built.has_cached_mask_with_predicate(1, Query{key(1)}));
  EXPECT_FALSE(fresh.has_cached_mask_with_predicate(1, Query{key(1)}));
  const DynamicMaskVocab fresh_of_copy = copy.fresh_runtime_instance();
  EXPECT_FALSE(fresh_of_copy.has_cached_mask_with_predicate(1, Query{key(1)}));
  EXPECT_EQ(copy.lazy_union_cache.get(), built.lazy_union_cache.get());
  EXPECT_NE(fresh.lazy_union_cache.get(), built.lazy_union_cache.get());
  // A fresh instance shares the tables, keeps the flags and drops prepared rows.
  EXPECT_EQ(fresh.trie.get(), built.trie.get());
  EXPECT_EQ(fresh.node_token_markers.get(), built.node_token_markers.get());
  EXPECT_TRUE(fresh.initialized);
  EXPECT_TRUE(fresh.grammar_quotiented);
  EXPECT_EQ(fresh.source_vocab_digest, built.source_vocab_digest);
  EXPECT_EQ(fresh.qlp_master_max_safe_chars, 5u);
  EXPECT_TRUE(fresh.prepared_master_prover_row_ids->empty());
  // A cap set through one copy holds for the other.
  DynamicMaskVocab a;
  const DynamicMaskVocab b = a;
  a = std::move(a).with_mask_cache_entry_cap(1);
  b.cache_mask(key(1), 1, words, false);
  b.cache_mask(key(2), 2, words, false);
  EXPECT_EQ(b.mask_cache_entry_count_for_testing(), 1u);
  // Two default records share no lock.
  const DynamicMaskVocab d1, d2;
  d1.cache_mask(key(1), 1, words, false);
  EXPECT_EQ(d2.mask_cache_entry_count_for_testing(), 0u);
  EXPECT_NE(d1.mask_cache.get(), d2.mask_cache.get());
}

TEST(DynamicMaskCache, DenseSubsetTablesAndBlockedListsAreBounded) {
  const DynamicMaskVocab v;
  DynamicDenseSubset16 table;
  table.base_state_count = 100;
  table.subsets = {{1, 2}, {3}};
  auto first = v.cache_dense_subset16({0}, table);
  auto again = v.cache_dense_subset16({0}, DynamicDenseSubset16{});
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(v.cached_dense_subset16({0}).get(), first.get());
  EXPECT_EQ(v.cached_dense_subset16({0, 1}), nullptr);
  const std::vector<uint32_t> subset{3};
  auto found = v.cached_dense_subset16_state_for_subset(subset);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->second, 101u);
  for (uint32_t r = 1; r < kSharedTableMapLimit; ++r) (void)v.cache_dense_subset16({r}, {});
  EXPECT_NE(v.cached_dense_subset16({0}), nullptr);
  (void)v.cache_dense_subset16({999}, {});  // the 257th distinct root list
  EXPECT_EQ(v.cached_dense_subset16({0}), nullptr);
  EXPECT_NE(v.cached_dense_subset16({999}), nullptr);
  EXPECT_EQ(v.dense_subset16_cache->value.size(), 1u);

  const std::vector<std::pair<uint32_t, uint32_t>> none;
  auto blocked = v.cache_pending_guard_blocked_mask(none, {4, 5});
  EXPECT_EQ(*v.cached_pending_guard_blocked_mask(none), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(v.cache_pending_guard_blocked_mask(none, {6}).get(), blocked.get());
  EXPECT_EQ(v.cached_pending_guard_blocked_mask({{1, 2}}), nullptr);

  v.cache_direct_regular_wide_frontier_index(8, 1);
  v.cache_direct_regular_wide_frontier_index(8, 2);
  EXPECT_EQ(v.cached_direct_regular_wide_frontier_index(8), 2u);
  EXPECT_EQ(v.cached_direct_regular_wide_frontier_index(9), std::nullopt);
}

// Sequences on several threads share one cache through copies of the
// vocabulary: stores, promotions, evictions and lookups interleave.
TEST(DynamicMaskCache, ConcurrentStoresAndLookupsThroughCopies) {
  const DynamicMaskVocab shared = DynamicMaskVocab().with_mask_cache_entry_cap(16);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t, copy = shared] {
      std::vector<uint32_t> out(40, 0);
      for (uint32_t i = 0; i < 300; ++i) {
        const uint32_t k = (i * 7 + t) % 40;
        std::vector<uint32_t> words(40, 0);
        words[k] = k + 1;
        for (uint32_t j = 0; j < 34; ++j) words[(k + j) % 40] |= 1;
        copy.cache_mask(key(k), k % 5, words, (i & 1) != 0);
        if (copy.copy_cached_mask_with_predicate(k % 5, Query{key(k)}, out) && out != words) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(shared.mask_cache_entry_count_for_testing(), 16u);
  std::lock_guard<std::mutex> lock(shared.mask_cache->mutex);
  size_t indexed = 0;
  for (const auto& [hash, slots] : shared.mask_cache->value.by_hash) {
    EXPECT_FALSE(slots.empty());
    for (size_t slot : slots) {
      ASSERT_TRUE(shared.mask_cache->value.entries[slot].has_value());
      EXPECT_EQ(shared.mask_cache->value.entries[slot]->hash, hash);
      ++indexed;
    }
  }
  size_t occupied = 0;
  for (const auto& e : shared.mask_cache->value.entries) occupied += e.has_value();
  EXPECT_EQ(indexed, occupied);
}

TEST(DynamicMaskCache, LazyUnionTryLockNeverWaits) {
  const DynamicMaskVocab v;
  auto guard = v.lock_lazy_union_cache();
  std::atomic<bool> got{true};
  std::thread other([&] { got = v.try_lock_lazy_union_cache().has_value(); });
  other.join();
  EXPECT_FALSE(got);
  guard.unlock();
  EXPECT_TRUE(v.try_lock_lazy_union_cache().has_value());
}

}  // namespace
}  // namespace zorvane::runtime
