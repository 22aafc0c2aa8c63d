// Scoped programs as the embedding prepares them, and embeddings built from a
// table index, from a table with its slots, and from a finish program.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "glr/table/table_test_support.hpp"
#include "parser_dwa/templates/textbook_grammars.hpp"
#include "zorvane/glr/parser/admission.hpp"
#include "zorvane/glr/parser/advance.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/parser_dwa/templates/native/native_table_index.hpp"
#include "zorvane/parser_dwa/templates/native/program/program_compiler.hpp"
#include "zorvane/runtime/parser_backend/boundary/boundary_transfer.hpp"
#include "zorvane/runtime/commit_template/fast_template_dfas.hpp"
#include "zorvane/runtime/parser_backend/scoped_program.hpp"
#include "zorvane/runtime/parser_backend/template_embedding.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

namespace native = parser_dwa::templates::native;
using artifact::CommitTemplateDfas;
using artifact::LabelDfa;
using parser_dwa::templates::admissibility::ProbeOutcome;
using parser_dwa::templates::admissibility::TopAdmission;

glr::GLRTable table_of(const std::string& text, uint32_t terminals) {
  auto table = glr::build_table_with_direct_regular_policy(glr::testing::analyzed(text, terminals),
                                                           glr::GlrTableConstruction::LegacyRowBisim, false);
  EXPECT_TRUE(table) << table.error().display();
  return std::move(*table);
}

// A program that pops `symbol` and pushes nothing.
std::shared_ptr<const CommitTemplateDfas> pop_of(uint32_t symbol) {
  CommitTemplateDfas t;
  t.pop = LabelDfa::new_();
  t.pop.add_state();
  t.pop.add_transition(0, static_cast<int32_t>(symbol), 1);
  t.pop.states[1].is_accepting = true;
  t.read = LabelDfa::new_();
  t.push = LabelDfa::new_();
  t.push.states[0].is_accepting = true;
  t.pop_to_read = {std::nullopt, std::nullopt};
  t.pop_to_push = {std::nullopt, 0u};
  t.read_to_push = {std::nullopt};
  return std::make_shared<const CommitTemplateDfas>(std::move(t));
}

TEST(ScopedProgram, PrepareValidatesTheRecordAgainstItsSymbols) {
  auto source = pop_of(2);
  auto program = ScopedProgram::prepare(source, 3);
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(program->source, source);  // shared, not copied
  EXPECT_EQ(program->offset, 0u);
  EXPECT_EQ(program->symbols, 3u);
  EXPECT_TRUE(program->guard_owner);
  EXPECT_FALSE(program->append_push);
  ASSERT_TRUE(program->domain);
  EXPECT_EQ(program->domain->classify_top(2), TopAdmission::Admitted);
  EXPECT_EQ(program->domain->classify_top(1), TopAdmission::Rejected);
  ASSERT_TRUE(program->fast);
  EXPECT_EQ(program->fast->source_template, source);

  auto outside = ScopedProgram::prepare(source, 2);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(), "Compilation error: template stack symbol 2 outside alphabet 2");

  CommitTemplateDfas broken = *source;
  broken.pop_to_push = {std::nullopt, 0u, 0u};  // three links for two POP states
  auto refused = ScopedProgram::prepare(std::make_shared<const CommitTemplateDfas>(broken), 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Compilation error: POP->PUSH has 3 links for 2 source states");
}

