// The configuration walk over flat rows against the configuration walk
// itself: on random reachable states of a table of grammars, with the GPT-2
// and Llama-3 vocabularies, the flat instances (16-bit rows, 32-bit rows
// made from the same tokenizer, with and without deferred finalisers) give
// the configuration walk's mask bit for bit. The walks are called past the
// mask cache. Special states: deep inside a giant terminal and right after
// an ignored run whose longest match takes the next keyword's first byte.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test_support/brute_force_mask.hpp"
#include "test_support/constraint_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/public_api/compile.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/dynamic_kernel/flat_config_walk.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_router.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

namespace zorvane {
namespace {

using runtime::Constraint;
using runtime::DynamicMaskVocab;
using runtime::ParserStateMap;
using namespace runtime::dynamic_kernel;
using test_support::ScopedEnv;

constexpr const char* kRoute = "ZORVANE_FORCE_FULL_WALK_KERNEL";
constexpr const char* kDefer = "ZORVANE_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER";

using testing::kZorvArithmeticGrammar;

// Keywords beside identifiers, and an ignored run that takes the first byte
// of 'false' (" f" is whitespace, so " false" must not be allowed after it).
constexpr const char* kKeywords = R"(
start prog;
ignore ws;
t ws ::= ([ \tf\n] | '#' [a-z ]* '\n')+;
t kw_if ::= 'if';
t kw_false ::= 'false';
t ident ::= [a-z]+;
t num ::= [0-9]+;
nt prog ::= stmt | prog stmt;
nt stmt ::= kw_if ident ':' stmt | ident '=' expr ';';
nt expr ::= ident | num | kw_false | expr '+' expr;
)";

// A string terminal of up to 5000 letters that another terminal extends
// (16-bit rows), and one of up to 40000 letters, whose lexer has more than
// 32767 states (32-bit rows).
constexpr const char* kGiant = R"(start s; nt s ::= A B?; t A ::= /"[a-f]{1,5000}"/; t B ::= /[a-f17"]+/;)";
constexpr const char* kGiant40k = R"(start s; nt s ::= '[' A (',' A)* ']'; t A ::= /"[a-f]{0,40000}"/;)";

struct Case {
  const char* name;
  const char* grammar;
  const vocab::Vocab& (*vocab)();
  // Bytes to commit before the random walk (empty: none).
  std::string opening;
  runtime::FullWalkTableKind layout = runtime::FullWalkTableKind::Flat16;
};

const vocab::Vocab& llama3() { return testing::llama3_vocab(); }
const vocab::Vocab& gpt2() { return testing::gpt2_vocab(); }

using runtime::FullWalkTableKind;
const Case kCases[] = {
    {"json_llama3", testing::kZorvJsonGrammar, llama3, ""},
    {"json_gpt2", testing::kZorvJsonGrammar, gpt2, "[1, {\"a\":"},
    {"arith_llama3", kZorvArithmeticGrammar, llama3, "x +  "},
    {"arith_gpt2", kZorvArithmeticGrammar, gpt2, ""},
    {"keywords_llama3", kKeywords, llama3, "x = y +  f"},
    {"keywords_gpt2", kKeywords, gpt2, "x = y + f"},
    {"giant_llama3", kGiant, llama3, "\"" + std::string(700, 'c')},
    {"giant_gpt2", kGiant, gpt2, "\"" + std::string(4990, 'd')},
    {"giant40k_gpt2", kGiant40k, gpt2, "[\"" + std::string(700, 'e'), FullWalkTableKind::Flat32},
};

const lexer::Tokenizer& walk_tokenizer(const Constraint& c, const DynamicMaskVocab& v) {
  if (v.mask_determinized_tokenizer) return *v.mask_determinized_tokenizer;
  if (v.mask_tokenizer) return *v.mask_tokenizer;
  return *c.tokenizer;
}

class FlatConfigWalk : public ::testing::TestWithParam<Case> {
 protected:
  // The router's mask with the given route setting; `taken` is the kernel
  // that served.
  std::vector<uint32_t> walk(const DynamicMaskVocab& v, const char* route, FullWalkRoute* taken) {
    ScopedEnv env(kRoute, route);
    std::vector<uint32_t> out(c_->mask_len(), 0xA5A5A5A5u);
    auto r = try_full_walk_mask(*c_, v, state_, out, 0, FullWalkStepping::kConfigurations, taken);
    EXPECT_TRUE(r) << r.error();
    return out;
  }

