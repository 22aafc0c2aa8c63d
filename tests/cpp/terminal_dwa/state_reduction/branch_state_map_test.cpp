// Branch state maps and materialised branch tokenizers: the selection rules,
// the inactive-component map, and the promise of a materialised tokenizer:
// for the branch's active terminals every token scans alike from a full
// state and from its materialised image.
#include <gtest/gtest.h>

#include <string>

#include "state_reduction_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/state_reduction/branch_state_map.hpp"
#include "zorvane/terminal_dwa/state_reduction/switch_readers.hpp"

namespace zorvane::terminal_dwa {
namespace {

using artifact::ManyToOneIdMap;
using test_support::ScopedEnv;
using namespace testing;

TEST(BranchStateMap, StructuralBranchTokenizerWindows) {
  struct Case {
    const char* branch;
    uint64_t v, a, s;
    bool selected;
  } cases[] = {
      {"p0.l1", 2000, 4, 5000, true},
      {"p0.l1", 2000, 5, 5000, false},
      {"p4.l1", 20'000, 180, 40'000, true},
      {"p4.l1", 20'000, 40, 70'000, true},
      {"p4.l1", 20'000, 150, 12'000, false},  // the named row decides alone
      {"p2.l1", 80'000, 30, 60'000, true},
      {"p7.l1", 10'000, 150, 12'000, true},
      {"p7.l2p", 10'000, 150, 12'000, false},
      {"l1", 10'000, 150, 12'000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(structural_branch_tokenizer_selected(c.branch, c.v, c.a, c.s), c.selected) << c.branch << " " << c.a;
  }
  {
    ScopedEnv on("ZORVANE_STRUCTURAL_BRANCH_TOKENIZER", "yes");
    ScopedEnv filter("ZORVANE_STRUCTURAL_BRANCH_TOKENIZER_FILTER", " p3 ,");
    EXPECT_TRUE(structural_branch_tokenizer_selected("p3.l2p", 1, 1, 1));
    EXPECT_FALSE(structural_branch_tokenizer_selected("p0.l1", 2000, 4, 5000));
  }
  ScopedEnv off("ZORVANE_STRUCTURAL_BRANCH_TOKENIZER", " FALSE ");
  EXPECT_FALSE(structural_branch_tokenizer_selected("p0.l1", 2000, 4, 5000));
}

TEST(BranchStateMap, FiltersAndReaders) {
  struct Case {
    std::optional<std::string> filter;
    const char* branch;
    bool selected;
  } cases[] = {
      {std::nullopt, "p0.l1", true}, {"l1", "p3.l1", true},    {"l1", "p3.l2p", false},
      {",", "p0.l1", false},         {"", "p0.l1", false},     {" x , p0. ", "p0.l2p", true},
  };
  for (const auto& c : cases) EXPECT_EQ(branch_filter_selects(c.filter, c.branch), c.selected) << c.branch;
  EXPECT_TRUE(label_filter_selects(" , p1, ,p3", "p3"));
  EXPECT_FALSE(label_filter_selects(" , p1, ,p3", "p"));
  EXPECT_FALSE(label_filter_selects("", "p0"));
  for (const char* off : {"", " 0 ", "False"}) EXPECT_FALSE(lenient_word_on(off)) << off;
  for (const char* on : {"no", "off", "1", "x"}) EXPECT_TRUE(lenient_word_on(on)) << on;

  EXPECT_FALSE(materialize_branch_active_tokenizer_selected("p0.l1"));
  ScopedEnv on("ZORVANE_MATERIALIZE_BRANCH_ACTIVE_TOKENIZER", "1");
  EXPECT_TRUE(materialize_branch_active_tokenizer_selected("p0.l1"));
  ScopedEnv filter("ZORVANE_MATERIALIZE_BRANCH_ACTIVE_TOKENIZER_FILTER", "l2p");
  EXPECT_FALSE(materialize_branch_active_tokenizer_selected("p0.l1"));
}

TEST(BranchStateMap, MaterializedAcceptance) {
  EXPECT_TRUE(materialized_tokenizer_accepted(20'000, 18'000, 14'400));
  EXPECT_FALSE(materialized_tokenizer_accepted(20'000, 18'000, 14'399));
  EXPECT_FALSE(materialized_tokenizer_accepted(20'000, 19'000, 19'000));  // saving 1000
  EXPECT_FALSE(materialized_tokenizer_accepted(20'000, 20'000, 20'000));
}

// Terminal 0 is a long repeat the branch does not observe. The stable map
// over the raw lexer still counts along it (each state is a different
// distance from the repeat's end); the k-bounded map sees only the active
// terminals and folds it.
const std::vector<std::string> kBranchGrammar = {"[ab]{0,1100}", "c+", "ac", "b?c"};
const bool kActive[] = {false, true, true, true};

TEST(BranchStateMap, ActiveStateMapPolicyModesAndSaving) {
  ScopedEnv mode("ZORVANE_BRANCH_ACTIVE_STATE_MAP_MODE", "kbounded");
  const lexer::Tokenizer t = tokenizer_of_exprs(exprs_of(kBranchGrammar));
  const vocab::Vocab vocab = vocab_of({"a", "b", "c", "ac", "bc", "cc", "abc"});
  // Without the filter the automatic policy wants an ".l1" branch with at
  // least 128 active terminals.
  EXPECT_FALSE(build_branch_active_state_map(t, vocab, kActive, nullptr, "p0.l2p", false));
  EXPECT_FALSE(build_branch_active_state_map(t, vocab, kActive, nullptr, "p0.l1", false));
  const auto bypassed = build_branch_active_state_map(t, vocab, kActive, nullptr, "p0.l1", true);
  ASSERT_TRUE(bypassed.has_value());
  EXPECT_LE(bypassed->first.num_internal() + 512, t.num_states());
  {
    ScopedEnv filter("ZORVANE_BRANCH_ACTIVE_STATE_MAP_FILTER", "l1");
    ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
    for (const char* branch : {"p0.l1", "p3.l1"}) {
      ::testing::internal::CaptureStderr();
      EXPECT_TRUE(build_branch_active_state_map(t, vocab, kActive, nullptr, branch, false)) << branch;
      const std::string line = ::testing::internal::GetCapturedStderr();
      EXPECT_NE(line.find(std::string("[zorvane/profile][branch_active_state_map] branch=") + branch + " mode=kbounded"),
                std::string::npos)
          << line;
      EXPECT_NE(line.find("requires_fast_projected=false"), std::string::npos) << line;
    }
    EXPECT_FALSE(build_branch_active_state_map(t, vocab, kActive, nullptr, "p0.l2p", true));
  }
  {
    ScopedEnv stable("ZORVANE_BRANCH_ACTIVE_STATE_MAP_MODE", "stable");
    EXPECT_FALSE(build_branch_active_state_map(t, vocab, kActive, nullptr, "p0.l1", true));
  }
  {
    ScopedEnv wrong("ZORVANE_BRANCH_ACTIVE_STATE_MAP_MODE", "Stable");
    try {
      build_branch_active_state_map(t, vocab, kActive, nullptr, "p0.l1", true);
      ADD_FAILURE() << "a capitalised mode word must be refused";
    } catch (const invariant::InternalInvariantViolation& e) {
      EXPECT_EQ(e.message,
                "invalid ZORVANE_BRANCH_ACTIVE_STATE_MAP_MODE=\"Stable\"; expected structural, stable, or kbounded");
    }
  }
  {
    ScopedEnv structural("ZORVANE_BRANCH_ACTIVE_STATE_MAP_MODE", "structural");
    const ManyToOneIdMap inherited = bypassed->first;
    EXPECT_FALSE(build_branch_active_state_map(t, vocab, kActive, &inherited, "p0.l1", true));
  }
  {
    ScopedEnv off("ZORVANE_BRANCH_ACTIVE_STATE_MAP", "false");
    EXPECT_FALSE(build_branch_active_state_map(t, vocab, kActive, nullptr, "p0.l1", true));
  }
  // A smaller repeat saves fewer than 512 classes.
  const lexer::Tokenizer small = tokenizer_of_exprs(exprs_of({"[ab]{0,400}", "c+", "ac", "b?c"}));
  EXPECT_FALSE(build_branch_active_state_map(small, vocab, kActive, nullptr, "p0.l1", true));
}

TEST(BranchStateMap, MaterializedTokenizerScansLikeTheFullOne) {
  ScopedEnv mode("ZORVANE_BRANCH_ACTIVE_STATE_MAP_MODE", "kbounded");
  const lexer::Tokenizer full = tokenizer_of_exprs(exprs_of(kBranchGrammar));
  for (uint32_t seed = 0; seed < 3; ++seed) {
    const vocab::Vocab vocab = vocab_of(random_tokens(seed, 60, "abc", 4 + seed));
    auto map = build_branch_active_state_map(full, vocab, kActive, nullptr, "p0.l1", true);
    ASSERT_TRUE(map.has_value());
    const ManyToOneIdMap branch_map = map->first;
    auto local = materialize_active_tokenizer(full, vocab, kActive, std::move(map->first));
    ASSERT_TRUE(local.has_value()) << seed;
    EXPECT_LT(local->tokenizer.num_states() + 1024, full.num_states());
    EXPECT_EQ(local->state_map.full_to_synthesized[0], 0u);
    expect_same_records(equivalence::FlatDfa::from_tokenizer_filtered(full, kActive),
                        equivalence::FlatDfa::from_tokenizer(local->tokenizer), local->state_map.full_to_synthesized,
                        token_texts(vocab));
    // Lifting the identity over the materialised states gives back a
    // partition no coarser than the branch map (state 0 may stand alone).
    std::vector<uint32_t> identity(local->tokenizer.num_states());
    for (uint32_t s = 0; s < identity.size(); ++s) identity[s] = s;
    const auto lifted = local->state_map.lift_internal_tsid_map(
        ManyToOneIdMap::from_original_to_internal_allowing_unmapped(identity, identity.size()));
    ASSERT_TRUE(lifted.has_value());
    for (uint32_t s = 1; s < full.num_states(); ++s) {
      EXPECT_EQ(lifted->original_to_internal[s] == lifted->original_to_internal[1],
                branch_map.original_to_internal[s] == branch_map.original_to_internal[1]);
    }
  }
  // A map that is not a congruence for the branch is refused: merging a
  // live state of "c+" into the dead class.
  const vocab::Vocab vocab = vocab_of({"a", "b", "c", "cc"});
  auto map = build_branch_active_state_map(full, vocab, kActive, nullptr, "p0.l1", true);
  ASSERT_TRUE(map.has_value());
  const uint32_t after_c = *full.step(0, 'c');
  const uint32_t after_aa = *full.step(*full.step(0, 'a'), 'a');  // only the inactive repeat is alive
  std::vector<uint32_t> o2i = map->first.original_to_internal;
  o2i[after_c] = o2i[after_aa];
  EXPECT_FALSE(materialize_active_tokenizer(
      full, vocab, kActive, ManyToOneIdMap::from_original_to_internal_allowing_unmapped(o2i, map->first.num_internal())));
}

TEST(BranchStateMap, MaterializedTokenizerOfAComponentLexer) {
  // The same grammar as one component per terminal under an epsilon root:
  // the materialised tokenizer scans like the product lexer from the start.
  const lexer::Tokenizer components = component_tokenizer_of(kBranchGrammar);
  ASSERT_TRUE(components.has_epsilon_transitions());
  const lexer::Tokenizer product = tokenizer_of_exprs(exprs_of(kBranchGrammar));
  const vocab::Vocab vocab = vocab_of(random_tokens(5, 60, "abc", 5));
  auto map = build_branch_active_state_map(components, vocab, kActive, nullptr, "p0.l1", true);
  ASSERT_TRUE(map.has_value());
  auto local = materialize_active_tokenizer(components, vocab, kActive, std::move(map->first));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->state_map.full_to_synthesized[0], 0u);
  const auto product_view = equivalence::FlatDfa::from_tokenizer_filtered(product, kActive);
  const auto local_view = equivalence::FlatDfa::from_tokenizer(local->tokenizer);
  const LongestMatchOracle product_oracle(product_view, nullptr, true, false);
  const LongestMatchOracle local_oracle(local_view, nullptr, true, false);
  for (const auto& t : token_texts(vocab)) EXPECT_EQ(product_oracle.from_state(0, t), local_oracle.from_state(0, t)) << t;
}

TEST(BranchStateMap, InactiveDispatchComponentsShareOneClass) {
  const lexer::Tokenizer t = component_tokenizer_of({"[ab]{0,50}", "c+", "d"});
  const auto components = t.disjoint_dispatch_components();
  ASSERT_TRUE(components.has_value());
  const bool active[] = {false, true, false};
  const auto map = inactive_dispatch_component_state_map(t, active);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->original_to_internal[0], 0u);
  auto observes = [&](uint32_t s) {
    for (uint64_t x : t.matched_terminals_iter(s)) if (x == 1) return true;
    for (uint64_t x : t.possible_future_terminals_iter(s)) if (x == 1) return true;
    return false;
  };
  std::optional<uint32_t> shared_class;
  for (const auto& component : *components) {
    const bool is_active = std::any_of(component.begin(), component.end(), observes);
    for (uint32_t s : component) {
      const uint32_t c = map->original_to_internal[s];
      if (is_active) {
        EXPECT_EQ(map->internal_to_originals[c], std::vector<uint32_t>{s});
      } else {
        if (!shared_class) shared_class = c;
        EXPECT_EQ(c, *shared_class);
      }
    }
  }
  ASSERT_TRUE(shared_class.has_value());
  EXPECT_EQ(map->representative_original_ids[*shared_class], map->internal_to_originals[*shared_class].front());
  EXPECT_GT(map->internal_to_originals[*shared_class].size(), 50u);

  // The branch form is off by default, obeys its filter and must beat the
  // inherited map.
  EXPECT_FALSE(inactive_component_branch_state_map(t, active, nullptr, "p0.l1"));
  ScopedEnv on("ZORVANE_INACTIVE_COMPONENT_BRANCH_STATE_MAP", "on");
  const auto branch = inactive_component_branch_state_map(t, active, nullptr, "p0.l1");
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(branch->first, *map);
  const ManyToOneIdMap coarse = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      std::vector<uint32_t>(t.num_states(), 0), 1);
  EXPECT_FALSE(inactive_component_branch_state_map(t, active, &coarse, "p0.l1"));
  {
    ScopedEnv comma("ZORVANE_INACTIVE_COMPONENT_BRANCH_STATE_MAP_FILTER", ",");
    EXPECT_FALSE(inactive_component_branch_state_map(t, active, nullptr, "p0.l1"));
  }
  ScopedEnv disabled("ZORVANE_DISABLE_INACTIVE_COMPONENT_STATE_MAP", "");
  EXPECT_FALSE(inactive_dispatch_component_state_map(t, active));
}

}  // namespace
}  // namespace zorvane::terminal_dwa
