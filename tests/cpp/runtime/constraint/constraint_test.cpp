// The constraint record: token spaces and mask length, end tokens,
// vocabulary binding, copies, and the commit engine's transition table.
#include "zorvane/runtime/constraint/constraint.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"

namespace zorvane::runtime {
namespace {

constexpr uint32_t kUnmapped = 0xFFFFFFFFu;

std::vector<uint8_t> str(std::string_view s) { return {s.begin(), s.end()}; }

vocab::Vocab make_vocab(std::vector<std::pair<uint32_t, std::string_view>> entries,
                        std::vector<uint32_t> exact = {}) {
  std::vector<vocab::TokenBytes> pairs;
  for (auto [id, s] : entries) pairs.emplace_back(id, str(s));
  return vocab::Vocab::new_with_exact_token_ids(std::move(pairs), exact);
}

std::shared_ptr<const vocab::VocabEntries> entries_of(std::vector<std::pair<uint32_t, std::string_view>> e) {
  std::vector<vocab::TokenBytes> pairs;
  for (auto [id, s] : e) pairs.emplace_back(id, str(s));
  return std::make_shared<const vocab::VocabEntries>(std::move(pairs));
}

Constraint with_end(Constraint c, std::vector<uint32_t> ids) {
  auto r = Constraint::with_end_tokens(std::move(c), ids);
  EXPECT_TRUE(r.has_value());
  return *std::move(r);
}

TEST(ConstraintSpaces, MaskLength) {
  struct Case {
    const char* name;
    std::optional<uint32_t> body;  // a token with this id
    std::vector<uint32_t> end;
    std::vector<SpecialTokenTerminal> specials;
    size_t words;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, {}, {}, 0},
      {"end 5 40, body 100", 100, {5, 40}, {}, 4},
      {"end 200, body 100", 100, {200}, {}, 7},
      {"end only", std::nullopt, {31}, {}, 1},
      {"body 32", 32, {}, {}, 2},
      {"special widens", 10, {}, {{7, 95}}, 3},
      {"late slot special does not widen", 10, {}, {{9, 95}}, 1},
  };
  for (const Case& c : cases) {
    Constraint k;
    if (c.body) k.token_bytes = entries_of({{*c.body, "x"}});
    k.special_token_terminals = c.specials;
    k.late_grammar_slots = {{"slot", 9}};
    k = with_end(std::move(k), c.end);
    EXPECT_EQ(k.mask_len(), c.words) << c.name;
  }
  // The same through a packed table, whose last id is the largest.
  Constraint p;
  p.packed_token_bytes = PackedTokenBytes::from_runtime_entries({{3, str("a")}, {100, str("b")}});
  EXPECT_EQ(p.body_max_original_token_id(), 100u);
  EXPECT_EQ(with_end(std::move(p), {40, 5}).mask_len(), 4u);