  // Every flat instance gives the configuration walk's mask; returns it.
  std::vector<uint32_t> expect_flat_equals_configuration(const std::string& where) {
    const DynamicMaskVocab& v = runtime::dynamic_mask_vocab_for_runtime(*c_);
    FullWalkRoute taken{};
    const std::vector<uint32_t> want = walk(v, "configuration", &taken);
    EXPECT_EQ(taken, FullWalkRoute::kConfiguration) << where;
    {
      const std::vector<uint32_t> got = walk(v, "flat", &taken);
      EXPECT_EQ(taken, route_) << where;
      EXPECT_EQ(got, want) << where << " natural rows:" << testing::mask_diff(got, want);
    }
    {
      ScopedEnv defer(kDefer, "");
      const std::vector<uint32_t> got = walk(v, "flat", &taken);
      EXPECT_EQ(taken, route_) << where;
      EXPECT_EQ(got, want) << where << " natural rows, deferred:" << testing::mask_diff(got, want);
    }
    {
      const std::vector<uint32_t> got = walk(*v32_, "flat", &taken);
      EXPECT_EQ(taken, FullWalkRoute::kFlatConfig32) << where;
      EXPECT_EQ(got, want) << where << " flat32:" << testing::mask_diff(got, want);
    }
    return want;
  }

  std::shared_ptr<Constraint> c_;
  std::unique_ptr<DynamicMaskVocab> v32_;
  FullWalkRoute route_ = FullWalkRoute::kFlatConfig16;
  ParserStateMap state_;
};

FullWalkRoute flat_route(FullWalkTableKind kind) {
  return kind == FullWalkTableKind::Flat16 ? FullWalkRoute::kFlatConfig16 : FullWalkRoute::kFlatConfig32;
}

TEST_P(FlatConfigWalk, MasksEqualTheConfigurationWalk) {
  const Case& k = GetParam();
  const vocab::Vocab& vocab = k.vocab();
  if (vocab.entries().empty()) GTEST_SKIP() << "vocabulary file not found";
  auto built = testing::constraint_from_zorv(k.grammar, vocab);
  ASSERT_TRUE(built) << built.error().message();
  c_ = std::make_shared<Constraint>(std::move(*built));
  ASSERT_TRUE(c_->rebuild_dynamic_runtime_caches());
  const DynamicMaskVocab& v = runtime::dynamic_mask_vocab_for_runtime(*c_);
  // The walk's lexer is a plain DFA held as flat rows of the expected width.
  const lexer::Tokenizer& tok = walk_tokenizer(*c_, v);
  ASSERT_FALSE(tok.has_epsilon_transitions()) << k.name;
  ASSERT_TRUE(v.mask_tokenizer_fast_transitions.has_value()) << k.name;
  ASSERT_EQ(runtime::full_walk_table_kind(tok.num_states()), k.layout) << k.name;
  ASSERT_EQ(v.mask_tokenizer_fast_transitions->repr().index(), k.layout == FullWalkTableKind::Flat16 ? 2u : 3u);
  route_ = flat_route(k.layout);
  // The same rows in the 32-bit layout.
  v32_ = std::make_unique<DynamicMaskVocab>(v);
  v32_->mask_tokenizer_fast_transitions =
      runtime::FastTokenizerTransitions(runtime::flat32_for(tok, runtime::full_walk_finalizer_metadata(tok)));

  state_ = runtime::initial_state_map(*c_);
  runtime::CommitBuffers buffers = runtime::CommitBuffers::for_mask_only_shadow();
  const std::string& opening = k.opening;
  if (!opening.empty()) {
    expect_flat_equals_configuration(std::string(k.name) + " start");
    ASSERT_TRUE(runtime::commit::commit_bytes_impl(*c_, state_, opening, buffers)) << k.name;
  }
  std::mt19937 rng(99);
  const ParserStateMap start = state_;
  for (int i = 0; i < 6; ++i) {
    const std::string where = std::string(k.name) + " state " + std::to_string(i);
    const std::vector<uint32_t> allowed = testing::mask_ones(expect_flat_equals_configuration(where));
    if (HasFailure()) return;
    if (allowed.empty()) {
      state_ = start;
      continue;
    }
    const uint32_t t = allowed[rng() % allowed.size()];
    ASSERT_TRUE(runtime::commit::commit_token_impl(*c_, state_, buffers, t)) << where << " token " << t;
  }
}

