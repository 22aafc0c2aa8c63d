#include "zorvane/runtime/parser_backend/prepare.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "glr/table/table_test_support.hpp"
#include "parser_dwa/templates/textbook_grammars.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/parser/admission.hpp"
#include "zorvane/glr/parser/advance.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/parser_dwa/templates/native/native_table_index.hpp"
#include "zorvane/runtime/parser_backend/boundary/boundary_transfer.hpp"
#include "zorvane/runtime/parser_backend/boundary/compiler_effects.hpp"
#include "zorvane/runtime/parser_backend/link_grammar/link_grammar.hpp"
#include "zorvane/runtime/parser_backend/template_embedding.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

namespace native = parser_dwa::templates::native;
using glr::ParserGSS;
using lexer::BitSet;

// A standalone table's parser carries its embedding (entered through its
// plain terminals, returning as the table's canonical return, spanning its
// states) and its link grammar with the table's own stack effects.
void expect_full_metadata(const glr::GLRTable& table, const TemplateParser& parser) {
  auto index = native::NativeTableIndex::create(table, std::vector<bool>(table.num_terminals, true));
  ASSERT_TRUE(index);
  ASSERT_TRUE(parser.embedding);
  EXPECT_FALSE(parser.embedding->nullable);
  EXPECT_EQ(parser.embedding->return_pop, *index->canonical_return_pop());
  EXPECT_EQ(parser.embedding->entries, boundary::boundary_transfer::valid_slot_entry_terminals(table));
  EXPECT_EQ(parser.embedding->finish_view.symbols, table.num_states);
  ASSERT_TRUE(parser.link_grammar);
  EXPECT_TRUE(parser.link_grammar->validate());
  EXPECT_EQ(parser.link_grammar->flat()->stack_effects, boundary::CompilerEffects::from_index(*index).value());
}

// On random walks through each textbook grammar and JSON, the template
// parser's answers on the GLR driver's stacks equal the table's exact
// answers at every prefix, so both admit exactly the same terminal strings.
TEST(PrepareNative, AnswersEqualTheTableOnRandomWalks) {
  std::mt19937 rng(3520);
  std::vector<std::string> refused;
  for (const auto& g : parser_dwa::templates::testing::textbook_and_json()) {
    SCOPED_TRACE(g.name);
    auto table = glr::build_table_with_direct_regular_policy(glr::testing::analyzed(g.text, g.terminals),
                                                             glr::GlrTableConstruction::LegacyRowBisim, false);
    ASSERT_TRUE(table) << table.error().display();
    glr::GLRTable exact = *table;
    exact.admission_policy = glr::AdmissionPolicy::ExactSimulation;
    // The full road: a table without direct-regular automaton goes native.
    auto prepared = from_compiler_parts(*table, nullptr, {}, std::nullopt, false, false);
    if (!prepared) {
      // Ambiguous grammars whose reductions can repeat without bound have no
      // finite program: refused, never served from the table.
      refused.push_back(g.name);
      EXPECT_TRUE(prepared.error().message().ends_with("; refusing table fallback")) << prepared.error().display();
      continue;
    }
    const TemplateParser& parser = *prepared->parser;
    ASSERT_EQ(parser.state_count, table->num_states);
    ASSERT_EQ(prepared->templates.size(), g.terminals);
    expect_full_metadata(*table, parser);

    const uint32_t T = g.terminals;
    const BitSet all = BitSet::all(T + 1);
    for (int walk = 0; walk < 60; ++walk) {
      ParserGSS stacks = ParserGSS::from_single_stack({0}, glr::TerminalsDisallowed());
      for (int step = 0; step < 12; ++step) {
        SCOPED_TRACE(::testing::Message() << "walk " << walk << " step " << step << " " << stacks.debug_string());
        const BitSet expected = glr::exact_admission_admissible_terminals(exact, stacks, all);
        ASSERT_EQ(parser.admitted(stacks, all), expected);
        ASSERT_EQ(parser.finished(stacks), glr::stacks_finished(*table, stacks));
        BitSet some(T + 1);
        for (uint32_t x = 0; x <= T; ++x)
          if (rng() % 3 == 0) some.set(x);
        ASSERT_EQ(parser.admits_any(stacks, some), !expected.intersection(some).is_empty());
        if (auto single = stacks.try_single_stack_bounded(1)) {
          ASSERT_EQ(parser.admits_flat_any(single->first, some), !expected.intersection(some).is_empty());
        }
        if (stacks.is_empty()) break;
        // Mostly admitted terminals, sometimes any terminal (which may kill
        // every stack).
        std::vector<uint32_t> choices;
        for (uint64_t x : expected.iter())
          if (x < T) choices.push_back(static_cast<uint32_t>(x));
        if (choices.empty() || rng() % 5 == 0) choices = {static_cast<uint32_t>(rng() % T)};
        stacks = glr::advance_stacks(*table, stacks, choices[rng() % choices.size()]);
      }
    }
  }
  EXPECT_EQ(refused, (std::vector<std::string>{"dangling else", "ambiguous"}));
}