  Constraint empty;
  EXPECT_EQ(empty.internal_token_count(), 0u);
  EXPECT_TRUE(empty.internal_token_universe().is_empty());
  EXPECT_EQ(empty.internal_token_groups(), nullptr);
}

TEST(ConstraintSpaces, SpecialTokensOfLateSlotsAreNotSpecial) {
  Constraint k;
  k.special_token_terminals = {{7, 95}, {9, 96}};
  k.late_grammar_slots = {{"slot", 9}};
  EXPECT_TRUE(k.has_special_token_id(95));
  EXPECT_FALSE(k.has_special_token_id(96));
  EXPECT_FALSE(k.has_special_token_id(97));
}

TEST(ConstraintSpaces, PackedMapAndDeferredInverses) {
  const std::vector<uint32_t> map = {1, kUnmapped, 0, 1, 5};
  Constraint k;
  auto wire = std::make_shared<const std::vector<uint8_t>>(pack_fixed(map));
  k.packed_original_token_to_internal = *PackedOriginalTokenMap::parse_backed(wire, 0, wire->size());
  k.static_road().internal_token_buf_masks.resize(3);  // three internal tokens
  EXPECT_EQ(k.internal_token_count(), 3u);
  EXPECT_EQ(k.original_token_map(), map);
  EXPECT_EQ(k.final_internal_token_for_original(0), 1u);
  EXPECT_EQ(k.final_internal_token_for_original(1), std::nullopt);  // 0xFF: unmapped
  EXPECT_EQ(k.final_internal_token_for_original(4), std::nullopt);  // 5 is not an internal token
  EXPECT_EQ(k.final_internal_token_for_original(9), std::nullopt);
  EXPECT_EQ(k.internal_token_universe(), weight::RangeSet::range(0, 2));

  // The groups check every mapped id against the count: id 5 breaks it.
  EXPECT_THROW((void)k.internal_token_groups(), invariant::InternalInvariantViolation);
  Constraint ok;
  ok.original_token_to_internal = {1, kUnmapped, 0, 1};
  const auto* groups = ok.internal_token_groups();
  ASSERT_NE(groups, nullptr);
  EXPECT_EQ(*groups, (std::vector<std::vector<uint32_t>>{{2}, {0, 3}}));
  EXPECT_EQ(ok.internal_token_count(), 2u);  // the deferred inverse now answers

  Constraint tsids;
  tsids.state_to_internal_tsid = {0, 2, kUnmapped, 0};
  EXPECT_EQ(tsids.internal_tsid_groups(), (std::vector<std::vector<uint32_t>>{{0, 3}, {}, {1}}));
  EXPECT_EQ(std::vector<uint32_t>(tsids.internal_tsids_for_state(1).begin(), tsids.internal_tsids_for_state(1).end()),
            std::vector<uint32_t>{2});
  EXPECT_TRUE(tsids.internal_tsids_for_state(4).empty());
  tsids.state_internal_tsid_offsets = {0, 2, 2};
  tsids.state_internal_tsids = {4, 5};
  EXPECT_EQ(tsids.internal_tsids_for_state(0).size(), 2u);
  EXPECT_TRUE(tsids.internal_tsids_for_state(1).empty());
  EXPECT_EQ(tsids.internal_tsids_for_state(2)[0], kUnmapped);  // the plain entry, as is
}

TEST(ConstraintEndTokens, SortedAndDistinct) {
  Constraint k = with_end(Constraint{}, {9, 3, 5});
  EXPECT_EQ(*k.end_tokens, (std::vector<uint32_t>{3, 5, 9}));
  EXPECT_EQ(k.mask_len(), 1u);
  auto dup = Constraint::with_end_tokens(Constraint{}, std::vector<uint32_t>{7, 7});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), Error::compilation("duplicate end-token ID"));
  EXPECT_TRUE(with_end(Constraint{}, {}).end_tokens->empty());
}

TEST(ConstraintBinding, Cases) {
  const vocab::Vocab v = make_vocab({{0, "a"}, {1, "bc"}}, {9});
  Constraint k;
  k.token_bytes = entries_of({{0, "a"}, {1, "bc"}});
  EXPECT_TRUE(k.bind_vocab_exact(v).has_value());
  EXPECT_EQ(k.token_bytes.get(), &v.entries());  // now shares the vocabulary's map
  EXPECT_TRUE(k.bind_vocab_exact(v).has_value());
  EXPECT_TRUE(k.bind_vocab_exact(make_vocab({{0, "a"}, {1, "bc"}}, {9})).has_value());
  EXPECT_EQ(k.bind_vocab_exact(make_vocab({{0, "a"}, {1, "bc"}}, {8})).error(),
            "constraint was not compiled for the supplied exact vocabulary");

  Constraint fresh;
  fresh.token_bytes = entries_of({{0, "a"}, {1, "bc"}});
  EXPECT_EQ(fresh.bind_vocab_exact(make_vocab({{0, "a"}, {1, "bd"}})).error(),
            "constraint was not compiled for the supplied vocabulary");
  EXPECT_FALSE(fresh.late_bind_vocab.is_set());

  // A packed table compares entry by entry.
  Constraint packed;
  packed.packed_token_bytes = PackedTokenBytes::from_runtime_entries({{0, str("a")}, {1, str("bc")}});
  EXPECT_TRUE(packed.token_bytes_match_vocab(v));
  EXPECT_FALSE(packed.token_bytes_match_vocab(make_vocab({{0, "a"}})));
  EXPECT_FALSE(packed.token_bytes_match_vocab(make_vocab({{0, "a"}, {2, "bc"}})));
}

Constraint composed(std::vector<std::shared_ptr<Constraint>> children) {
  Constraint parent;
  parent.token_bytes = entries_of({{0, "a"}});
  parent.static_dynamic_overlay.emplace();
  for (auto& c : children) parent.static_dynamic_overlay->segmented_parser_components.push_back({c});
  return parent;
}

