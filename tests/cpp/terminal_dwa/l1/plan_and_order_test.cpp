// The L1 implementation plan and kernel choice, the identity order, the flat
// table and token-bounded trie cache, and the once-read L1 switch readings.
#include <gtest/gtest.h>

#include <cstdio>

#include "terminal_dwa/l1/l1_fixture.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/terminal_dwa/l1/flat_transition_table.hpp"
#include "zorvane/terminal_dwa/l1/identity_order.hpp"
#include "zorvane/terminal_dwa/l1/implementations/plan.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/finite_kernel.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/projected_build.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/vocab_equivalence.hpp"
#include "zorvane/terminal_dwa/l1/l1_switches.hpp"

namespace zorvane::terminal_dwa::testing {
namespace {

using l1::Implementation;
using test_support::ScopedEnv;

TEST(L1Plan, ParsesEverySpelling) {
  const std::pair<const char*, Implementation> cases[] = {
      {"projected", Implementation::Projected}, {"single-group", Implementation::Projected},
      {"prefix-dfa", Implementation::Projected}, {"QUOTIENT", Implementation::Quotient},
      {"established", Implementation::Quotient}, {"hybrid", Implementation::Auto},
      {"ref", Implementation::Scalar},           {"optimized", Implementation::Trie},
      {"dag", Implementation::Bulk},             {"  Dense\t", Implementation::Dense},
      {"chunked", Implementation::Dense},        {"weighted", Implementation::Frontier},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(l1::parse_implementation(text), want) << text;
  EXPECT_EQ(invariant_message([] { (void)l1::parse_implementation(""); }),
            "unknown L1 implementation \"\"; expected projected, quotient, auto, scalar, trie, bulk, dense, or frontier");
  EXPECT_EQ(invariant_message([] { (void)l1::parse_implementation(" YES "); }),
            "unknown L1 implementation \"yes\"; expected projected, quotient, auto, scalar, trie, bulk, dense, or "
            "frontier");
}

TEST(L1Plan, FromEnvironment) {
  struct Case {
    const char* partitions;
    const char* implementation;
    const char* check;
    const char* label;
    Implementation want;
    std::optional<Implementation> want_check;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "p1", Implementation::Projected, std::nullopt},
      {nullptr, nullptr, "true", "p1", Implementation::Projected, Implementation::Quotient},
      {nullptr, "quotient", "1", "p1", Implementation::Quotient, Implementation::Projected},
      {nullptr, nullptr, "auto", "p1", Implementation::Projected, Implementation::Auto},
      {nullptr, nullptr, " None ", "p1", Implementation::Projected, std::nullopt},
      {nullptr, nullptr, "", "p1", Implementation::Projected, std::nullopt},
      {"p1, p2", "bulk", "true", "p2", Implementation::Bulk, Implementation::Quotient},
      {"p1, p2", "bulk", "true", "p3", Implementation::Projected, std::nullopt},
      {"P1", "bulk", nullptr, "p1", Implementation::Projected, std::nullopt},
      {"", "bulk", nullptr, "", Implementation::Bulk, std::nullopt},
      {"", "bulk", nullptr, "p1", Implementation::Projected, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + (c.implementation ? c.implementation : "-") + " " +
                 (c.check ? c.check : "-"));
    ScopedEnv a("ZORVANE_L1_EXPERIMENT_PARTITIONS", c.partitions);
    ScopedEnv b("ZORVANE_L1_IMPLEMENTATION", c.implementation);
    ScopedEnv d("ZORVANE_L1_CHECK_AGAINST", c.check);
    const auto plan = l1::Plan::from_env(c.label);
    EXPECT_EQ(plan.implementation, c.want);
    EXPECT_EQ(plan.check_against, c.want_check);
  }
  ScopedEnv d("ZORVANE_L1_CHECK_AGAINST", "projected");
  EXPECT_NE(invariant_message([] { (void)l1::Plan::from_env("p1"); })
                .find("L1 cannot check an implementation against itself\n  left: Some(Projected)\n right: "
                      "Some(Projected)"),
            std::string::npos);
  ScopedEnv e("ZORVANE_L1_CHECK_AGAINST", "yes");
  EXPECT_NE(invariant_message([] { (void)l1::Plan::from_env("p1"); }).find("unknown L1 implementation \"yes\""),
            std::string::npos);
}

// An implementation this build does not hold runs the projected builder and
// says so; the result is the projected one.
TEST(L1Plan, UnbuiltImplementationFallsBackToProjected) {
  L1Partition part(tokenizer_of({"ab", "[a-c]+"}), l1_vocab_of({"a", "ab", "c"}));
  ScopedEnv impl("ZORVANE_L1_IMPLEMENTATION", "quotient");
  ScopedEnv check("ZORVANE_L1_CHECK_AGAINST", "trie");
  ScopedEnv profile("ZORVANE_PROFILE_L1_IMPLEMENTATIONS", "");
  ::testing::internal::CaptureStderr();
  const auto plan = l1::Plan::from_env("p0");
  const auto r = l1::build_with_plan(part.input(), plan.implementation, plan.check_against);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(compare_with_oracle(part.input(), r), "");
  EXPECT_NE(err.find("[zorvane/profile][l1_implementation_fallback] partition=p0 role=implementation "
                     "requested=Quotient resolved=Projected reason=not_built"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("role=checker requested=Trie resolved=None"), std::string::npos) << err;
  EXPECT_NE(err.find("[zorvane/profile][l1_implementation] partition=p0 selected=Quotient resolved=Projected "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("checker=Some(Trie) resolved_checker=None check_ms=0.000"), std::string::npos) << err;
}

// Kernel choice: named lists, the small p2 rule, the kernel switch and the
// automatic rule's boundaries.
TEST(L1ProjectedKernel, Choice) {
  using K = l1::projected::ProjectedKernel;
  // 70 terminals, all active; `tokens` tokens over `bytes` distinct bytes.
  auto partition = [](size_t terminals, size_t tokens, size_t bytes) {
    std::vector<std::string> pats(terminals, "x");
    std::vector<std::string> vocab;
    for (size_t i = 0; i < tokens; ++i) {
      std::string t;
      for (size_t k = i;; k /= bytes) {
        t.push_back(static_cast<char>(1 + k % bytes));
        if (k < bytes) break;
      }
      vocab.push_back(t);
    }
    return std::make_unique<L1Partition>(tokenizer_of(pats), l1_vocab_of(vocab));
  };
  struct Case {
    const char* name;
    size_t terminals, tokens, bytes;
    const char* label;
    K want;
  };
  const Case cases[] = {
      {"64 active", 64, 100, 10, "p0", K::Residual},   {"65 active", 65, 100, 10, "p0", K::Finite},
      {"32 tokens", 70, 32, 10, "p0", K::Residual},    {"33 tokens", 70, 33, 10, "p0", K::Finite},
      {"18001 tokens", 70, 18001, 200, "p0", K::Residual}, {"18000 tokens", 70, 18000, 200, "p0", K::Finite},
      {"129 bytes", 120, 3001, 129, "p0", K::Residual}, {"128 bytes", 120, 3001, 128, "p0", K::Finite},
      {"p1", 70, 100, 10, "p1", K::Residual},          {"p9 96", 96, 100, 10, "p9", K::Residual},
      {"p9 97", 97, 100, 10, "p9", K::Finite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto part = partition(c.terminals, c.tokens, c.bytes);
    part->label = c.label;
    EXPECT_EQ(l1::projected::projected_kernel(part->input()), c.want);
  }
  auto part = partition(70, 100, 10);
  // p1 with an identity order skips its rule.
  part->label = "p1";
  auto in = part->input();
  const auto order = l1::l1_identity_vocab_order(part->vocab);
  in.identity_order = order.get();
  EXPECT_EQ(l1::projected::projected_kernel_auto(in), K::Finite);
  // Lists: residual wins over finite.
  part->label = "p7";
  {
    ScopedEnv r("ZORVANE_L1_PROJECTED_RESIDUAL_PARTITIONS", "p3, p7 ");
    ScopedEnv f("ZORVANE_L1_PROJECTED_FINITE_PARTITIONS", "p7");
    EXPECT_EQ(l1::projected::projected_kernel(part->input()), K::Residual);
  }
  // Small p2 rule: 40 states or fewer is finite unless switched off.
  auto small = partition(1, 5, 3);
  small->label = "p2";
  EXPECT_EQ(l1::projected::projected_kernel(small->input()), K::Finite);
  {
    ScopedEnv off("ZORVANE_P2_FINITE_PROJECTED", "FALSE");
    EXPECT_EQ(l1::projected::projected_kernel(small->input()), K::Residual);
  }
  {
    ScopedEnv on("ZORVANE_P2_FINITE_PROJECTED", "");
    EXPECT_EQ(l1::projected::projected_kernel(small->input()), K::Finite);
  }
  {
    ScopedEnv limit("ZORVANE_P2_FINITE_MAX_TOKENIZER_STATES", "1");
    EXPECT_EQ(l1::projected::projected_kernel(small->input()), K::Residual);
  }
  {
    ScopedEnv k("ZORVANE_L1_PROJECTED_KERNEL", " RESIDUAL ");
    EXPECT_EQ(l1::projected::projected_kernel(part->input()), K::Residual);
  }
  ScopedEnv k("ZORVANE_L1_PROJECTED_KERNEL", "Fast");
  EXPECT_EQ(invariant_message([&] { (void)l1::projected::projected_kernel(part->input()); }),
            "unknown ZORVANE_L1_PROJECTED_KERNEL=\"fast\"; expected auto, finite, or residual");
}

TEST(L1ProjectedKernel, SwitchThresholdsAndVocabularyMap) {
  L1Partition part(tokenizer_of({"a"}), l1_vocab_of({"a", "b"}));
  auto in = part.input();
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"p1", 3500}, {"p5", std::nullopt}, {"single_terminal_global", std::nullopt}, {"p0", std::nullopt}};
  for (const auto& [label, want] : cases) {
    in.partition = label;
    EXPECT_EQ(l1::projected::residual_finite_switch_states(in), want) << label;
    EXPECT_EQ(l1::projected::vocab_only_residual_finite_switch_states(in), want) << label;
  }
  // Partition p5 switches at 4000 tokens and more.
  {
    std::vector<std::string> many(4000);
    for (size_t i = 0; i < many.size(); ++i) many[i] = std::to_string(i);
    L1Partition big(tokenizer_of({"a"}), l1_vocab_of(many));
    big.label = "p5";
    EXPECT_EQ(l1::projected::residual_finite_switch_states(big.input()), 50000u);
    EXPECT_EQ(l1::projected::vocab_only_residual_finite_switch_states(big.input()), 200000u);
    many.pop_back();
    L1Partition small(tokenizer_of({"a"}), l1_vocab_of(many));
    small.label = "p5";
    EXPECT_EQ(l1::projected::residual_finite_switch_states(small.input()), std::nullopt);
  }
  in.partition = "p1";
  const auto order = l1::l1_identity_vocab_order(part.vocab);
  in.identity_order = order.get();
  EXPECT_EQ(l1::projected::residual_finite_switch_states(in), std::nullopt);
  EXPECT_FALSE(l1::projected::preordered_vocab_map_enabled(part.tokenizer, order.get()));
  EXPECT_TRUE(l1::projected::preordered_vocab_map_enabled(part.tokenizer, nullptr));
  ScopedEnv limit("ZORVANE_L1_SMALL_PREPARED_VOCAB_MAX_TOKENIZER_STATES", "1");
  EXPECT_FALSE(l1::projected::preordered_vocab_map_enabled(part.tokenizer, nullptr));
  ScopedEnv force("ZORVANE_L1_PREORDERED_VOCAB_MAP", "yes");
  EXPECT_TRUE(l1::projected::preordered_vocab_map_enabled(part.tokenizer, order.get()));
  // The membership precheck stops as soon as the sum passes the limit.
  in.identity_order = nullptr;
  const auto [sum, exceeded] = l1::projected::projected_root_membership_precheck(in, 0);
  EXPECT_TRUE(exceeded);
  EXPECT_EQ(sum, 1u);
}

std::vector<std::string> order_strings(const l1::L1IdentityVocabOrder& o) {
  std::vector<std::string> out;
  for (size_t p = 0; p < o.size(); ++p) {
    const auto b = o.bytes_at(p);
    out.emplace_back(b.begin(), b.end());
  }
  return out;
}

TEST(L1IdentityOrder, OrderPositionsAndBuckets) {
  {
    const auto o = l1::l1_identity_vocab_order(l1_vocab_of({}));
    EXPECT_EQ(o->size(), 0u);
    EXPECT_EQ(*o->position_of_token, (std::vector<uint32_t>{0xFFFFFFFFu}));
    for (const auto& b : o->buckets->first_byte_positions) EXPECT_TRUE(b.empty());
  }
  // ids: 0 "b", 1 "ab", 2 "", 3 "a", 4 "abd", 5 "abc", 6 "a", 8 "\xff"
  std::vector<vocab::TokenBytes> pairs;
  const std::vector<std::pair<uint32_t, std::string>> tokens = {{0, "b"},   {1, "ab"},  {2, ""},  {3, "a"},
                                                                {4, "abd"}, {5, "abc"}, {6, "a"}, {8, "\xff"}};
  for (const auto& [id, s] : tokens) pairs.push_back({id, std::vector<uint8_t>(s.begin(), s.end())});
  const auto v = vocab::Vocab::new_(pairs);
  const auto o = l1::l1_identity_vocab_order(v);
  EXPECT_EQ(o.get(), l1::l1_identity_vocab_order(v).get());
  EXPECT_EQ(order_strings(*o), (std::vector<std::string>{"", "a", "a", "ab", "abc", "abd", "b", "\xff"}));
  EXPECT_EQ(*o->sorted_token_ids, (std::vector<uint32_t>{2, 3, 6, 1, 5, 4, 0, 8}));
  EXPECT_EQ(*o->position_of_token, (std::vector<uint32_t>{6, 3, 0, 1, 5, 4, 2, 0xFFFFFFFFu, 7}));
  const auto& b = *o->buckets;
  EXPECT_EQ(b.empty_token_positions, (std::vector<uint64_t>{0}));
  EXPECT_EQ(b.first_byte_positions['a'], (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  // Suffixes "", "", "b", "bc", "bd".
  EXPECT_EQ(b.suffix_lcps['a'], (std::vector<uint64_t>{0, 0, 0, 1, 1}));
  EXPECT_TRUE(b.has_single_byte_token['a']);
  EXPECT_TRUE(b.has_single_byte_token[0xff]);
  EXPECT_TRUE(l1::byte_words_contains(b.second_byte_sets['a'], 'b'));
  EXPECT_FALSE(l1::byte_words_contains(b.second_byte_sets['a'], 'c'));
  EXPECT_TRUE(l1::byte_words_contains(b.suffix_byte_sets['a'], 'd'));
  // Exact groups: both ids of "a", none for an absent string.
  const std::vector<std::vector<uint8_t>> strings = {{'a'}, {'z'}, {}};
  EXPECT_EQ(*l1::cached_l1_exact_token_groups(v, strings),
            (std::vector<std::vector<uint32_t>>{{3, 6}, {}, {2}}));
  EXPECT_FALSE(l1::cached_l1_exact_token_groups(l1_vocab_of({"q"}), strings));

  // A sub-vocabulary derives its order by filtering.
  const auto sub = vocab::Vocab::new_({{5, {'a', 'b', 'c'}}, {0, {'b'}}, {6, {'a'}}});
  const auto so = l1::derive_l1_identity_vocab_order_from_parent(*o, sub);
  EXPECT_EQ(order_strings(*so), (std::vector<std::string>{"a", "abc", "b"}));
  EXPECT_EQ(*so->position_of_token, (std::vector<uint32_t>{2, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                                           0xFFFFFFFFu, 1, 0}));
  EXPECT_EQ(sub.vocab_derived_cache_get_internal<l1::L1IdentityVocabOrder>(), nullptr);
  const auto beyond = vocab::Vocab::new_({{9, {'a'}}});
  EXPECT_EQ(invariant_message([&] { (void)l1::derive_l1_identity_vocab_order_from_parent(*o, beyond); }),
            "subset token missing from parent order");
  const auto missing = vocab::Vocab::new_({{7, {'a'}}});
  EXPECT_NE(invariant_message([&] { (void)l1::derive_l1_identity_vocab_order_from_parent(*o, missing); }), "");

  // The child's lexical entry order comes from the parent's positions.
  const auto child = vocab::Vocab::new_({{0, {'b'}}, {1, {'a', 'b'}}, {3, {'a'}}});
  const std::vector<uint32_t> ids = {0, 1, 3};
  l1::inherit_l2p_lexical_entry_order(v, child, ids);
  const auto lex = child.vocab_derived_cache_get_internal<l1::VocabLexicalEntryOrder>();
  ASSERT_TRUE(lex);
  EXPECT_EQ(lex->order, (std::vector<uint32_t>{2, 1, 0}));
  const auto orphan = vocab::Vocab::new_({{0, {'b'}}});
  l1::inherit_l2p_lexical_entry_order(orphan, child, ids);  // no parent order: nothing happens
}

TEST(L1FlatTable, RowsAndTrieCache) {
  L1Partition part(tokenizer_of({"ab", "c"}), l1_vocab_of({"a"}));
  const auto& t = part.table;
  ASSERT_EQ(t.size(), size_t{part.tokenizer.num_states()} * 256);
  for (uint32_t s = 0; s < part.tokenizer.num_states(); ++s) {
    for (uint32_t b = 0; b < 256; ++b) {
      EXPECT_EQ(t[s * 256 + b], part.tokenizer.get_transition(s, static_cast<uint8_t>(b)));
    }
  }
  std::vector<std::string> many(20000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = std::to_string(i);
  const auto at_limit = l1_vocab_of(many);
  const auto trie = l1::l1_token_bounded_analysis_trie(at_limit);
  ASSERT_TRUE(trie);
  EXPECT_EQ(l1::l1_token_bounded_analysis_trie(at_limit).get(), trie.get());
  many.push_back("x");
  const auto over = l1_vocab_of(many);
  EXPECT_FALSE(l1::l1_token_bounded_analysis_trie(over));
  EXPECT_FALSE(l1::l1_token_bounded_analysis_trie(over));
}

TEST(L1Switches, Readings) {
  EXPECT_EQ(l1::parse_l1_partition_list(" p3 ,, p7"), (std::vector<std::string>{"p3", "p7"}));
  EXPECT_TRUE(l1::parse_l1_partition_list(std::nullopt).empty());
  const std::pair<const char*, bool> fast[] = {{"off", false}, {"No", false}, {"FALSE", false}, {"0", false},
                                               {"", true},     {"on", true},  {"x", true}};
  for (const auto& [v, want] : fast) EXPECT_EQ(l1::parse_fast_projected_override(std::string(v)), want) << v;
  const std::pair<const char*, bool> seq[] = {{"off", true}, {"no", true}, {"False", false}, {" 0 ", false}, {"", true}};
  for (const auto& [v, want] : seq) EXPECT_EQ(l1::parse_sequential_group_assembly(std::string(v)), want) << v;
  EXPECT_FALSE(l1::parse_sequential_group_assembly(std::nullopt));
  EXPECT_TRUE(l1::skip_max_length_for_partition("p5"));
  EXPECT_TRUE(l1::skip_l1_max_length_for_partition("p4"));
  EXPECT_FALSE(l1::skip_l1_max_length_for_partition("p2"));

  struct Horizon {
    uint64_t states, tokens;
    bool want;
  };
  const Horizon horizon[] = {{4000, 50000, true},  {100000, 50000, true}, {3999, 90000, false},
                             {100001, 90000, false}, {5000, 49999, false}};
  for (const auto& h : horizon) {
    EXPECT_EQ(l1::l1_remaining_horizon_quotients_enabled(h.states, h.tokens), h.want) << h.states << " " << h.tokens;
  }
  ScopedEnv off("ZORVANE_DISABLE_L1_REMAINING_HORIZON_QUOTIENTS", "");
  EXPECT_FALSE(l1::l1_remaining_horizon_quotients_enabled(4000, 50000));
}

}  // namespace
}  // namespace zorvane::terminal_dwa::testing