TEST(PrepareNative, EveryTerminalRelationIsRequired) {
  auto table = glr::build_table_with_direct_regular_policy(glr::testing::analyzed("S -> S a A | A; A -> A b B | B; B -> c S d | e", 5),
                                                           glr::GlrTableConstruction::LegacyRowBisim, false);
  ASSERT_TRUE(table);
  auto prepared = prepare_native(*table);
  ASSERT_TRUE(prepared);
  const auto completion = *prepared->parser->completion_template;

  const std::vector<artifact::SharedCommitTemplateDfas> two(prepared->templates.begin(),
                                                            prepared->templates.begin() + 2);
  auto short_list = compile_parser(table->num_states, 5, {}, two, completion);
  ASSERT_FALSE(short_list);
  EXPECT_EQ(short_list.error().display(),
            "Compilation error: template parser must provide every terminal relation, including explicit empty "
            "relations");

  // The same records rebuild a parser with the same rows.
  auto rebuilt = compile_parser(table->num_states, 5, {}, prepared->templates, completion);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_EQ((*rebuilt)->possible, prepared->parser->possible);
  EXPECT_EQ((*rebuilt)->unconditional, prepared->parser->unconditional);
}

glr::GLRTable table_of(const char* text, uint32_t terminals) {
  auto table = glr::build_table_with_direct_regular_policy(glr::testing::analyzed(text, terminals),
                                                           glr::GlrTableConstruction::LegacyRowBisim, false);
  EXPECT_TRUE(table) << table.error().display();
  return std::move(*table);
}

TEST(PrepareNative, RetainedAutomata) {
  using artifact::LabelDfa;
  LabelDfa pop5 = LabelDfa::new_();  // pops symbol 5, nothing else
  pop5.add_state();
  pop5.add_transition(0, 5, 1);
  pop5.states[1].is_accepting = true;
  LabelDfa loop = LabelDfa::new_();  // no finite program
  loop.states[0].is_accepting = true;
  loop.add_transition(0, 5, 0);

  const glr::GLRTable expression = table_of("S -> S a A | A; A -> A b B | B; B -> c S d | e", 5);
  std::vector<std::optional<LabelDfa>> retained(5);
  retained[0] = pop5;
  auto with = prepare_native(expression, retained);
  ASSERT_TRUE(with) << with.error().display();
  EXPECT_EQ(with->parser->domains[0]->classify_top(5), parser_dwa::templates::admissibility::TopAdmission::Admitted);
  EXPECT_EQ(with->parser->domains[0]->classify_top(4), parser_dwa::templates::admissibility::TopAdmission::Rejected);

  // Ignored when switched off or not one per terminal: every terminal is
  // characterised, so a broken automaton does no harm.
  retained[0] = loop;
  EXPECT_TRUE(prepare_native(expression, retained, /*ignore_retained=*/true));
  EXPECT_TRUE(prepare_native(expression, std::span(retained).first(4)));
  auto broken = prepare_native(expression, retained);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("terminal 0 template compilation failed: "))
      << broken.error().display();

  // Terminal 1 of the dangling-else grammar cannot be characterised; the
  // smaller failing terminal is reported, retained or not.
  const glr::GLRTable dangling = table_of("S -> a S | a S b S | c", 3);
  std::vector<std::optional<LabelDfa>> three(3);
  three[2] = loop;
  EXPECT_TRUE(prepare_native(dangling, three).error().message().starts_with("terminal 1 "));
  three[0] = loop;
  EXPECT_TRUE(prepare_native(dangling, three).error().message().starts_with("terminal 0 "));
}

TEST(PrepareNative, ProfileLine) {
  const glr::GLRTable expression = table_of("S -> S a A | A; A -> A b B | B; B -> c S d | e", 5);
  std::vector<std::optional<artifact::LabelDfa>> retained(5);
  retained[1] = artifact::LabelDfa::new_();
  retained[1]->states[0].is_accepting = true;
  test_support::ScopedEnv env("ZORVANE_PROFILE_COMPILE_SUMMARY", "");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(prepare_native(expression, retained));
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[zorvane/profile\]\[native_template_pipeline\] terminals=5 )"
                                                R"(logical_actions=\d+ unique_actions=\d+ action_groups=\d+ )"
                                                R"(exact_missing_groups=\d+ retained=1 index_ms=\d+\.\d{3} )"
                                                R"(total_ms=\d+\.\d{3}\n)")))
      << line;
}