TEST(ConstraintBinding, ChildrenAreBoundOnPrivateCopies) {
  const vocab::Vocab v = make_vocab({{0, "a"}});
  auto child = std::make_shared<Constraint>();
  child->token_bytes = entries_of({{0, "a"}});
  const auto elsewhere = child;  // another holder
  Constraint parent = composed({child});
  child.reset();
  ASSERT_TRUE(parent.bind_vocab_exact(v).has_value());
  const auto& bound = parent.static_dynamic_overlay->segmented_parser_components[0].constraint;
  EXPECT_NE(bound.get(), elsewhere.get());
  EXPECT_TRUE(bound->late_bind_vocab.is_set());
  EXPECT_FALSE(elsewhere->late_bind_vocab.is_set());
}

TEST(ConstraintBinding, AFailingChildLeavesEverythingUnbound) {
  auto good = std::make_shared<Constraint>();
  good->token_bytes = entries_of({{0, "a"}});
  auto bad = std::make_shared<Constraint>();
  bad->token_bytes = entries_of({{0, "z"}});
  Constraint parent = composed({good, bad});
  const auto parent_bytes = parent.token_bytes;
  EXPECT_EQ(parent.bind_vocab_exact(make_vocab({{0, "a"}})).error(),
            "constraint was not compiled for the supplied vocabulary");
  EXPECT_FALSE(parent.late_bind_vocab.is_set());
  EXPECT_EQ(parent.token_bytes, parent_bytes);
  EXPECT_FALSE(good->late_bind_vocab.is_set());
  EXPECT_EQ(parent.static_dynamic_overlay->segmented_parser_components[0].constraint, good);
}

TEST(ConstraintRecord, CopiesShareHandlesAndCopyCompleteCells) {
  Constraint k;
  k.original_token_to_internal = {0};
  Constraint copy = k.clone();
  EXPECT_FALSE(copy.deferred_internal_token_to_tokens.is_set());
  (void)copy.internal_token_groups();
  EXPECT_TRUE(copy.deferred_internal_token_to_tokens.is_set());
  EXPECT_FALSE(k.deferred_internal_token_to_tokens.is_set());
  Constraint again = copy.clone();
  EXPECT_TRUE(again.deferred_internal_token_to_tokens.is_set());

  {
    std::lock_guard lock(copy.static_road().seed_terminal_dense_fallback->mutex);
    copy.static_road().seed_terminal_dense_fallback->sets[{1, 2}] = std::make_shared<const std::vector<uint64_t>>(1, 5);
  }
  EXPECT_EQ(k.static_road().seed_terminal_dense_fallback->sets.count({1, 2}), 1u);
}

// `clone` shares every mutable memo with its source; `detached` gives the
// copy its own, empty ones (keeping the mask cache's cap) and still shares
// the immutable tables.
TEST(ConstraintRecord, DetachedCopiesOwnTheirMemos) {
  Constraint k;
  k.static_dynamic_overlay.emplace();
  DynamicMaskVocab& vocab = k.dynamic_mask().dynamic_mask_vocab;
  vocab = std::move(vocab).with_mask_cache_entry_cap(7);
  vocab.all_original_token_words = std::make_shared<const std::vector<uint32_t>>(1, 0u);
  const DynamicMaskOwnedStateKey key = {{ExactLexerKey{1}, DynamicMaskParserPart{}}};
  const std::vector<uint32_t> mask = {0x9u};
  vocab.cache_mask(key, 11, mask, false);

  using V = const DynamicMaskVocab&;
  auto dm = [](const Constraint& c) -> V { return c.dynamic_mask().dynamic_mask_vocab; };
  auto sr = [](const Constraint& c) -> const ConstraintStaticRoadFields& { return c.static_road(); };
  struct Memo {
    const char* name;
    std::function<const void*(const Constraint&)> of;
  };
  const std::vector<Memo> memos = {
      {"mask cache", [&](const Constraint& c) -> const void* { return dm(c).mask_cache.get(); }},
      {"dense subsets", [&](const Constraint& c) -> const void* { return dm(c).dense_subset16_cache.get(); }},
      {"lazy unions", [&](const Constraint& c) -> const void* { return dm(c).lazy_union_cache.get(); }},
      {"pending guards",
       [&](const Constraint& c) -> const void* { return dm(c).pending_guard_blocked_mask_cache.get(); }},
      {"terminal radii", [&](const Constraint& c) -> const void* { return dm(c).raw_terminal_radius_cache.get(); }},
      {"seed exclusions", [&](const Constraint& c) -> const void* { return sr(c).seed_terminal_dense_fallback.get(); }},
      {"virtual tokenizer states",
       [](const Constraint& c) -> const void* {
         return c.static_dynamic_overlay->recursive_virtual_tokenizer_states.get();
       }},
  };
  const Constraint shared = k.clone();
  const Constraint own = k.detached();
  for (const Memo& m : memos) {
    EXPECT_EQ(m.of(shared), m.of(k)) << m.name;
    EXPECT_NE(m.of(own), m.of(k)) << m.name;
  }
  EXPECT_EQ(dm(own).trie, dm(k).trie);
  EXPECT_EQ(dm(own).mask_cache->value.entry_cap, std::optional<size_t>(7));
  EXPECT_EQ(dm(shared).mask_cache_entry_count_for_testing(), 1u);
  EXPECT_EQ(dm(own).mask_cache_entry_count_for_testing(), 0u);
  // Detaching in place leaves the copies made before on the old memos.
  const Constraint later = k.clone();
  k.detach_caches();
  EXPECT_EQ(dm(later).mask_cache_entry_count_for_testing(), 1u);
  EXPECT_EQ(dm(k).mask_cache_entry_count_for_testing(), 0u);
}

