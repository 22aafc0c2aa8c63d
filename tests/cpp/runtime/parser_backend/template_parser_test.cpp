#include "zorvane/runtime/parser_backend/template_parser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "test_support/scoped_env.hpp"
#include "zorvane/glr/gss/accumulator.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/commit_split.hpp"
#include "zorvane/runtime/parser_backend/inventory.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

using artifact::CommitTemplateDfas;
using artifact::SharedCommitTemplateDfas;
using finite_automata::unweighted_u32::Label;
using finite_automata::unweighted_u32::dfa::DFA;
using parser_dwa::templates::admissibility::ProbeOutcome;
using Gss = glr::LeveledGSS<glr::Unit>;

// The split program of a template accepting exactly `words` (pops only).
SharedCommitTemplateDfas program(const std::vector<std::vector<Label>>& words) {
  DFA trie = DFA::new_();
  for (const auto& word : words) {
    uint32_t q = trie.start_state;
    for (Label label : word) {
      auto it = trie.states[q].transitions.find(label);
      if (it == trie.states[q].transitions.end()) {
        const uint32_t next = trie.add_state();
        trie.add_transition(q, label, next);
        q = next;
      } else {
        q = it->second;
      }
    }
    trie.states[q].is_accepting = true;
  }
  auto split = parser_dwa::templates::compile_dfa::try_split_commit_template_dfas(trie);
  EXPECT_TRUE(split.has_value());
  return std::make_shared<const CommitTemplateDfas>(std::move(*split));
}

Program prepared(const SharedCommitTemplateDfas& record, uint32_t alphabet) {
  auto p = Program::prepare(record, alphabet);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return std::move(*p);
}

// Three stack symbols, three terminals: 0 needs top 1; 1 needs 2 over 1;
// 2 is admitted on any stack; the input may end on top 0.
struct Fixture {
  std::vector<SharedCommitTemplateDfas> records = {program({{1}}), program({{2, 1}}), program({{}})};
  SharedCommitTemplateDfas end = program({{0}});

  std::shared_ptr<TemplateParser> build() const {
    auto inv = shared_inventory(records, 3);
    EXPECT_TRUE(inv.has_value());
    return assemble(3, 3, {}, std::move(*inv), prepared(end, 3)).parser;
  }
};

std::vector<uint32_t> ones(const lexer::BitSet& s) {
  std::vector<uint32_t> out;
  for (uint64_t x : s.iter()) out.push_back(static_cast<uint32_t>(x));
  return out;
}

TEST(TemplateParserRows, OutcomesOfEveryTopSymbol) {
  auto parser = Fixture{}.build();
  using V = std::vector<uint32_t>;
  ASSERT_EQ(parser->possible.size(), 3u);
  EXPECT_EQ(ones(parser->possible[0]), (V{2, 3}));
  EXPECT_EQ(ones(parser->unconditional[0]), (V{2, 3}));
  EXPECT_EQ(ones(parser->possible[1]), (V{0, 2}));
  EXPECT_EQ(ones(parser->unconditional[1]), (V{0, 2}));
  EXPECT_EQ(ones(parser->possible[2]), (V{1, 2}));  // 1 is undecided on top 2
  EXPECT_EQ(ones(parser->unconditional[2]), (V{2}));

  // An edge on a symbol at or past the state count touches no row; no
  // symbols, no rows.
  const Program wide = prepared(program({{7}}), 8);
  const DomainGroup group{{0}, wide.domain};
  auto [p, u] = grouped_top_rows(3, 1, std::span(&group, 1), *wide.domain);
  for (const auto& row : p) EXPECT_TRUE(row.is_empty());
  EXPECT_TRUE(grouped_top_rows(0, 1, std::span(&group, 1), *wide.domain).first.empty());
}

TEST(TemplateParserInventory, GroupsByRecordIdentity) {
  const auto shared = program({{1}});
  const auto same_content = program({{1}});
  const std::vector<SharedCommitTemplateDfas> records = {shared, same_content, shared};
  auto inv = shared_inventory(records, 3);
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->domains[0], inv->domains[2]);
  EXPECT_NE(inv->domains[0], inv->domains[1]);
  ASSERT_EQ(inv->groups.size(), 2u);
  EXPECT_EQ(inv->groups[0].terminals, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(inv->templates[2], shared);
}

TEST(TemplateParserInventory, Refusals) {
  const auto prog = std::make_shared<const Program>(prepared(program({{1}}), 3));
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> groups;
    uint32_t terminal_count;
  };
  const std::vector<Case> cases = {
      {"descending", {{3, 2}, {0, 1}}, 4},
      {"repeated across groups", {{0, 1}, {1, 2}}, 3},
      {"uncovered", {{0, 1}}, 3},
      {"past the count", {{0, 1, 5}}, 2},
      {"empty group", {{0}, {}}, 1},
  };
  for (const Case& c : cases) {
    std::vector<CompiledGroup> groups;
    for (const auto& terminals : c.groups) groups.push_back({terminals, prog});
    auto inv = inventory(std::move(groups), c.terminal_count);
    ASSERT_FALSE(inv.has_value()) << c.name;
    EXPECT_EQ(inv.error().display(),
              "Compilation error: terminal template inventory must cover the complete terminal domain")
        << c.name;
  }

  const std::vector<SharedCommitTemplateDfas> missing = {program({{1}}), nullptr};
  EXPECT_EQ(shared_inventory(missing, 3).error().message(), "missing template for terminal 1");
  const std::vector<SharedCommitTemplateDfas> outside = {program({{5}})};
  EXPECT_EQ(shared_inventory(outside, 3).error().message(), "template stack symbol 5 outside alphabet 3");
}