// Metadata that cannot be built is left out, never an error: without a
// canonical return (two accepting states) or with a finish relation that has
// no program (a forwarded shift on the end of input) the parser has no
// embedding and its link grammar no stack effects. A link grammar the table
// cannot describe fails the preparation.
TEST(PrepareNative, MetadataFailuresAreAbsorbedExceptTheLinkGrammars) {
  const glr::GLRTable expression = table_of("S -> S a A | A; A -> A b B | B; B -> c S d | e", 5);
  uint32_t plain_state = 0;
  while (expression.action[plain_state].get(glr::kEndOfInput) != nullptr) ++plain_state;
  struct Case {
    const char* name;
    std::function<void(glr::GLRTable&)> edit;
  };
  const std::vector<Case> cases = {
      {"second accepting state",
       [&](glr::GLRTable& t) { t.action[plain_state].insert(glr::kEndOfInput, glr::Action::accept()); }},
      {"forwarded end of input", [](glr::GLRTable& t) { t.forwarded_shifts.insert({0, glr::kEndOfInput}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glr::GLRTable table = expression;
    c.edit(table);
    auto prepared = from_compiler_parts(table, nullptr, {}, std::nullopt, false, false);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_FALSE(prepared->parser->embedding);
    ASSERT_TRUE(prepared->parser->link_grammar);
    EXPECT_FALSE(prepared->parser->link_grammar->flat()->stack_effects);
  }

  // The extra ignore terminal joins the link grammar's ignores; one outside
  // the terminal coordinate is refused.
  auto ignoring = from_compiler_parts(expression, nullptr, {}, 3, false, false);
  ASSERT_TRUE(ignoring) << ignoring.error();
  EXPECT_EQ(ignoring->parser->link_grammar->flat()->scoped_ignores, (std::vector<std::vector<uint32_t>>{{3}}));
  EXPECT_TRUE(ignoring->parser->embedding);
  auto outside = from_compiler_parts(expression, nullptr, {}, 5, false, false);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(), "Compilation error: invalid template composition grammar metadata");
}

// Of several failing parts the programs' error wins over the completion's,
// and the completion's over the link grammar's, side by side or in order.
TEST(PrepareNative, ErrorsComeInBranchOrder) {
  glr::GLRTable dangling = table_of("S -> a S | a S b S | c", 3);
  glr::GLRTable expression = table_of("S -> S a A | A; A -> A b B | B; B -> c S d | e", 5);
  // Control terminals leave the completion without a standalone program.
  dangling.control_terminals = {0};
  expression.control_terminals = {0};
  const std::string completion =
      "Compilation error: standalone completion templates do not support linker-control closure";
  for (const char* sequential : {"0", "1"}) {
    test_support::ScopedEnv env("ZORVANE_DISABLE_MACRO_PARALLELISM", sequential);
    auto programs_first = from_compiler_parts(dangling, nullptr, {}, 7, false, false);
    ASSERT_FALSE(programs_first);
    EXPECT_TRUE(programs_first.error().message().starts_with("terminal 1 template compilation failed: "))
        << programs_first.error();
    auto completion_first = from_compiler_parts(expression, nullptr, {}, 7, false, false);
    ASSERT_FALSE(completion_first);
    EXPECT_EQ(completion_first.error().display(), completion);
  }
}

// The parts computed side by side give the very parser computed one after
// the other.
TEST(PrepareNative, ForkJoinMatchesTheSequentialOrder) {
  for (const auto& g : parser_dwa::templates::testing::textbook_and_json()) {
    if (g.name != "expression" && g.name != "json") continue;
    SCOPED_TRACE(g.name);
    const glr::GLRTable table = table_of(g.text.c_str(), g.terminals);
    auto parallel = from_compiler_parts(table, nullptr, {}, std::nullopt, false, false);
    test_support::ScopedEnv env("ZORVANE_DISABLE_MACRO_PARALLELISM", "1");
    auto sequential = from_compiler_parts(table, nullptr, {}, std::nullopt, false, false);
    ASSERT_TRUE(parallel && sequential);
    const TemplateParser& p = *parallel->parser;
    const TemplateParser& q = *sequential->parser;
    EXPECT_EQ(p.possible, q.possible);
    EXPECT_EQ(p.unconditional, q.unconditional);
    EXPECT_EQ(*p.completion_template, *q.completion_template);
    for (size_t t = 0; t < parallel->templates.size(); ++t) EXPECT_EQ(*parallel->templates[t], *sequential->templates[t]);
    EXPECT_EQ(*p.link_grammar, *q.link_grammar);
    EXPECT_EQ(*p.embedding->finish, *q.embedding->finish);
    EXPECT_EQ(p.embedding->entries, q.embedding->entries);
  }
}

}  // namespace
}  // namespace zorvane::runtime::parser_backend