// Small vocabularies, every state a few tokens deep, against brute force
// (the tokens whose commit succeeds): longest matches that take the next
// terminal's first byte, inside a token and across a token boundary (where
// the roots carry longest-match memories), and overlapping terminals that
// leave several roots. Each state runs through the instance entry itself,
// with and without deferral; between them the cases reach the one-root and
// the several-root instances.
TEST(FlatConfigWalkSmall, EveryStateEqualsBruteForce) {
  const struct {
    const char* name;
    const char* grammar;
    std::vector<std::string> tokens;
  } cases[] = {
      {"ignore_keyword", "start s; ignore ws; t ws ::= [ f]+; nt s ::= 'false';",
       {" false", " f", "false", "f", " ", "fa", " fa", "alse"}},
      {"ignore_repeat", "start s; ignore ws; t ws ::= [ a]+; nt s ::= 'ab' | 'ab' s;",
       {" ab", " a", "ab", "a", " ", "b", " b", "  ab", "ab ab", "ab ", "abab", "a ab", "aab"}},
      {"terminal_keyword", "start s; t x ::= 'x' [xy]*; nt s ::= x 'yes' | x 'no';",
       {"xyes", "xy", "x", "yes", "es", "xxyes", "y", "xno", "no", "xxy"}},
      {"split_obligations", "start s; t a ::= '-' | '---'; t b ::= '--'; nt x ::= a | b; nt s ::= x*;",
       {"-", "--", "---", "----", "-----------", "x"}},
      {"overlap_roots", "start s; t a ::= 'ab' | 'a'; t b ::= 'b' 'c'*; nt s ::= a b | a 'bd' | s ';' s;",
       {"a", "ab", "b", "bc", "c", "d", "bd", ";", "ab;", "abc;a", "cc"}},
  };
  bool single = false, several = false;
  for (const auto& k : cases) {
    const vocab::Vocab v = testing::vocab_of(k.tokens);
    auto built = testing::constraint_from_zorv(k.grammar, v);
    ASSERT_TRUE(built) << k.name << ": " << built.error().message();
    Constraint c = std::move(*built);
    ASSERT_TRUE(c.rebuild_dynamic_runtime_caches());
    const DynamicMaskVocab& dv = runtime::dynamic_mask_vocab_for_runtime(c);
    ASSERT_TRUE(dv.mask_tokenizer_fast_transitions && dv.mask_tokenizer_fast_transitions->is_flat16()) << k.name;
    const size_t words = c.mask_len();
    std::vector<ParserStateMap> frontier{runtime::initial_state_map(c)};
    runtime::CommitBuffers buffers = runtime::CommitBuffers::for_mask_only_shadow();
    for (int depth = 0; depth < 3; ++depth) {
      std::vector<ParserStateMap> next;
      for (const ParserStateMap& state : frontier) {
        const std::vector<uint32_t> want = testing::brute_force_mask(c, state, words, v);
        for (const char* defer : {static_cast<const char*>(nullptr), ""}) {
          ScopedEnv env(kDefer, defer);
          std::vector<uint32_t> got(words, 0);
          auto r = try_flat_config_walk(c, dv, state, got, 16);
          ASSERT_TRUE(r) << r.error();
          ASSERT_TRUE(r->has_value()) << k.name << ": declined";
          EXPECT_EQ((*r)->defer_finalizer, defer != nullptr);
          ((*r)->single_root ? single : several) = true;
          // The entry leaves the empty-byte and special tokens to the router.
          FullWalkRoute taken{};
          ScopedEnv route(kRoute, "flat");
          auto routed = try_full_walk_mask(c, dv, state, got, 0, FullWalkStepping::kConfigurations, &taken);
          ASSERT_TRUE(routed) << routed.error();
          EXPECT_EQ(taken, FullWalkRoute::kFlatConfig16);
          EXPECT_EQ(got, want) << k.name << " depth " << depth << ":" << testing::mask_diff(got, want);
        }
        for (uint32_t t : testing::mask_ones(want)) {
          ParserStateMap copy = state;
          ASSERT_TRUE(runtime::commit::commit_token_impl(c, copy, buffers, t)) << k.name << " token " << t;
          next.push_back(std::move(copy));
        }
      }
      frontier = std::move(next);
    }
  }
  EXPECT_TRUE(single);
  EXPECT_TRUE(several);
}

// A JSON Schema compiles to a lexer with epsilon edges (here, and on the
// public road): no flat record, and forcing the flat route leaves them to the
// kernel of their own route (the scalar dispatch's dense kernel).
TEST(FlatConfigWalkRoute, EpsilonLexersNeverTakeTheFlatRoute) {
  const vocab::Vocab& v = testing::gpt2_vocab();
  if (v.entries().empty()) GTEST_SKIP() << "vocabulary file not found";
  public_api::BuildOptions options;
  options.optimization = public_api::Optimization::FastBuild;
  auto built = public_api::compile_with(
      public_api::Grammar(public_api::GrammarLanguage::JsonSchema,
                          R"({"type":"object","properties":{"name":{"type":"string"},"ok":{"type":"boolean"}}})"),
      v, std::move(options));
  ASSERT_TRUE(built) << built.error();
  const Constraint& c = *built;
  const DynamicMaskVocab& dv = runtime::dynamic_mask_vocab_for_runtime(c);
  ASSERT_TRUE(walk_tokenizer(c, dv).has_epsilon_transitions());
  const ParserStateMap state = runtime::initial_state_map(c);
  std::vector<uint32_t> forced(c.mask_len()), plain(c.mask_len());
  FullWalkRoute taken{};
  {
    ScopedEnv route(kRoute, "flat");
    ASSERT_TRUE(try_full_walk_mask(c, dv, state, forced, 0, FullWalkStepping::kConfigurations, &taken));
  }
  EXPECT_EQ(taken, FullWalkRoute::kScalarDispatch);
  ASSERT_TRUE(try_full_walk_mask(c, dv, state, plain, 0, FullWalkStepping::kConfigurations, &taken));
  EXPECT_EQ(forced, plain);
  std::vector<uint32_t> out(c.mask_len());
  auto declined = try_flat_config_walk(c, dv, state, out, 16);
  ASSERT_TRUE(declined);
  EXPECT_FALSE(declined->has_value());
}

INSTANTIATE_TEST_SUITE_P(Grammars, FlatConfigWalk, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvane
