// Residual runtimes rebuilt from saved programs ("BCO2" oracles, expression
// records, master-slice tables): round trips, refusal texts and damaged bytes.
#include <gtest/gtest.h>

#include <random>

#include "restore_test_support.hpp"
#include "zorvane/lexer/ast/expr_record.hpp"
#include "zorvane/lexer/virtual_restore/virtual_restore.hpp"

namespace zorvane::lexer {
namespace {

using namespace testing;
using Kind = VirtualTokenizerRuntimeKind;

const VirtualResidualRuntime& residual_runtime(const Tokenizer& t) {
  return dynamic_cast<const VirtualResidualRuntime&>(*t.virtual_residuals().at(0));
}

// The saved program of the residual component of `t`.
VirtualResidualMaskProjectionArtifact program_of(const Tokenizer& t) {
  VirtualResidualMaskProjectionArtifact p;
  p.terminal = 1;
  p.oracle_bytes = residual_runtime(t).serialized_bounded_code_oracle().value();
  p.expression_bytes = serialize_expr(giant_expr(Family::Residual)).value();
  return p;
}

// A slice atom over three classes (letters, '"', the rest) that reads one
// letter: enough to give the runtime master-slice tables.
struct LetterAtom {
  std::array<uint8_t, 256> byte_to_class{};
  std::vector<uint32_t> transitions = {1, 2, 2, 2, 2, 2, 2, 2, 2};
  bool accepting[3] = {false, true, false};
  bool live[3] = {true, true, false};
  LetterAtom() {
    byte_to_class.fill(2);
    for (int b = 'a'; b <= 'z'; ++b) byte_to_class[b] = 0;
    byte_to_class['"'] = 1;
  }
  SliceAtom atom() const {
    return {.start = 0, .class_count = 3, .byte_to_class = byte_to_class, .transitions = transitions,
            .accepting = std::span(accepting, 3), .can_reach_accepting = std::span(live, 3)};
  }
};

TEST(CompiledResidualRestore, StaticProgramsRoundTrip) {
  const Tokenizer original = installed(Family::Residual);
  const auto metadata = original.virtual_runtime_metadata();
  const auto program = program_of(original);
  Tokenizer t = loaded_copy(original);
  ASSERT_EQ(error_of(restore_compiled_static_residual_runtimes(t, metadata, std::span(&program, 1))), "ok");
  EXPECT_EQ(t.exprs(), nullptr);
  EXPECT_EQ(t.virtual_runtime_metadata(), metadata);
  expect_same_walks(original, t, kAlphabet, 41);
}

TEST(CompiledResidualRestore, DynamicProgramsRoundTrip) {
  // Master-slice tables exist for bounds up to 4096.
  const Tokenizer original = installed_residual(residual_expr(100));
  const auto metadata = original.virtual_runtime_metadata();
  const LetterAtom atom;
  prepare_virtual_residual_master_slice_artifacts(original, atom.atom(), 8);
  const auto slices = virtual_residual_master_slice_artifacts(original);
  ASSERT_EQ(slices.size(), 1u);
  const std::vector<TerminalOracleBytes> pairs = {{1,
      residual_runtime(original).serialized_bounded_code_oracle().value()}};
  const std::vector<Expr> exprs = {Expr::u8seq("ab"), residual_expr(100)};
  // From the master-slice tables (preferred over the oracle bytes), from the
  // oracle bytes, and from the expression alone.
  const std::vector<std::pair<std::vector<TerminalOracleBytes>, std::vector<VirtualResidualMasterSliceArtifact>>>
      inputs = {{pairs, slices}, {pairs, {}}, {{}, {}}};
  for (const auto& [p, s] : inputs) {
    Tokenizer t = loaded_copy(original);
    ASSERT_EQ(error_of(restore_compiled_dynamic_residual_runtimes(t, exprs, metadata, p, s)), "ok");
    EXPECT_EQ(t.exprs(), nullptr);
    expect_same_walks(original, t, kAlphabet, 42);
    // The saved tables come back out unchanged.
    if (!s.empty()) {
      EXPECT_EQ(virtual_residual_master_slice_artifacts(t), slices);
    }
  }
  // Restoring the tables into a loaded runtime, and into none.
  Tokenizer t = loaded_copy(original);
  ASSERT_EQ(error_of(restore_compiled_dynamic_residual_runtimes(t, exprs, metadata, pairs, {})), "ok");
  EXPECT_EQ(error_of(restore_virtual_residual_master_slice_artifacts(t, {})), "ok");
  EXPECT_EQ(error_of(restore_virtual_residual_master_slice_artifacts(t, slices)), "ok");
  auto stray = slices;
  stray[0].root_state += 1;
  EXPECT_EQ(error_of(restore_virtual_residual_master_slice_artifacts(t, stray)),
            "virtual residual master-slice artifact references unknown runtime");
}

TEST(CompiledResidualRestore, RefusalTexts) {
  const Tokenizer original = installed(Family::Residual);
  const auto metadata = original.virtual_runtime_metadata();  // {Residual, 1, 3}
  const auto program = program_of(original);
  auto static_error = [&](std::vector<VirtualTokenizerRuntimeMetadata> m,
                          std::vector<VirtualResidualMaskProjectionArtifact> programs) {
    Tokenizer t = loaded_copy(original);
    return error_of(restore_compiled_static_residual_runtimes(t, m, programs));
  };
  auto with = [&](auto edit) {
    auto p = program;
    edit(p);
    return std::vector<VirtualResidualMaskProjectionArtifact>{p};
  };
  EXPECT_EQ(static_error(metadata, {}), "compiled static residual runtime/projection count mismatch");
  EXPECT_EQ(static_error({{Kind::UnitRepeat, 1, 3}}, {program}),
            "compiled static residual fast path requires residual-only virtual runtimes");
  EXPECT_EQ(static_error({{Kind::Residual, 1, 1}}, {program}),
            "compiled static residual runtime has invalid terminal/root ownership");
  EXPECT_EQ(static_error(metadata, with([](auto& p) { p.terminal = 0; })),
            "compiled static residual projection terminal ownership mismatch");
  EXPECT_EQ(static_error(metadata, with([](auto& p) { p.expression_bytes.clear(); })),
            "compiled residual program for terminal 1 has no expression");
  EXPECT_EQ(static_error(metadata, with([](auto& p) { p.expression_bytes = {0xFF, 0, 0, 0}; })),
            "invalid compiled residual expression: invalid value: integer `255`, expected variant index 0 <= i < 10");
  EXPECT_EQ(static_error(metadata,
      with([](auto& p) { p.expression_bytes = serialize_expr(Expr::u8seq("ab")).value(); })),
            "compiled residual terminal 1 has inconsistent byte support");
  EXPECT_EQ(static_error(metadata, with([](auto& p) { p.oracle_bytes.resize(6); })),
            "compiled static residual runtime program is invalid");

  Tokenizer t = loaded_copy(original);
  EXPECT_EQ(error_of(restore_compiled_dynamic_residual_runtimes(t, exprs_for(Family::Residual), {}, {}, {})),
            "compiled dynamic residual runtime list is empty");
  const std::vector<TerminalOracleBytes> wrong_pairs = {{0, program.oracle_bytes}};
  EXPECT_EQ(error_of(restore_compiled_dynamic_residual_runtimes(t, exprs_for(Family::Residual), metadata,
      wrong_pairs, {})),
            "compiled dynamic residual oracle terminal ownership mismatch");
  const std::vector<Expr> one_expr = {Expr::u8seq("ab")};
  EXPECT_EQ(error_of(restore_compiled_dynamic_residual_runtimes(t, one_expr, metadata, {}, {})),
            "compiled dynamic residual runtime has invalid terminal/root ownership");
}

// Damaged oracle and expression bytes give a refusal (or, rarely, a runtime
// that still passes every check), never a crash or an out-of-bounds read.
TEST(CompiledResidualRestore, FuzzedProgramsGiveErrors) {
  const Tokenizer original = installed(Family::Residual);
  const auto metadata = original.virtual_runtime_metadata();
  const auto program = program_of(original);
  std::mt19937 rng(17);
  for (int round = 0; round < 200; ++round) {
    auto p = program;
    auto& target = round % 3 == 0 ? p.expression_bytes : p.oracle_bytes;
    if (round % 2 == 0) {
      target.resize(rng() % (target.size() + 1));
    } else {
      for (int k = 0; k < 3; ++k) target[rng() % target.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    Tokenizer t = loaded_copy(original);
    const auto r = restore_compiled_static_residual_runtimes(t, metadata, std::span(&p, 1));
    if (!r) {
      EXPECT_FALSE(r.error().empty());
      EXPECT_FALSE(t.has_virtual_runtimes());
    }
    Tokenizer d = loaded_copy(original);
    const std::vector<TerminalOracleBytes> pairs = {{1, p.oracle_bytes}};
    (void)restore_compiled_dynamic_residual_runtimes(d, exprs_for(Family::Residual), metadata, pairs, {});
    Tokenizer m = loaded_copy(original);
    (void)restore_terminal_exprs_with_virtual_runtime_metadata_and_oracles_preserving_coordinates(
        m, exprs_for(Family::Residual), metadata, pairs, round % 2 == 0);
  }
}

}  // namespace
}  // namespace zorvane::lexer
