// Giant residual terminals in the configuration walk: with the residual mask
// projection switched off, masks walk the counting residual runtime itself.
// Its coordinates step inside the runtime (without lexer states), prune
// memories over the giant terminal follow them, and masks equal the tokens
// whose commit succeeds, also thousands of bytes deep inside the giant and
// with the dense cell cache on.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_support/brute_force_mask.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/lexer/virtual_restore/virtual_coordinate_queries.hpp"
#include "zorvane/public_api/compile.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_driver.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_nfa_scan_cache.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_config_transitions.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_finalizers.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_prune_guard.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_router.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

namespace zorvane {
namespace {

using runtime::Constraint;
using runtime::ParserStateMap;
using namespace runtime::dynamic_kernel;

constexpr const char* kProjection = "ZORVANE_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION";
constexpr const char* kDenseCells = "ZORVANE_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CELL_CACHE";

// Letters, quotes and JSON punctuation alone and in tokens that end inside a
// string, close it, or close it and go on; letter runs up to 40 bytes.
vocab::Vocab walk_vocab() {
  std::vector<std::string> texts;
  for (char c = 'a'; c <= 'f'; ++c) texts.emplace_back(1, c);
  for (const char* t : {"1", "7", "\"", "\"a", "a\"", "ab\"", "\",", "\",\"", "\"]", "\"1", ",", "[", "]", "[\"",
                        "ab", "abc", "a1", "1a", "ba", " ", "\"\"", ":", "{", "}", "\"s\"", "\"n\"", "\":"}) {
    texts.emplace_back(t);
  }
  texts.emplace_back(std::string(9, 'c'));
  texts.emplace_back(std::string(40, 'd'));
  texts.emplace_back(std::string(40, 'e') + "\"");
  std::vector<vocab::TokenBytes> pairs;
  for (uint32_t i = 0; i < texts.size(); ++i) {
    pairs.emplace_back(i, std::vector<uint8_t>(texts[i].begin(), texts[i].end()));
  }
  return vocab::Vocab::new_(std::move(pairs));
}

struct Grammar {
  const char* name;
  public_api::GrammarLanguage language;
  const char* source;
  const char* opening;  // the bytes before the giant's letters
};

// A string of at most 5000 letters (one residual terminal) followed by more
// JSON, a quoted giant that another terminal extends (after the closing
// quote B may go on), and one beside a terminal that matches longer.
const Grammar kGrammars[] = {
    {"json array", public_api::GrammarLanguage::JsonSchema,
     R"({"type":"array","items":{"type":"string","maxLength":5000}})", "[\""},
    {"json object", public_api::GrammarLanguage::JsonSchema,
     R"({"type":"object","properties":{"s":{"type":"string","maxLength":5000},"n":{"type":"integer"}},"required":["s","n"],"additionalProperties":false})",
     "{\"s\": \""},
    {"quoted giant and an extender", public_api::GrammarLanguage::Zorv,
     R"(start s; nt s ::= A B?; t A ::= /"[a-f]*"/ & /"[a-f]{1,5000}"/; t B ::= /[a-f17"]+/;)", "\""},
    {"giant beside a longer terminal", public_api::GrammarLanguage::Zorv,
     R"(start s; nt s ::= A B | X; t A ::= /"[a-f]*"/ & /"[a-f]{1,5000}"/; t B ::= /[17]+/; t X ::= /"[a-f]*"1a/;)",
     "\""},
};

