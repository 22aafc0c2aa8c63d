// The L2P switch readers, the strict-reference decisions and the
// suppression guards.
#include <gtest/gtest.h>

#include <stdexcept>

#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/driver/l2p_switches.hpp"

namespace zorvane::terminal_dwa::l2p {
namespace {

using test_support::ScopedEnv;

constexpr Suppressed kAll[] = {
    Suppressed::TerminalInterchangeabilityStrictReference, Suppressed::TerminalInterchangeability,
    Suppressed::GlobalTokenPosition,                       Suppressed::FirstByteVocabFactor,
    Suppressed::LocalSharedEquivBase,                      Suppressed::VocabInplaceDisallowedIntersection,
    Suppressed::VocabReuseDenseDisallowedSlots,            Suppressed::VocabReuseSingleTargetDisallowed,
};

TEST(L2pSwitches, InterchangeabilityStrictReferenceTreatsNoAndOffAsOn) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{" 0 ", false}, Case{"FALSE", false},
                        Case{"no", true}, Case{"off", true}, Case{"1", true}}) {
    ScopedEnv env("ZORVANE_L2P_TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE", c.value);
    EXPECT_EQ(decide_strict_references("p1", true, false).interchangeability, c.on) << (c.value ? c.value : "unset");
    // Without an interchangeability class there is nothing to check.
    EXPECT_FALSE(decide_strict_references("p1", false, false).interchangeability);
  }
}

TEST(L2pSwitches, PartitionSelectorMatchesTrimmedItemsExactly) {
  struct Case {
    const char* value;
    const char* label;
    bool on;
  };
  for (const Case& c : {Case{" p1 , p7 ", "p1", true}, Case{" p1 , p7 ", "p7", true}, Case{" p1 , p7 ", "P1", false},
                        Case{" p1 , p7 ", "p2", false}, Case{" TRUE ", "p9", true}, Case{"", "p9", true},
                        Case{"1", "p0", true}, Case{"False", "p0", false}, Case{"0", "p0", false}}) {
    EXPECT_EQ(l2p_partition_selector_enabled(std::string(c.value), c.label), c.on) << c.value << " / " << c.label;
  }
  EXPECT_FALSE(l2p_partition_selector_enabled(std::nullopt, "p0"));
}

TEST(L2pSwitches, StrictReferencePartitionFilterIsUntrimmed) {
  ScopedEnv on("ZORVANE_L2P_LOCAL_SHARED_EQUIV_BASE_STRICT_REFERENCE", "1");
  {
    ScopedEnv filter("ZORVANE_L2P_STRICT_REFERENCE_PARTITION", "p1 ");
    EXPECT_FALSE(decide_strict_references("p1", false, false).local_shared_equiv_base);
    EXPECT_TRUE(decide_strict_references("p1 ", false, false).local_shared_equiv_base);
  }
  {
    ScopedEnv filter("ZORVANE_L2P_STRICT_REFERENCE_PARTITION", "p1");
    EXPECT_TRUE(decide_strict_references("p1", false, false).local_shared_equiv_base);
    EXPECT_FALSE(decide_strict_references("p2", false, false).local_shared_equiv_base);
  }
  EXPECT_TRUE(decide_strict_references("p2", false, false).local_shared_equiv_base);
}

TEST(L2pSwitches, FirstByteFactorDecisionFollowsTheFactorRule) {
  ScopedEnv check("ZORVANE_L2P_FIRST_BYTE_VOCAB_FACTOR_STRICT_REFERENCE", "1");
  // The partition filter is not consulted for this decision.
  ScopedEnv filter("ZORVANE_L2P_STRICT_REFERENCE_PARTITION", "elsewhere");
  {
    ScopedEnv unset("ZORVANE_ENABLE_L2P_FIRST_BYTE_VOCAB_FACTOR", nullptr);
    EXPECT_TRUE(decide_strict_references("boundary_shard3", false, false).first_byte_vocab_factor);
    EXPECT_FALSE(decide_strict_references("p3", false, false).first_byte_vocab_factor);
  }
  {
    ScopedEnv off("ZORVANE_ENABLE_L2P_FIRST_BYTE_VOCAB_FACTOR", "0");
    EXPECT_FALSE(decide_strict_references("boundary_shard3", false, false).first_byte_vocab_factor);
  }
  {
    ScopedEnv on("ZORVANE_ENABLE_L2P_FIRST_BYTE_VOCAB_FACTOR", "p3");
    EXPECT_TRUE(decide_strict_references("p3", false, false).first_byte_vocab_factor);
    SuppressionGuard guard(Suppressed::FirstByteVocabFactor);
    EXPECT_FALSE(decide_strict_references("p3", false, false).first_byte_vocab_factor);
  }
}