TEST(TemplateEmbedding, CreateKeepsItsFieldsOrReportsThePreparationText) {
  auto finish = pop_of(4);
  auto embedding = TemplateEmbedding::create(true, 2, {1, 3}, finish, 5);
  ASSERT_TRUE(embedding) << embedding.error();
  EXPECT_TRUE(embedding->nullable);
  EXPECT_EQ(embedding->return_pop, 2u);
  EXPECT_EQ(embedding->entries, (std::set<uint32_t>{1, 3}));
  EXPECT_EQ(embedding->finish, finish);
  EXPECT_EQ(embedding->finish_view.source, finish);
  EXPECT_EQ(embedding->finish_view.symbols, 5u);

  auto refused = TemplateEmbedding::create(false, 1, {0}, finish, 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Compilation error: template stack symbol 4 outside alphabet 4");
}

// Of every grammar whose finish relation has a program, the embedding's
// finish domain admits exactly the stacks on which the table may end its
// input (along random parses), its entries are the terminals every action of
// which is a plain shift or reduction, and it spans the table's states.
TEST(TemplateEmbedding, FromIndexFinishesWhereTheTableMayEnd) {
  std::mt19937 rng(35103);
  const auto compiler = native::program::ProgramCompiler::default_();
  for (const auto& g : parser_dwa::templates::testing::textbook_and_json()) {
    SCOPED_TRACE(g.name);
    const glr::GLRTable table = table_of(g.text, g.terminals);
    auto index = native::NativeTableIndex::create(table, std::vector<bool>(g.terminals, true));
    ASSERT_TRUE(index) << index.error();
    auto return_pop = index->canonical_return_pop();
    ASSERT_TRUE(return_pop) << return_pop.error();
    auto embedding = TemplateEmbedding::from_index(*index, compiler, false, *return_pop);
    if (!embedding) {
      // Unbounded re-reductions have no finite finish program either.
      EXPECT_TRUE(g.name == "dangling else" || g.name == "ambiguous") << embedding.error();
      continue;
    }
    EXPECT_FALSE(embedding->nullable);
    EXPECT_EQ(embedding->return_pop, *return_pop);
    EXPECT_EQ(embedding->entries, boundary::boundary_transfer::valid_slot_entry_terminals(table));
    EXPECT_EQ(embedding->finish_view.symbols, table.num_states);
    const auto& finish = *embedding->finish_view.domain;
    int finishing = 0;
    for (int walk = 0; walk < 40; ++walk) {
      glr::ParserGSS stacks = glr::ParserGSS::from_single_stack({0}, glr::TerminalsDisallowed());
      for (int step = 0; step < 12 && !stacks.is_empty(); ++step) {
        bool finishes = false;
        ASSERT_TRUE(stacks.for_each_stack_top_first_bounded(64, [&](std::span<const uint32_t> top_first, auto&) {
          finishes = finishes || finish.probe_top_first(top_first).kind == ProbeOutcome::Kind::Admitted;
        }));
        ASSERT_EQ(finishes, glr::stacks_finished(table, stacks)) << "walk " << walk << " step " << step;
        finishing += finishes;
        // Mostly a terminal that keeps some stack alive.
        glr::ParserGSS next = stacks;
        for (int attempt = 0; attempt < 8; ++attempt) {
          next = glr::advance_stacks(table, stacks, static_cast<uint32_t>(rng() % g.terminals));
          if (!next.is_empty() || rng() % 8 == 0) break;
        }
        stacks = std::move(next);
      }
    }
    EXPECT_GT(finishing, 0);
  }
}

TEST(TemplateEmbedding, NullableFinishAlsoAcceptsTheStartAlone) {
  const glr::GLRTable table = table_of("S -> S a A | A; A -> A b B | B; B -> c S d | e", 5);
  auto index = native::NativeTableIndex::create(table, std::vector<bool>(5, false));
  ASSERT_TRUE(index);
  const auto compiler = native::program::ProgramCompiler::default_();
  const std::vector<uint32_t> start{0};
  for (bool nullable : {false, true}) {
    auto embedding = TemplateEmbedding::from_index(*index, compiler, nullable, 1);
    ASSERT_TRUE(embedding) << embedding.error();
    EXPECT_EQ(embedding->nullable, nullable);
    EXPECT_EQ(embedding->finish_view.domain->probe_top_first(start).kind == ProbeOutcome::Kind::Admitted, nullable);
  }
  auto bad_return = TemplateEmbedding::from_index(*index, compiler, false, 3);
  ASSERT_FALSE(bad_return);
  EXPECT_EQ(bad_return.error(), "finish transfer requires canonical return_pop 1|2, got 3");
}

// The slot terminals become the entries once every action on them is one the
// table-free provider reproduces; otherwise the first offending state is
// named.
TEST(TemplateEmbedding, FromTableChecksTheSlotEntries) {
  const glr::GLRTable table = table_of("S -> S a A | A; A -> A b B | B; B -> c S d | e", 5);
  auto embedding = TemplateEmbedding::from_table(table, false, 1, {2, 4});
  ASSERT_TRUE(embedding) << embedding.error();
  EXPECT_EQ(embedding->entries, (std::set<uint32_t>{2, 4}));
  EXPECT_EQ(embedding->finish_view.symbols, table.num_states);

  glr::GLRTable accepting = table;
  accepting.action[0].insert(4, glr::Action::accept());
  auto refused = TemplateEmbedding::from_table(accepting, false, 1, {2, 4});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "static Entry unsupported: parent state 0 slot 4 has action accept which the provider Entry arm does not "
            "implement");
  // A slot nobody acts on passes.
  EXPECT_TRUE(TemplateEmbedding::from_table(accepting, false, 1, {2}));
}

}  // namespace
}  // namespace zorvane::runtime::parser_backend
