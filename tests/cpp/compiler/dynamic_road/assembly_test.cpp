// Assembly of a dynamic-mask constraint from runtime parts.
#include <gtest/gtest.h>

#include "zorvane/compiler/dynamic_road/dynamic_assembly.hpp"
#include "zorvane/compiler/dynamic_road/vocab_digest.hpp"
#include "zorvane/error/catch.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/runtime/commit_template/fast_template_dfas.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"

namespace zorvane::compiler {
namespace {

vocab::Vocab vocab_with_empties() {
  return vocab::Vocab::new_({{0, {}}, {1, {'a'}}, {2, {}}});
}

DynamicRuntimeParts parts_over(std::shared_ptr<const vocab::VocabEntries> table, uint32_t terminals) {
  DynamicRuntimeParts p;
  p.tokenizer = std::make_shared<const lexer::Tokenizer>(lexer::Tokenizer::from_parts(lexer::DFA::new_(1), terminals, nullptr));
  p.vocab_tokens = std::move(table);
  return p;
}

TEST(DynamicAssembly, EmptyByteIdsWithAndWithoutVocabulary) {
  const vocab::Vocab v = vocab_with_empties();
  runtime::Constraint without = constraint_from_runtime_parts(parts_over(vocab_byte_table_handle(v), 0), {}, nullptr);
  EXPECT_EQ(*without.empty_byte_token_ids, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(without.runtime_backend, runtime::ConstraintRuntimeBackend::Dynamic);
  EXPECT_TRUE(without.composition_link_metadata_materialized);
  EXPECT_TRUE(without.end_tokens && without.end_tokens->empty());

  runtime::Constraint with = constraint_from_runtime_parts(parts_over(vocab_byte_table_handle(v), 0), {}, &v);
  EXPECT_EQ(with.empty_byte_token_ids, vocab_empty_byte_token_ids(v));  // the vocabulary's own list
  EXPECT_EQ(with.token_bytes.get(), &v.entries());
}

TEST(DynamicAssembly, RefusesAnEqualButForeignByteTable) {
  const vocab::Vocab v = vocab_with_empties();
  const vocab::Vocab twin = vocab_with_empties();
  auto stopped = error::catch_internal_invariant(
      [&] { (void)constraint_from_runtime_parts(parts_over(vocab_byte_table_handle(twin), 0), {}, &v); });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "compiled dynamic payload must retain its source vocabulary byte inventory");
}

TEST(DynamicAssembly, TerminalExpressionsMustFitTheTokenizer) {
  const vocab::Vocab v = vocab_with_empties();
  DynamicRuntimeParts p = parts_over(vocab_byte_table_handle(v), 2);
  p.terminal_exprs = std::make_shared<const std::vector<lexer::Expr>>(1);
  auto stopped = error::catch_internal_invariant([&] { (void)constraint_from_runtime_parts(std::move(p), {}, nullptr); });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "dynamic payload terminal expressions must match tokenizer terminal count");
}

TEST(DynamicAssembly, RetainedLrConstraintKeepsTableAndVocabulary) {
  const vocab::Vocab v = vocab_with_empties();
  auto table = std::make_shared<const glr::GLRTable>();
  runtime::Constraint c = lr_constraint_from_parts_unfinalized(
      table, {"T0"}, lexer::Tokenizer::from_parts(lexer::DFA::new_(1), 1, nullptr), std::nullopt, 0u, {{0, 7}}, v, {});
  EXPECT_EQ(c.table.table, table);
  EXPECT_TRUE(c.late_bind_vocab.is_set());
  EXPECT_FALSE(c.ignore_expr.has_value());  // the tokenizer holds no expressions
  EXPECT_EQ(c.special_token_terminals, (std::vector<runtime::SpecialTokenTerminal>{{0, 7}}));
  auto stopped = error::catch_internal_invariant([&] {
    (void)lr_constraint_from_parts_unfinalized(nullptr, {}, lexer::Tokenizer::from_parts(lexer::DFA::new_(1), 0, nullptr),
                                               std::nullopt, std::nullopt, {}, v, {});
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "retained LR constructor must retain its LR table");
}

// The template road never answers with the table it was given: a table with
// control terminals (a closure the plain template parser lacks) is refused
// as a compile error before any preparation.
TEST(DynamicAssembly, TemplateRoadRefusesControlTerminals) {
  const vocab::Vocab v = vocab_with_empties();
  glr::GLRTable table;
  table.num_states = 1;
  table.num_terminals = 1;
  table.control_terminals = {0};
  auto c = template_road_constraint_unfinalized(std::make_shared<const glr::GLRTable>(std::move(table)), {"T0"},
                                                lexer::Tokenizer::from_parts(lexer::DFA::new_(1), 1, nullptr), nullptr,
                                                std::nullopt, {}, v, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), ErrorKind::Compilation);
  EXPECT_EQ(c.error().message(),
            "compiler must prepare a complete native parser before Constraint materialization: template-only parser "
            "composition/control closure is not implemented; no LR fallback is permitted");
}

// Given commit views must cover every terminal, each built from its very
// record.
TEST(DynamicAssembly, TemplateConstructorChecksGivenViews) {
  const vocab::Vocab v = vocab_with_empties();
  auto record = std::make_shared<const runtime::CommitTemplateDfas>();
  using Views = std::vector<std::shared_ptr<const runtime::FastCommitTemplateDfas>>;
  const struct {
    Views views;
    const char* message;
  } cases[] = {
      {Views{}, "prepared view inventory must cover every terminal"},
      {Views{nullptr}, "prepared views must retain their exact immutable source identities"},
  };
  for (const auto& c : cases) {
    auto stopped = error::catch_internal_invariant([&] {
      (void)template_constraint_from_parts_unfinalized(lexer::Tokenizer::from_parts(lexer::DFA::new_(1), 1, nullptr),
                                                       {"T0"}, std::nullopt, {record}, nullptr, v, {}, c.views);
    });
    ASSERT_FALSE(stopped.has_value()) << c.message;
    EXPECT_NE(stopped.error().message().find(c.message), std::string::npos) << stopped.error().message();
  }
  runtime::Constraint none = template_constraint_from_parts_unfinalized(
      lexer::Tokenizer::from_parts(lexer::DFA::new_(1), 1, nullptr), {"T0"}, std::nullopt, {nullptr}, nullptr, v, {},
      Views{nullptr});
  EXPECT_FALSE(none.table.table);
  EXPECT_TRUE(none.late_bind_vocab.is_set());
  EXPECT_EQ(none.fast_template_dfas_by_terminal.size(), 1u);
}

}  // namespace
}  // namespace zorvane::compiler