TEST(L2pSwitches, SelectorDecisionsAndGlobalViews) {
  ScopedEnv a("ZORVANE_VOCAB_INPLACE_DISALLOWED_INTERSECTION_STRICT_REFERENCE", "p4");
  ScopedEnv b("ZORVANE_VOCAB_REUSE_DENSE_DISALLOWED_SLOTS_STRICT_REFERENCE", "p4,p5");
  ScopedEnv c("ZORVANE_VOCAB_REUSE_SINGLE_TARGET_DISALLOWED_STRICT_REFERENCE", "true");
  ScopedEnv g("ZORVANE_L2P_GLOBAL_TOKEN_POSITION_STRICT_REFERENCE", "yes");
  const auto p4 = decide_strict_references("p4", false, true);
  EXPECT_TRUE(p4.inplace_disallowed_intersection && p4.dense_disallowed_slots && p4.single_target_disallowed &&
              p4.global_token_position);
  const auto p5 = decide_strict_references("p5", false, false);
  EXPECT_FALSE(p5.inplace_disallowed_intersection);
  EXPECT_TRUE(p5.dense_disallowed_slots && p5.single_target_disallowed);
  EXPECT_FALSE(p5.global_token_position);  // no views were built
  SuppressionGuard guard(Suppressed::VocabReuseSingleTargetDisallowed);
  EXPECT_FALSE(decide_strict_references("p5", false, false).single_target_disallowed);
}

TEST(L2pSwitches, GuardsRestoreCountersAlsoWhenTheBuildUnwinds) {
  try {
    SuppressionGuard outer(Suppressed::TerminalInterchangeabilityStrictReference);
    for (Suppressed s : kAll) {
      SuppressionGuard inner(s);
      EXPECT_GE(suppression_depth(s), 1u);
    }
    SuppressionGuard g(Suppressed::GlobalTokenPosition);
    EXPECT_EQ(suppression_depth(Suppressed::TerminalInterchangeabilityStrictReference), 1u);
    throw std::runtime_error("baseline failed");
  } catch (const std::runtime_error&) {
  }
  for (Suppressed s : kAll) EXPECT_EQ(suppression_depth(s), 0u);
}

TEST(L2pSwitches, UnbalancedGuardStopsWithItsMessage) {
  for (Suppressed s : kAll) {
    try {
      SuppressionGuard g(s);
      suppression_depth(s) = 0;
    } catch (const invariant::InternalInvariantViolation& e) {
      EXPECT_EQ(e.message, unbalanced_suppression_message(s));
      EXPECT_NE(e.message.find("unbalanced"), std::string::npos);
      continue;
    }
    ADD_FAILURE() << "no failure for " << unbalanced_suppression_message(s);
  }
}

TEST(L2pSwitches, CompactionAndMinimisationSwitches) {
  EXPECT_TRUE(core_compaction_merge_only("p0"));
  EXPECT_FALSE(core_compaction_merge_only("p1"));
  {
    ScopedEnv forced("ZORVANE_FORCE_ORDERED_L2P_CORE_COMPACT", "p0");
    ScopedEnv merge("ZORVANE_L2P_CORE_COMPACT_MERGE_ONLY", "1");
    EXPECT_FALSE(core_compaction_merge_only("p0"));
    EXPECT_TRUE(core_compaction_merge_only("p1"));
  }
  struct Case {
    const char* value;
    bool skip;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", true}, Case{" 1 ", true}, Case{"TRUE", true},
                        Case{"0", false}, Case{"yes", false}}) {
    ScopedEnv env("ZORVANE_SKIP_L2P_MINIMIZE", c.value);
    EXPECT_EQ(skip_l2p_minimize(), c.skip) << (c.value ? c.value : "unset");
  }
}

TEST(L2pSwitches, TimingProfileOnAnyOfThreeSwitches) {
  ScopedEnv a("ZORVANE_PROFILE_COMPILE", nullptr);
  ScopedEnv b("ZORVANE_PROFILE_COMPILE_SUMMARY", nullptr);
  ScopedEnv c("ZORVANE_PROFILE_L2P_TIMING", nullptr);
  EXPECT_FALSE(l2p_timing_profile_enabled());
  for (const char* name : {"ZORVANE_PROFILE_COMPILE", "ZORVANE_PROFILE_COMPILE_SUMMARY", "ZORVANE_PROFILE_L2P_TIMING"}) {
    ScopedEnv on(name, "");
    EXPECT_TRUE(l2p_timing_profile_enabled()) << name;
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::l2p
