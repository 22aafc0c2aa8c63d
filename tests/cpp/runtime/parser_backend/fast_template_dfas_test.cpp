// Fast commit programs: row forms, lookups against the source automata, and
// sharing of programs by template identity.
#include <gtest/gtest.h>

#include <random>

#include "parser_dwa/templates/compile_dfa/template_test_support.hpp"
#include "zorvane/runtime/commit_template/fast_template_dfas.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

using parser_dwa::templates::compile_dfa::testing::D;
using parser_dwa::templates::compile_dfa::testing::dfa_of;
using parser_dwa::templates::compile_dfa::testing::Edge;
using parser_dwa::templates::compile_dfa::testing::invariant_message;
using parser_dwa::templates::compile_dfa::testing::P;
using Row = FastTemplateTransitionRow;

artifact::CommitTemplateDfas read_of(uint32_t symbol) {
  // READ of `symbol`, as the split writes it.
  return {dfa_of(1, {}, {}), dfa_of(2, {}, {{0, static_cast<TemplateLabel>(symbol), 1}}), dfa_of(1, {0}, {}),
          {0}, {std::nullopt}, {std::nullopt, 0}};
}

TEST(FastTemplateDfas, RowForms) {
  std::vector<Edge> eight, nine;
  for (uint32_t s = 0; s < 9; ++s) (s < 8 ? eight : nine).push_back({0, static_cast<TemplateLabel>(s), 1});
  nine.insert(nine.end(), eight.begin(), eight.end());
  eight.push_back({0, D, 1});  // DEFAULT does not count towards the row
  const auto inline_row = FastTemplateDfa::from_dfa(dfa_of(2, {1}, eight));
  EXPECT_TRUE(std::holds_alternative<Row::Inline>(inline_row.states[0].transitions.row));
  EXPECT_EQ(inline_row.states[0].default_target, 1u);
  EXPECT_TRUE(std::holds_alternative<Row::Empty>(inline_row.states[1].transitions.row));
  EXPECT_TRUE(inline_row.states[1].is_accepting);
  const auto hash_row = FastTemplateDfa::from_dfa(dfa_of(2, {}, nine));
  EXPECT_TRUE(std::holds_alternative<Row::Hash>(hash_row.states[0].transitions.row));
  EXPECT_FALSE(hash_row.states[0].default_target);

  // An underestimated count still ends in a hash row.
  std::vector<std::pair<TemplateLabel, uint32_t>> entries;
  for (int l = 0; l < 9; ++l) entries.emplace_back(l, l);
  EXPECT_TRUE(std::holds_alternative<Row::Hash>(Row::from_entries(entries, 2).row));

  // Only DEFAULT: an empty row, and every label leads to its target.
  const auto only_default = FastTemplateDfa::from_dfa(dfa_of(2, {}, {{0, D, 1}}));
  EXPECT_TRUE(std::holds_alternative<Row::Empty>(only_default.states[0].transitions.row));
  for (TemplateLabel l : {0, 5, P(3)}) EXPECT_EQ(only_default.step(0, l), 1u) << l;
  EXPECT_FALSE(only_default.step(1, 0));
  EXPECT_FALSE(only_default.step(7, 0));
}

// Every lookup equals the source automaton read with DEFAULT as fallback.
TEST(FastTemplateDfas, LookupsMatchTheSourceAutomaton) {
  std::mt19937 rng(21108);
  for (int round = 0; round < 40; ++round) {
    const uint32_t states = 1 + rng() % 4;
    std::vector<Edge> edges;
    const int count = rng() % 40;
    for (int e = 0; e < count; ++e) {
      const int pick = rng() % 20;
      const TemplateLabel label = pick == 0 ? D : pick < 6 ? P(pick) : pick - 6;
      edges.push_back({static_cast<uint32_t>(rng() % states), label, static_cast<uint32_t>(rng() % states)});
    }
    const auto dfa = dfa_of(states, {}, edges);
    const auto fast = FastTemplateDfa::from_dfa(dfa);
    for (uint32_t s = 0; s < states; ++s) {
      for (TemplateLabel l = -8; l < 16; ++l) {
        const TemplateLabel label = l < 0 ? P(-l) : l;
        const auto& tr = dfa.states[s].transitions;
        std::optional<uint32_t> expected;
        if (auto it = tr.find(label); it != tr.end()) {
          expected = it->second;
        } else if (auto d = tr.find(D); d != tr.end()) {
          expected = d->second;
        }
        EXPECT_EQ(fast.step(s, label), expected) << "round " << round << " state " << s << " label " << label;
      }
    }
  }
}