class GiantWalk : public ::testing::Test {
 protected:
  void build(const Grammar& g) {
    public_api::BuildOptions options;
    options.optimization = public_api::Optimization::FastBuild;
    auto c = public_api::compile_with(public_api::Grammar(g.language, g.source), vocab_, std::move(options));
    ASSERT_TRUE(c) << g.name << ": " << c.error();
    constraint_ = std::make_shared<Constraint>(std::move(*c));
    state_ = runtime::initial_state_map(*constraint_);
    // The walk steps the counting runtime itself: no mask tokenizer.
    const lexer::Tokenizer& tok = *constraint_->tokenizer;
    ASSERT_FALSE(tok.virtual_residuals().empty()) << g.name;
    runtime_ = lexer::virtual_residual_runtime_at(tok, 0);
    ASSERT_NE(runtime_, nullptr);
    ASSERT_TRUE(runtime_->has_direct_coordinate_stepper()) << g.name;
    const auto& vocab = runtime::dynamic_mask_vocab_for_runtime(*constraint_);
    ASSERT_EQ(vocab.mask_tokenizer, nullptr) << g.name;
    ASSERT_EQ(vocab.mask_determinized_tokenizer, nullptr) << g.name;
  }
  bool commit(const std::string& bytes) {
    return static_cast<bool>(runtime::commit::commit_bytes_impl(*constraint_, state_, bytes, buffers_));
  }
  std::vector<uint32_t> dynamic_mask(bool dense_cells) {
    test_support::ScopedEnv cells(kDenseCells, dense_cells ? "" : nullptr);
    // The walk itself, past the mask cache (whose answer would hide the
    // second walk).
    std::vector<uint32_t> got(constraint_->mask_len(), 0xFFFFFFFFu);
    FullWalkRoute route{};
    auto r = try_full_walk_mask(*constraint_, runtime::dynamic_mask_vocab_for_runtime(*constraint_), state_, got, 0,
                                FullWalkStepping::kConfigurations, &route);
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(route, FullWalkRoute::kConfiguration);
    return got;
  }
  // The walk's mask (dense cells off and on) equals the brute force; returns
  // the allowed token ids.
  std::vector<uint32_t> expect_brute_force(const std::string& where) {
    const std::vector<uint32_t> want = testing::brute_force_mask(*constraint_, state_, constraint_->mask_len(), vocab_);
    for (bool dense : {false, true}) {
      const std::vector<uint32_t> got = dynamic_mask(dense);
      EXPECT_EQ(got, want) << where << (dense ? " (dense cells)" : "") << ":" << testing::mask_diff(got, want);
    }
    return testing::mask_ones(want);
  }
  // Random tokens from the allowed ones, the mask checked before each.
  void random_tokens(std::mt19937& rng, int count, const std::string& where) {
    for (int i = 0; i < count; ++i) {
      const std::vector<uint32_t> allowed = expect_brute_force(where + " +" + std::to_string(i));
      if (::testing::Test::HasFailure() || allowed.empty()) return;
      const uint32_t t = allowed[rng() % allowed.size()];
      ASSERT_TRUE(runtime::commit::commit_token_impl(*constraint_, state_, buffers_, t)) << where;
    }
  }
  // `length` random letters a-f.
  static std::string letters(std::mt19937& rng, size_t length) {
    std::string s;
    for (size_t i = 0; i < length; ++i) s += static_cast<char>('a' + rng() % 6);
    return s;
  }

  test_support::ScopedEnv projection_off_{kProjection, "0"};
  vocab::Vocab vocab_ = walk_vocab();
  std::shared_ptr<Constraint> constraint_;
  ParserStateMap state_;
  runtime::CommitBuffers buffers_ = runtime::CommitBuffers::for_mask_only_shadow();
  const lexer::VirtualResidualRuntime* runtime_ = nullptr;
};

// Stepping a coordinate inside its runtime equals stepping its state and
// taking the successor's coordinate: same successor, completion exactly where
// the state accepts, death exactly where the state has no move; the bound of
// 5000 letters is crossed on the way.
TEST_F(GiantWalk, CoordinateStepEqualsStateStep) {
  ASSERT_NO_FATAL_FAILURE(build(kGrammars[2]));
  const lexer::Tokenizer& tok = *constraint_->tokenizer;
  std::mt19937 rng(7);
  const std::string alphabet = "abcdef\"\"17z";
  size_t completions = 0, kills = 0;
  for (int walk = 0; walk < 4; ++walk) {
    uint32_t state = runtime_->root_state();
    auto coordinate = lexer::virtual_residual_direct_coordinate(tok, state);
    ASSERT_TRUE(coordinate);
    // Walks 0 and 1 run into the bound; the others wander.
    const size_t length = walk < 2 ? 5010 : 400;
    for (size_t i = 0; i < length; ++i) {
      uint8_t b;
      if (i == 0) {
        b = '"';
      } else if (walk < 2 && i <= 5001) {
        b = static_cast<uint8_t>('a' + rng() % 6);
      } else {
        b = static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
      }
      const auto by_state = runtime_->step(state, b);
      ASSERT_TRUE(by_state) << by_state.error();
      const auto by_coordinate = lexer::virtual_residual_direct_coordinate_step(tok, *coordinate, b);
      ASSERT_EQ(by_state->has_value(), by_coordinate.has_value()) << "walk " << walk << " byte " << i;
      if (!*by_state) {
        ++kills;
        continue;  // stay: try another byte from the same coordinate
      }
      const auto want = lexer::virtual_residual_direct_coordinate(tok, **by_state);
      ASSERT_TRUE(want);
      ASSERT_EQ(by_coordinate->next, *want) << "walk " << walk << " byte " << i;
      ASSERT_EQ(by_coordinate->completes, runtime_->accepting_now(**by_state) == 1) << "walk " << walk;
      completions += by_coordinate->completes ? 1 : 0;
      const auto back = lexer::virtual_residual_state_for_direct_coordinate(tok, by_coordinate->next);
      ASSERT_TRUE(back && *back);
      EXPECT_EQ(**back, **by_state);
      state = **by_state;
      coordinate = by_coordinate->next;
      if (by_coordinate->completes) break;
    }
  }
  EXPECT_GT(completions, 0u);
  EXPECT_GT(kills, 0u);
  // A coordinate of a runtime the tokenizer does not have dies.
  auto foreign = *lexer::virtual_residual_direct_coordinate(tok, runtime_->root_state());
  foreign.runtime_index = 7;
  EXPECT_FALSE(lexer::virtual_residual_direct_coordinate_step(tok, foreign, '"'));
}