// 0 -a-> 1 -b-> 2, plus a chain when `extra` > 0.
lexer::Tokenizer chain_tokenizer(uint32_t states) {
  lexer::DFA dfa = lexer::DFA::new_(states);
  for (uint32_t s = 0; s + 1 < states; ++s) dfa.add_transition(s, static_cast<uint8_t>('a' + s % 2), s + 1);
  return lexer::Tokenizer::from_parts(std::move(dfa), 1, nullptr);
}

TEST(ConstraintFastTransitions, LayoutBySize) {
  for (uint32_t n : {3u, 16384u, 16385u}) {
    Constraint k;
    k.tokenizer = std::make_shared<const lexer::Tokenizer>(chain_tokenizer(n));
    const FastTokenizerTransitions t = k.compute_tokenizer_fast_transitions();
    EXPECT_EQ(t.state_count(), n);
    if (n <= 16384) {
      EXPECT_TRUE(t.is_flat16()) << n;
    } else {
      EXPECT_TRUE(std::holds_alternative<DenseTransitions>(t.repr())) << n;
    }
    for (uint32_t s : {0u, 1u, n - 1, n, n + 5}) {
      for (int b : {'a', 'b', 'c'}) {
        EXPECT_EQ(t.transition(*k.tokenizer, s, static_cast<uint8_t>(b)),
                  k.tokenizer->get_transition(s, static_cast<uint8_t>(b)))
            << n << " " << s << " " << b;
      }
    }
  }
}

TEST(ConstraintFastTransitions, EveryLayoutAgreesWithTheTokenizer) {
  const lexer::Tokenizer tok = chain_tokenizer(4);
  std::vector<uint32_t> flat(4 * 256, kUnmapped);
  DenseTransitions dense;
  dense.rows.resize(4);
  for (uint32_t s = 0; s < 4; ++s) {
    tok.fill_transition_row(s, dense.rows[s]);
    std::copy(dense.rows[s].begin(), dense.rows[s].end(), flat.begin() + s * 256);
  }
  HybridTransitions hybrid{{0, kUnmapped, 1, kUnmapped}, {dense.rows[0], dense.rows[2]}};
  const FastTokenizerTransitions tables[] = {
      FastTokenizerTransitions(dense),
      FastTokenizerTransitions(FlatU32Transitions{std::make_shared<const std::vector<uint32_t>>(flat)}),
      FastTokenizerTransitions(FallbackTransitions{4}),
      FastTokenizerTransitions(hybrid),
  };
  for (const auto& t : tables) {
    EXPECT_EQ(t.state_count(), 4u);
    for (uint32_t s = 0; s < 6; ++s) {
      for (int b = 0; b < 256; ++b) {
        ASSERT_EQ(t.transition(tok, s, static_cast<uint8_t>(b)), tok.get_transition(s, static_cast<uint8_t>(b)));
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::runtime