TEST(FastTemplateDfas, ProgramsAreSharedByTemplateIdentity) {
  auto a = std::make_shared<const artifact::CommitTemplateDfas>(read_of(3));
  auto a_copy = std::make_shared<const artifact::CommitTemplateDfas>(read_of(3));
  auto b = std::make_shared<const artifact::CommitTemplateDfas>(read_of(4));
  const std::vector<artifact::SharedCommitTemplateDfas> templates = {a, nullptr, a, a_copy, b};
  const auto fast = compute_fast_template_dfas(templates);
  ASSERT_EQ(fast.size(), templates.size());
  EXPECT_FALSE(fast[1]);
  EXPECT_EQ(fast[0], fast[2]);
  EXPECT_NE(fast[0], fast[3]);
  EXPECT_EQ(fast[0]->source_template, a);
  EXPECT_EQ(fast[3]->source_template, a_copy);
  EXPECT_EQ(fast[4]->read.step(0, 4), 1u);
  EXPECT_EQ(fast[4]->pop_to_read, b->pop_to_read);
  EXPECT_EQ(fast[4]->read_to_push, b->read_to_push);

  // A rebuild reuses a program whose source sits at the same index; one at
  // another index is rebuilt.
  auto c = std::make_shared<const artifact::CommitTemplateDfas>(read_of(5));
  const std::vector<artifact::SharedCommitTemplateDfas> next = {a, c, b, a};
  const auto rebuilt = compute_fast_template_dfas(next, fast);
  ASSERT_EQ(rebuilt.size(), next.size());
  EXPECT_EQ(rebuilt[0], fast[0]);
  EXPECT_EQ(rebuilt[3], fast[0]);
  EXPECT_EQ(rebuilt[1]->source_template, c);
  EXPECT_NE(rebuilt[2], fast[4]);
  EXPECT_EQ(rebuilt[2]->source_template, b);
}

TEST(FastTemplateDfas, SharedPreparationNeedsItsExactSource) {
  auto a = std::make_shared<const artifact::CommitTemplateDfas>(read_of(3));
  auto a_copy = std::make_shared<const artifact::CommitTemplateDfas>(read_of(3));
  auto validated = parser_dwa::templates::admissibility::ValidatedTemplate::create(*a);
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ(FastCommitTemplateDfas::from_shared_preparation(a, *validated).source_template, a);
  EXPECT_EQ(invariant_message([&] { FastCommitTemplateDfas::from_shared_preparation(a_copy, *validated); }),
            "prepared fast view must describe its exact immutable source");
}


// The prepared programs come with the laid-out automata; a template that
// fails validation still gets the self-checking programs, but no read shift.
TEST(FastTemplateDfas, ProgramsFollowValidation) {
  // Reads 3 and pushes 9: an LR shift.
  artifact::CommitTemplateDfas shift = {dfa_of(1, {}, {}), dfa_of(2, {}, {{0, 3, 1}}), dfa_of(2, {1}, {{0, P(9), 1}}),
                                        {0}, {std::nullopt}, {std::nullopt, 0}};
  const auto valid = FastCommitTemplateDfas::from_template(shift);
  ASSERT_TRUE(valid.read_shift);
  EXPECT_EQ(valid.read_shift->by_top.find(3), 9u);
  EXPECT_TRUE(valid.input_cursor && valid.phase_dag);
  EXPECT_EQ(valid.push_suffixes.size(), 2u);

  auto invalid = shift;
  invalid.read_to_push.push_back(std::nullopt);  // more links than READ states
  ASSERT_FALSE(parser_dwa::templates::admissibility::ValidatedTemplate::create(invalid));
  const auto unvalidated = FastCommitTemplateDfas::from_template(invalid);
  EXPECT_FALSE(unvalidated.read_shift);
  EXPECT_EQ(unvalidated.input_cursor, runtime::commit::template_programs::PreparedInputCursor::prepare(invalid));
  EXPECT_EQ(unvalidated.read.step(0, 3), 1u);
}

}  // namespace
}  // namespace zorvane::runtime::parser_backend