// A virtual residual memory watches the giant's longest match inside the
// runtime: at every byte it prunes exactly when the runtime's state accepts,
// and it is dropped when the state dies or can no longer accept.
TEST_F(GiantWalk, VirtualResidualMemoryFollowsTheRuntime) {
  ASSERT_NO_FATAL_FAILURE(build(kGrammars[2]));
  const lexer::Tokenizer& tok = *constraint_->tokenizer;
  const uint32_t giant = runtime_->terminal();
  DynamicNfaScanCache scan = DynamicNfaScanCache::new_with_tokenizer(*constraint_, tok, std::nullopt, true);
  FullWalkConfigTransitions table(scan, 64, 0);
  std::mt19937 rng(11);
  const std::string alphabet = "abcdef\"1";
  for (int walk = 0; walk < 40; ++walk) {
    // Some letters into the giant: a state with a future.
    uint32_t state = runtime_->root_state();
    for (uint8_t b : "\"" + letters(rng, 1 + rng() % 30)) state = **runtime_->step(state, b);
    auto c = table.root_state(state);
    ASSERT_TRUE(c);
    const auto coordinates = table.direct_prune_coordinates(*c, giant);
    ASSERT_TRUE(coordinates && coordinates->size() == 1);
    FullWalkPruneMemories memories = FullWalkPruneGuard::remember_terminal_match(std::nullopt, table, *c, giant);
    ASSERT_TRUE(memories && memories->size() == 1);
    ASSERT_TRUE(std::holds_alternative<FullWalkVirtualResidualMemory>((*memories)[0]));
    for (int i = 0; i < 12 && memories; ++i) {
      const uint8_t b = static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
      const auto next = runtime_->step(state, b);
      ASSERT_TRUE(next);
      const bool kept = full_walk_step_prune_memories(memories, b, table);
      if (!*next) {
        EXPECT_TRUE(kept);
        EXPECT_FALSE(memories) << "a dead coordinate drops its memory";
        break;
      }
      state = **next;
      if (runtime_->accepting_now(state) == 1) {
        EXPECT_FALSE(kept) << "the giant completed again: the split is pruned";
        break;
      }
      ASSERT_TRUE(kept);
      const bool future = *runtime_->exact_has_future(state) == 1;
      EXPECT_EQ(memories.has_value(), future);
    }
  }
  // Where the giant is complete it cannot go on: no coordinates and no memory.
  uint32_t done = runtime_->root_state();
  for (uint8_t b : std::string("\"ab\"")) done = **runtime_->step(done, b);
  auto c = table.root_state(done);
  ASSERT_TRUE(c);
  const auto none = table.direct_prune_coordinates(*c, giant);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(FullWalkPruneGuard::remember_terminal_match(std::nullopt, table, *c, giant));
  // Pending root memories inside the giant become its coordinates, once each;
  // one at the completed giant adds nothing.
  uint32_t inside = runtime_->root_state();
  for (uint8_t b : std::string("\"ab")) inside = **runtime_->step(inside, b);
  const auto pending = std::make_shared<const std::vector<PendingRootMemory>>(std::vector<PendingRootMemory>{
      {inside, inside, giant}, {done, done, giant}, {inside, inside, giant}});
  const auto from_roots = FullWalkPruneGuard::from_initial(pending, table);
  ASSERT_TRUE(from_roots && *from_roots);
  ASSERT_EQ((*from_roots)->size(), 1u);
  const auto* memory = std::get_if<FullWalkVirtualResidualMemory>(&(**from_roots)[0]);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(memory->coordinate, *lexer::virtual_residual_direct_coordinate(tok, inside));
  EXPECT_TRUE(FullWalkConfigTransitions::finish(std::move(table)));
}

// Masks along random walks, each going thousands of letters into the giant
// and then on with random allowed tokens, equal the brute force.
TEST_F(GiantWalk, MasksEqualBruteForce) {
  for (const Grammar& g : kGrammars) {
    SCOPED_TRACE(g.name);
    ASSERT_NO_FATAL_FAILURE(build(g));
    const std::string opening = g.opening;
    std::mt19937 rng(3);
    for (size_t depth : {size_t{0}, size_t{1}, size_t{2500}, size_t{4980}, size_t{5000}}) {
      state_ = runtime::initial_state_map(*constraint_);
      const std::string where = std::string(g.name) + " at " + std::to_string(depth) + " letters";
      if (depth == 0) {
        random_tokens(rng, 6, where);
      } else {
        ASSERT_TRUE(commit(opening + letters(rng, depth))) << where;
        random_tokens(rng, 8, where);
      }
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace zorvane
