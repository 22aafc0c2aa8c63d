// Restoring virtual runtimes after a load: from the saved metadata list and
// by rediscovering proxy roots. Round trips against the installed tokenizer,
// the damaged-artifact texts, and fuzzed metadata.
#include <gtest/gtest.h>

#include <random>

#include "restore_test_support.hpp"
#include "zorvane/lexer/virtual_restore/virtual_restore.hpp"

namespace zorvane::lexer {
namespace {

using namespace testing;
using Kind = VirtualTokenizerRuntimeKind;

TEST(VirtualRestore, MetadataRoundTripAnswersAlike) {
  for (const Family f : {Family::Unit, Family::Binary, Family::Residual}) {
    SCOPED_TRACE(static_cast<int>(f));
    const Tokenizer original = installed(f);
    const auto metadata = original.virtual_runtime_metadata();
    ASSERT_EQ(metadata.size(), 1u);
    // Through the saved form of the list.
    const std::string encoded = encode_virtual_runtime_metadata(metadata);
    const auto decoded = decode_virtual_runtime_metadata(
        std::span(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size()));
    ASSERT_TRUE(decoded.has_value());

    Tokenizer plain = loaded_copy(original);
    ASSERT_EQ(error_of(restore_terminal_exprs_with_virtual_runtime_metadata(plain, exprs_for(f), *decoded)), "ok");
    EXPECT_EQ(plain.virtual_runtime_metadata(), metadata);
    ASSERT_NE(plain.exprs(), nullptr);
    expect_same_walks(original, plain, kAlphabet, 11);
    // One walk long enough to meet the repeat's upper bound.
    expect_same_walks(original, plain, "ab", 13, 1, 10010, false, f == Family::Residual ? "\"" : "");

    Tokenizer preserving = loaded_copy(original);
    ASSERT_EQ(error_of(restore_terminal_exprs_with_virtual_runtime_metadata_preserving_residual_coordinates(
                  preserving, exprs_for(f), *decoded)),
              "ok");
    expect_same_walks(original, preserving, kAlphabet, 12);
  }
}

TEST(VirtualRestore, PureUnitRepeatTokenizerRootedAtZero) {
  Tokenizer original = Tokenizer::from_parts(DFA::new_(1), 1, nullptr);
  ASSERT_TRUE(original.install_virtual_unit_repeat(kUnitBody, 0, 5000));
  const std::vector<Expr> exprs = {giant_expr(Family::Unit)};
  const auto metadata = original.virtual_runtime_metadata();
  ASSERT_EQ(metadata, (std::vector<VirtualTokenizerRuntimeMetadata>{{Kind::UnitRepeat, 0, 0}}));

  Tokenizer by_metadata = loaded_copy(original);
  ASSERT_EQ(error_of(restore_terminal_exprs_with_virtual_runtime_metadata(by_metadata, exprs, metadata)), "ok");
  expect_same_walks(original, by_metadata, kAlphabet, 3);

  Tokenizer rediscovered = loaded_copy(original);
  ASSERT_EQ(error_of(restore_terminal_exprs(rediscovered, exprs)), "ok");
  ASSERT_NE(rediscovered.virtual_unit_repeat(), nullptr);
  EXPECT_EQ(rediscovered.virtual_unit_repeat()->root_state(), 0u);
  expect_same_walks(original, rediscovered, kAlphabet, 4);
}

TEST(VirtualRestore, OracleBytesRoundTrip) {
  const Tokenizer original = installed(Family::Residual);
  const auto metadata = original.virtual_runtime_metadata();
  const auto* runtime = dynamic_cast<const VirtualResidualRuntime*>(original.virtual_residuals()[0].get());
  ASSERT_NE(runtime, nullptr);
  const auto bytes = runtime->serialized_bounded_code_oracle();
  ASSERT_TRUE(bytes.has_value());
  for (const bool preserve : {false, true}) {
    Tokenizer t = loaded_copy(original);
    const std::vector<TerminalOracleBytes> pairs = {{1, *bytes}};
    ASSERT_EQ(error_of(restore_terminal_exprs_with_virtual_runtime_metadata_and_oracles_preserving_coordinates(
                  t, exprs_for(Family::Residual), metadata, pairs, preserve)),
              "ok");
    expect_same_walks(original, t, kAlphabet, 21);
  }
  VirtualResidualMaskProjectionArtifact oracle;
  oracle.terminal = 1;
  oracle.oracle_bytes = *bytes;
  Tokenizer t = loaded_copy(original);
  ASSERT_EQ(error_of(restore_terminal_exprs_with_precompiled_static_residual_oracles(
                t, exprs_for(Family::Residual), metadata, std::span(&oracle, 1))),
            "ok");
  expect_same_walks(original, t, kAlphabet, 22);
}

TEST(VirtualRediscovery, UnitAndRepeatIntersectionRoundTrip) {
  for (const Family f : {Family::Unit, Family::Binary}) {
    SCOPED_TRACE(static_cast<int>(f));
    const Tokenizer original = installed(f);
    Tokenizer t = loaded_copy(original);
    ASSERT_EQ(error_of(restore_terminal_exprs(t, exprs_for(f))), "ok");
    EXPECT_EQ(t.virtual_runtime_metadata(), original.virtual_runtime_metadata());
    expect_same_walks(original, t, kAlphabet, 31);
  }
}

TEST(VirtualRediscovery, KeepsAnInstalledFamilyAndRefusesUnservedGiants) {
  // A tokenizer that already has a family only gets its expressions.
  Tokenizer t = installed(Family::Residual);
  ASSERT_EQ(error_of(restore_terminal_exprs(t, exprs_for(Family::Residual))), "ok");
  EXPECT_EQ(t.virtual_residuals().size(), 1u);
  EXPECT_EQ(t.virtual_unit_repeat(), nullptr);
  EXPECT_TRUE(t.virtual_repeat_intersections().empty());

  // No proxy root for the giant: failing beats a lexer that cannot reach it.
  Tokenizer bare = Tokenizer::from_parts(literal_ab(), 2, nullptr);
  EXPECT_EQ(error_of(restore_terminal_exprs(bare, exprs_for(Family::Unit))),
            "serialized virtual runtime terminal ownership mismatch: missing required {1}, found {}");
  // Without expressions there is nothing to rediscover.
  EXPECT_EQ(error_of(restore_terminal_exprs(bare, std::nullopt)), "ok");
}

// State 0 fans out by epsilon edges to proxy roots 1 and 2 for terminals 0
// and 1; nothing else.
Tokenizer two_roots() {
  DFA dfa = DFA::new_(3);
  dfa.ensure_group_capacity(2);
  dfa.set_group_u8set(0, U8Set::from_bytes({'a'}));
  dfa.set_group_u8set(1, U8Set::from_bytes({'a', 'b'}));
  dfa.add_epsilon_transition(0, 1);
  dfa.add_epsilon_transition(0, 2);
  dfa.overwrite_state_metadata(0, BitSet(2), BitSet::from_sparse_u32(2, std::vector<uint32_t>{0, 1}));
  dfa.overwrite_state_metadata(1, BitSet(2), BitSet::from_sparse_u32(2, std::vector<uint32_t>{0}));
  dfa.overwrite_state_metadata(2, BitSet(2), BitSet::from_sparse_u32(2, std::vector<uint32_t>{1}));
  return Tokenizer::from_parts(std::move(dfa), 2, nullptr);
}

TEST(VirtualRediscovery, Failures) {
  // Two small unit repeats with their own roots and no other descriptor.
  Tokenizer t = two_roots();
  const std::vector<Expr> small_units = {Expr::repeat(Expr::u8seq("a"), 0, 100),
                                         Expr::repeat(Expr::u8class(U8Set::from_bytes({'a', 'b'})), 0, 100)};
  EXPECT_EQ(error_of(restore_terminal_exprs(t, small_units)),
            "serialized tokenizer contains multiple virtual bounded-repeat proxy roots");
  EXPECT_EQ(error_of(restore_terminal_exprs(t, std::vector<Expr>{Expr::u8seq("a")})),
            "serialized tokenizer has 1 terminal expressions for 2 terminals");
  // A unit repeat beside two repeat-intersection terminals: the unit path is
  // skipped and both giants get repeat-intersection runtimes.
  Tokenizer mixed = two_roots();
  const std::vector<Expr> giants = {Expr::repeat(Expr::u8seq("a"), 0, 5000), Expr::repeat(Expr::u8seq("ab"), 0, 5000)};
  ASSERT_EQ(error_of(restore_terminal_exprs(mixed, giants)), "ok");
  EXPECT_EQ(mixed.virtual_repeat_intersections().size(), 2u);
  EXPECT_EQ(mixed.virtual_unit_repeat(), nullptr);
}

TEST(VirtualRestore, DamagedMetadataTexts) {
  const Tokenizer unit = installed(Family::Unit);  // literal states 0..2, proxy root 3
  struct Case {
    const char* name;
    Tokenizer tokenizer;
    std::optional<std::vector<Expr>> exprs;
    std::vector<VirtualTokenizerRuntimeMetadata> metadata;
    std::string expected;
  };
  const std::vector<Expr> unit_exprs = exprs_for(Family::Unit);
  const std::vector<Expr> both_giants = {Expr::repeat(Expr::u8seq("a"), 0, 5000),
                                         Expr::repeat(Expr::u8seq("ab"), 0, 5000)};
  const std::vector<Case> cases = {
      {"no metadata, no giant", loaded_copy(unit), std::vector<Expr>{Expr::u8seq("ab"), Expr::u8seq("c")}, {}, "ok"},
      {"giant without metadata", loaded_copy(unit), unit_exprs, {},
       "serialized virtual runtime terminal ownership mismatch: missing required {1}, found {}"},
      {"duplicate owners", loaded_copy(unit), unit_exprs, {{Kind::UnitRepeat, 1, 3}, {Kind::UnitRepeat, 1, 3}},
       "serialized virtual runtime metadata contains duplicate terminal owners"},
      {"uncertified entry", loaded_copy(unit), unit_exprs, {{Kind::UnitRepeat, 1, 3},
          {Kind::BinaryRepeatIntersection, 0, 3}},
       "serialized virtual runtime terminal ownership mismatch: terminal 0 is not a required giant component or a "
       "certified bounded-code residual"},
      {"root 0", loaded_copy(unit), unit_exprs, {{Kind::UnitRepeat, 1, 0}},
       "serialized virtual runtime has invalid physical proxy root 0"},
      {"root with a byte move", loaded_copy(unit), unit_exprs, {{Kind::UnitRepeat, 1, 1}},
       "serialized virtual runtime has invalid physical proxy root 1"},
      {"root past the states", loaded_copy(unit), unit_exprs, {{Kind::UnitRepeat, 1, 9}},
       "serialized virtual runtime has invalid physical proxy root 9"},
      {"no expressions", loaded_copy(unit), std::nullopt, {{Kind::UnitRepeat, 1, 3}},
       "serialized virtual runtime metadata has no terminal expressions"},
      {"descriptor changed", loaded_copy(unit), exprs_for(Family::Binary), {{Kind::UnitRepeat, 1, 3}},
       "serialized virtual unit runtime descriptor no longer matches terminal expression"},
      {"byte support changed", loaded_copy(unit),
       std::vector<Expr>{Expr::u8seq("ab"), Expr::repeat(Expr::u8class(U8Set::from_range('a', 'd')), 0, 5000)},
       {{Kind::UnitRepeat, 1, 3}}, "serialized virtual unit runtime byte support does not match terminal metadata"},
      {"unit beside another family", two_roots(), both_giants,
       {{Kind::UnitRepeat, 0, 1}, {Kind::BinaryRepeatIntersection, 1, 2}},
       "serialized arithmetic unit runtime cannot coexist with other virtual runtimes"},
      {"residual beside another family", two_roots(), both_giants,
       {{Kind::Residual, 0, 1}, {Kind::BinaryRepeatIntersection, 1, 2}},
       "serialized residual runtime cannot coexist with another virtual runtime family"},
      {"two repeat intersections", two_roots(), both_giants,
       {{Kind::BinaryRepeatIntersection, 0, 1}, {Kind::BinaryRepeatIntersection, 1, 2}}, "ok"},
  };
  for (auto c : cases) {
    EXPECT_EQ(error_of(restore_terminal_exprs_with_virtual_runtime_metadata(c.tokenizer, c.exprs, c.metadata)),
              c.expected)
        << c.name;
    // A failed restore leaves no runtime behind.
    if (c.expected != "ok") {
      EXPECT_FALSE(c.tokenizer.has_virtual_runtimes()) << c.name;
    }
  }
}

TEST(VirtualRestore, ExpressionCountMismatchKeepsEverything) {
  Tokenizer t = installed(Family::Unit);
  ASSERT_EQ(error_of(restore_terminal_exprs_without_virtual_runtime(t, exprs_for(Family::Unit))), "ok");
  const auto before = t.exprs();
  EXPECT_EQ(error_of(restore_terminal_exprs_with_virtual_runtime_metadata(t, std::vector<Expr>{Expr::u8seq("ab")},
                                                                          t.virtual_runtime_metadata())),
            "serialized tokenizer has 1 terminal expressions for 2 terminals");
  EXPECT_EQ(t.exprs(), before);
  EXPECT_NE(t.virtual_unit_repeat(), nullptr);
}

TEST(VirtualRestore, TruncatedMetadataRecordsAreRefused) {
  const std::string full = encode_virtual_runtime_metadata(installed(Family::Unit).virtual_runtime_metadata());
  ASSERT_EQ(full.size(), 8u + 12u);
  for (size_t n = 0; n < full.size(); ++n) {
    const auto r = decode_virtual_runtime_metadata(std::span(reinterpret_cast<const uint8_t*>(full.data()), n));
    EXPECT_FALSE(r.has_value()) << n;
  }
}

TEST(VirtualRestore, FuzzedMetadataNeverCrashes) {
  std::mt19937 rng(99);
  const Tokenizer unit = installed(Family::Unit);
  const Tokenizer residual = installed(Family::Residual);
  for (int round = 0; round < 300; ++round) {
    const Tokenizer& source = round % 2 == 0 ? unit : residual;
    std::vector<VirtualTokenizerRuntimeMetadata> metadata(rng() % 3);
    for (auto& m : metadata) {
      m = {static_cast<Kind>(rng() % 3), static_cast<uint32_t>(rng() % 4), static_cast<uint32_t>(rng() % 6)};
      if (rng() % 8 == 0) m.terminal = 0xFFFFFFFFu - rng() % 2;
      if (rng() % 8 == 0) m.root_state = 0xFFFFFFFFu - rng() % 2;
    }
    Tokenizer t = loaded_copy(source);
    const auto r = restore_terminal_exprs_with_virtual_runtime_metadata(
        t, exprs_for(round % 2 == 0 ? Family::Unit : Family::Residual), metadata);
    // Only the true ownership restores (a giant unit repeat may come back as
    // another family serving the same language); the rest is refused.
    if (r) {
      const auto got = t.virtual_runtime_metadata();
      const auto want = source.virtual_runtime_metadata();
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(got[0].terminal, want[0].terminal);
      EXPECT_EQ(got[0].root_state, want[0].root_state);
    } else {
      EXPECT_FALSE(r.error().empty());
      EXPECT_FALSE(t.has_virtual_runtimes());
    }
  }
}

}  // namespace
}  // namespace zorvane::lexer