TEST(TemplateParserInventory, ProfileFlagIsAPresenceTest) {
  {
    test_support::ScopedEnv env("ZORVANE_PROFILE_TEMPLATE_BACKEND", "");
    auto parser = Fixture{}.build();
    EXPECT_TRUE(parser->profile);
    const std::vector<uint32_t> stack = {0};
    lexer::BitSet end(4);
    end.set(3);
    EXPECT_TRUE(parser->finished(Gss::from_single_stack(stack, {})));
    EXPECT_EQ(parser->completions.load(), 1u);
    EXPECT_EQ(parser->admissions.load(), 1u);
  }
  EXPECT_FALSE(Fixture{}.build()->profile);
}

// Every query against the domains probed stack by stack, on random stack
// sets that include empty stacks, symbols past the state count and terminal
// sets with ids past the terminal count.
TEST(TemplateParserQueries, AgreeWithProbingEachStack) {
  auto parser = Fixture{}.build();
  std::mt19937 rng(35);
  const auto probe = [&](uint32_t x, const std::vector<uint32_t>& stack) {
    if (x > 3) return false;
    const TemplateDomain& d = x == 3 ? *parser->completion : *parser->domains[x];
    return d.probe_stack_bottom_first(stack).kind == ProbeOutcome::Kind::Admitted;
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<Gss::Stack> stacks;
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      std::vector<uint32_t> s(rng() % 4);
      for (auto& v : s) v = rng() % 5;
      stacks.emplace_back(std::move(s), glr::Unit{});
    }
    const Gss gss = Gss::from_stacks(stacks);
    lexer::BitSet terminals(5 + rng() % 2);
    for (uint32_t x = 0; x < terminals.len(); ++x)
      if (rng() % 2) terminals.set(x);

    lexer::BitSet expected(terminals.len());
    for (uint64_t x : terminals.iter())
      for (const auto& [s, acc] : stacks)
        if (probe(static_cast<uint32_t>(x), s)) expected.set(x);
    SCOPED_TRACE(gss.debug_string() + " " + terminals.debug());
    EXPECT_EQ(parser->admitted(gss, terminals), expected);
    EXPECT_EQ(parser->admits_any(gss, terminals), !expected.is_empty());
    bool end = false;
    for (const auto& [s, acc] : stacks) end = end || probe(3, s);
    EXPECT_EQ(parser->finished(gss), end);
    for (uint32_t x = 0; x < 5; ++x) {
      bool any = false;
      for (const auto& [s, acc] : stacks) any = any || probe(x, s);
      EXPECT_EQ(parser->admits_control_closed(gss, x == 3 ? TemplateParser::kEnd : x), any) << x;
    }
    if (!stacks.empty()) {
      const auto& flat = stacks[0].first;
      bool flat_any = false;
      for (uint64_t x : terminals.iter()) flat_any = flat_any || probe(static_cast<uint32_t>(x), flat);
      EXPECT_EQ(parser->admits_flat_any(flat, terminals), flat_any);
    }
  }
}

TEST(TemplateParserQueries, EmptyStackSetAdmitsNothing) {
  auto parser = Fixture{}.build();
  const Gss none;
  lexer::BitSet all = lexer::BitSet::all(4);
  EXPECT_FALSE(parser->admits_any(none, all));
  EXPECT_TRUE(parser->admitted(none, all).is_empty());
  EXPECT_FALSE(parser->finished(none));
  // A flat empty stack: only terminal 2's start state admits.
  EXPECT_TRUE(parser->admits_flat_any({}, all));
  lexer::BitSet not_two = all;
  not_two.clear(2);
  EXPECT_FALSE(parser->admits_flat_any({}, not_two));
}

TEST(TemplateParserNullableStart, CompletionGainsTheStartStack) {
  Fixture f;
  f.end = program({{1}});
  auto parser = f.build();
  const std::vector<uint32_t> start = {0};
  EXPECT_FALSE(parser->finished(Gss::from_single_stack(start, {})));
  parser->preserve_start_nullable();
  EXPECT_TRUE(parser->finished(Gss::from_single_stack(start, {})));
  EXPECT_TRUE(parser->finished(Gss::from_single_stack({2, 1}, {})));
  EXPECT_FALSE(parser->finished(Gss::from_single_stack({2}, {})));
  EXPECT_TRUE(parser->unconditional[0].contains(3));  // rows recomputed

  // Already accepting the start stack: nothing changes.
  auto unchanged = Fixture{}.build();
  const auto before = unchanged->completion;
  unchanged->preserve_start_nullable();
  EXPECT_EQ(unchanged->completion, before);
}

}  // namespace
}  // namespace zorvane::runtime::parser_backend
