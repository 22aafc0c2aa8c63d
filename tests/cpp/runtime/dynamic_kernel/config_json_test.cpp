// The configuration machinery over a real grammar: the JSON grammar's
// tokenizer (epsilon fan-out from its start) and its LALR table.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "test_support/constraint_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_parser_cache.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

const Constraint& json_constraint() {
  static const Constraint c = [] {
    auto r = zorvane::testing::constraint_from_zorv(
        zorvane::testing::kZorvJsonGrammar,
        zorvane::testing::vocab_of({"{", "}", "[", "]", ",", ":", "\"", "a", "1", " ", "true"}));
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : Constraint{};
  }();
  return c;
}

// The JSON tokenizer itself has no epsilon edges (scalar mode); the union of
// two copies fans out from a new start by epsilon edges (configurations).
TEST(ConfigMachineryJson, TableCellsFollowTheTokenizer) {
  const Constraint& json = json_constraint();
  ASSERT_NE(json.tokenizer, nullptr);
  const lexer::TokenizerPart parts[] = {{json.tokenizer, 0}, {json.tokenizer, json.tokenizer->num_terminals()}};
  Constraint twin = json;
  twin.tokenizer = lexer::Tokenizer::disjoint_union_with_terminal_offsets(parts).tokenizer;
  twin.tokenizer_fast_transitions = FastTokenizerTransitions();
  twin.tokenizer_has_epsilon_transitions = twin.tokenizer->has_epsilon_transitions();
  ASSERT_TRUE(twin.tokenizer_has_epsilon_transitions);
  for (const Constraint* c : {static_cast<const Constraint*>(&json), static_cast<const Constraint*>(&twin)}) {
    const auto& tok = *c->tokenizer;
    std::mt19937 rng(5);
    for (const char* hot : {static_cast<const char*>(nullptr), "1"}) {
      test_support::ScopedEnv hot_env("ZORVANE_EXPERIMENT_HOT_SCALAR_CACHE", hot);
      auto cache = DynamicNfaScanCache::new_with_tokenizer(*c, tok, std::nullopt, true);
      EXPECT_EQ(cache.scalar(), c == &json);
      FullWalkConfigTransitions table(cache, 16, 0);
      size_t finalizing = 0, live_steps = 0;
      for (int trial = 0; trial < 200; ++trial) {
        uint32_t coord = table.root_state(0).value();
        const uint32_t start[1] = {0};
        auto states = tok.epsilon_closure_states(start);
        for (int step = 0; step < 16; ++step) {
          // Mostly a byte that leaves the coordinate, sometimes any byte.
          const U8Set next = table.next_bytes(coord);
          uint8_t b = static_cast<uint8_t>(rng() % 128);
          if (rng() % 8 != 0 && !next.is_empty()) {
            uint32_t pick = rng() % next.count();
            for (uint8_t x : next) {
              if (pick-- == 0) {
                b = x;
                break;
              }
            }
          }
          const FullWalkCell cell = table.cell(coord, b);
          states = tok.step_all(std::vector<uint32_t>(states.begin(), states.end()), b);
          if (cell.target == kNoCellTarget) {
            ASSERT_TRUE(states.empty()) << trial << ":" << step;
            break;
          }
          coord = cell.target;
          PhysicalStateList got;
          ASSERT_TRUE(cache.physical_states_for_config(table.translate(coord), got).has_value());
          ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.end()),
                    std::vector<uint32_t>(states.begin(), states.end()));
          bool matches = false;
          for (uint32_t s : states) matches |= !tok.matched_terminal_bitset(s).is_empty();
          ASSERT_EQ(cell.finalizer, matches);
          ++live_steps;
          finalizing += matches ? 1 : 0;
        }
      }
      // The walks went deep and met matches on the way.
      EXPECT_GT(finalizing, 100u);
      EXPECT_GT(live_steps, 500u);
      EXPECT_TRUE(FullWalkConfigTransitions::finish(std::move(table)).has_value());
    }
  }
}

struct Root {
  ParserStacks gss;
  std::shared_ptr<RootAdmissionMemo> admission;
};

// Along random parses, a terminal advances a parser node exactly when the
// node admits it (the fast rejection never refuses an admitted terminal),
// with and without per-state rows.
TEST(ConfigMachineryJson, AdvanceAgreesWithAdmission) {
  Constraint base = json_constraint();
  ASSERT_NE(base.table.table, nullptr);
  glr::GLRTable with_rows = *base.table.table;
  with_rows.rebuild_advance_rows_from_actions();
  Constraint rows = base;
  rows.table.table = std::make_shared<const glr::GLRTable>(std::move(with_rows));
  for (const Constraint* c : {&base, &rows}) {
    const ParserStateMap map = initial_state_map(*c);
    ASSERT_FALSE(map.empty());
    const ParserStacks start =
        map.begin()->second.apply<glr::Unit>([](const glr::TerminalsDisallowed&) { return glr::Unit{}; });
    const Root roots[] = {{start, std::make_shared<RootAdmissionMemo>(start, *c)}};
    auto cache = FullWalkParserCache::from_roots<Root>(roots, false, 0);
    const uint32_t terminals = c->table.table->num_terminals;
    std::mt19937 rng(3);
    for (int walk = 0; walk < 20; ++walk) {
      uint32_t node = 0;
      for (int depth = 0; depth < 15; ++depth) {
        const BitSet admitted = cache.admitted(*c, node);
        std::vector<uint32_t> next;
        for (uint32_t t = 0; t < terminals; ++t) {
          if (c->ignore_terminal && *c->ignore_terminal == t) continue;
          const uint32_t child = cache.advance(*c, node, t);
          ASSERT_EQ(child != kWalkNone, admitted.contains(t)) << "terminal " << t;
          if (child != kWalkNone) next.push_back(child);
        }
        if (next.empty()) break;
        node = next[rng() % next.size()];
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::runtime::dynamic_kernel
