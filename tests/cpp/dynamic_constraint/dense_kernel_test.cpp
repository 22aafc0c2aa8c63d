// The dense full-walk kernel against the configuration kernel: over a table
// of grammars compiled as users compile them (FAST_BUILD) with the GPT-2 and
// Llama-3 vocabularies, random reachable states (random allowed tokens
// committed after an opening) get the same mask, bit for bit, from both
// kernels, asked past the mask cache. The table covers JSON, arithmetic with
// an ignored whitespace run, keyword/identifier overlap with ignored
// comments, a giant string terminal (states deep inside it), an ignore
// terminal that can swallow the first byte of a keyword, and two JSON
// Schemas. Every case must actually be served by the dense kernel, both with
// the tables it keeps between masks and with tables of its own for one call.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_support/brute_force_mask.hpp"
#include "test_support/constraint_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/public_api/compile.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_router.hpp"
#include "zorvane/runtime/dynamic_mask/full_walk_dense/dense_edge_summary.hpp"
#include "zorvane/runtime/dynamic_mask/full_walk_dense/dense_walk.hpp"
#include "zorvane/runtime/dynamic_mask/full_walk_dense/scalar_dispatch.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"

namespace zorvane {
namespace {

using runtime::Constraint;
using runtime::ParserStateMap;
using runtime::dynamic_kernel::FullWalkRoute;

constexpr const char* kForce = "ZORVANE_FORCE_FULL_WALK_KERNEL";

using testing::kZorvArithmeticGrammar;
using testing::kZorvKeywordGrammar;

// The ignore terminal reads " f" of " false": the token must not split there.
constexpr const char* kIgnoreSwallowsKeyword =
    "start s; ignore ws; t ws ::= [ f]+; nt s ::= 'false' | 'false' ',' s;";

constexpr const char* kSchemaObject = R"({"type":"object","properties":{
  "name":{"type":"string"},"age":{"type":"integer","minimum":0},
  "tags":{"type":"array","items":{"type":"string"}},"kind":{"enum":["alpha","beta","gamma"]}},
  "required":["name","age"]})";

constexpr const char* kSchemaArray = R"({"type":"array","items":{"type":"object","properties":{
  "x":{"type":"number"},"ok":{"type":"boolean"},"note":{"type":"string","maxLength":12}},
  "required":["x"]}})";

constexpr const char* kSchemaGiant = R"({"type":"array","items":{"type":"string","maxLength":5000}})";

struct Case {
  const char* name;
  public_api::GrammarLanguage language;
  const char* source;
  const char* opening;  // committed before the random tokens
};

const Case kCases[] = {
    {"json", public_api::GrammarLanguage::Zorv, testing::kZorvJsonGrammar, "["},
    {"arithmetic after an ignore run", public_api::GrammarLanguage::Zorv, kZorvArithmeticGrammar, "12 *  "},
    {"keywords and comments", public_api::GrammarLanguage::Zorv, kZorvKeywordGrammar, "if x in y"},
    {"ignore swallowing a keyword byte", public_api::GrammarLanguage::Zorv, kIgnoreSwallowsKeyword, ""},
    {"schema object", public_api::GrammarLanguage::JsonSchema, kSchemaObject, ""},
    {"schema array", public_api::GrammarLanguage::JsonSchema, kSchemaArray, "[{\"x\": 1"},
    {"giant string", public_api::GrammarLanguage::JsonSchema, kSchemaGiant, "[\"abc"},
};

struct VocabCase {
  const char* name;
  const vocab::Vocab& (*vocab)();
};
const VocabCase kVocabs[] = {{"gpt2", testing::gpt2_vocab}, {"llama3", testing::llama3_vocab}};

// The mask of one kernel, walked past the mask cache; `route` is the kernel
// that served it.
std::vector<uint32_t> walk(const Constraint& c, const ParserStateMap& state, const char* kernel, FullWalkRoute& route) {
  test_support::ScopedEnv force(kForce, kernel);
  std::vector<uint32_t> out(c.mask_len(), 0xA5A5A5A5u);
  auto r = runtime::dynamic_kernel::try_full_walk_mask(c, runtime::dynamic_mask_vocab_for_runtime(c), state, out, 0,
                                                       runtime::dynamic_kernel::FullWalkStepping::kConfigurations,
                                                       &route);
  EXPECT_TRUE(r) << r.error();
  return out;
}

std::shared_ptr<Constraint> compile(const Case& k, const vocab::Vocab& v) {
  public_api::BuildOptions options;
  options.optimization = public_api::Optimization::FastBuild;
  auto c = public_api::compile_with(public_api::Grammar(k.language, k.source), v, std::move(options));
  EXPECT_TRUE(c) << k.name << ": " << c.error();
  return c ? std::make_shared<Constraint>(std::move(*c)) : nullptr;
}

TEST(DenseKernel, MasksEqualTheConfigurationKernelsOnRandomStates) {
  constexpr int kStates = 10;
  for (const VocabCase& vc : kVocabs) {
    const vocab::Vocab& v = vc.vocab();
    if (v.entries().empty()) GTEST_SKIP() << "vocabulary file not found";
    for (const Case& k : kCases) {
      const std::string where = std::string(k.name) + " / " + vc.name;
      auto c = compile(k, v);
      ASSERT_NE(c, nullptr) << where;
      std::mt19937 rng(99);
      runtime::CommitBuffers buffers = runtime::CommitBuffers::for_mask_only_shadow();
      const ParserStateMap start = runtime::initial_state_map(*c);
      ParserStateMap state = start;
      ASSERT_TRUE(runtime::commit::commit_bytes_impl(*c, state, k.opening, buffers)) << where;
      int dense_served = 0;
      for (int i = 0; i < kStates; ++i) {
        FullWalkRoute config_route{}, dense_route{};
        const std::vector<uint32_t> want = walk(*c, state, "configuration", config_route);
        const std::vector<uint32_t> got = walk(*c, state, "dense", dense_route);
        EXPECT_EQ(config_route, FullWalkRoute::kConfiguration) << where;
        dense_served += dense_route == FullWalkRoute::kScalarDispatch ? 1 : 0;
        EXPECT_EQ(got, want) << where << " state " << i << ":" << testing::mask_diff(got, want);
        {
          // With the kept tables busy (another walk holds them) the kernel
          // builds its own for the call: the same mask.
          auto busy = runtime::dynamic_mask_vocab_for_runtime(*c).lock_lazy_union_cache();
          FullWalkRoute own_route{};
          const std::vector<uint32_t> own = walk(*c, state, "dense", own_route);
          EXPECT_EQ(own_route, FullWalkRoute::kScalarDispatch) << where;
          EXPECT_EQ(own, want) << where << " state " << i << " (own tables):" << testing::mask_diff(own, want);
        }
        const std::vector<uint32_t> allowed = testing::mask_ones(want);
        if (allowed.empty()) {
          state = start;
          continue;
        }
        const uint32_t t = allowed[rng() % allowed.size()];
        ASSERT_TRUE(runtime::commit::commit_token_impl(*c, state, buffers, t)) << where << " token " << t;
      }
      EXPECT_EQ(dense_served, kStates) << where << ": the dense kernel declined";
    }
  }
}

// The reported fault: with `ws = [ f]+` before 'false', the ignore run takes
// " f" of " false" (its longest match), so " false" cannot start the text;
// the dense kernel keeps that longest-match memory like the configuration
// kernel, on the real vocabularies and against brute force.
TEST(DenseKernel, IgnoreRunKeepsItsLongestMatchBeforeAKeyword) {
  for (const VocabCase& vc : kVocabs) {
    const vocab::Vocab& v = vc.vocab();
    if (v.entries().empty()) GTEST_SKIP() << "vocabulary file not found";
    auto c = compile(kCases[3], v);
    ASSERT_NE(c, nullptr);
    const ParserStateMap state = runtime::initial_state_map(*c);
    FullWalkRoute route{};
    const std::vector<uint32_t> got = walk(*c, state, "dense", route);
    EXPECT_EQ(route, FullWalkRoute::kScalarDispatch) << vc.name;
    const std::vector<uint32_t> want = testing::brute_force_mask(*c, state, c->mask_len(), v);
    EXPECT_EQ(got, want) << vc.name << ":" << testing::mask_diff(got, want);
    for (const auto& e : v.entries()) {
      const std::string text(e.bytes.begin(), e.bytes.end());
      if (text == " false" || text == "false") {
        EXPECT_EQ((got[e.id / 32] >> (e.id % 32)) & 1, text == "false" ? 1u : 0u) << vc.name << " '" << text << "'";
      }
    }
  }
}

// Inside a string that holds every safe-string token, the dense walk starts
// from the master's admitted words and walks only the master trie's
// partitions the master does not cover; the mask stays the configuration
// kernel's. A length-limited string gets a master of the radius it has left
// (the short tokens), none once it is full; a position outside any string
// gets none.
TEST(DenseKernel, SafeStringContentIsDecidedByTheMaster) {
  struct MasterCase {
    size_t grammar;  // index into kCases
    const char* text;
    bool master;
  };
  const MasterCase cases[] = {
      {0, "[\"ab", true},                       // JSON string content
      {0, "[\"a\\u00e9 ", true},                // after an escape
      {4, "{\"name\": \"Ad", true},             // schema string property
      {4, "{\"name\": \"Ada\", \"", false},     // key position: enumerated names
      {5, "[{\"x\": 1, \"note\": \"ab", true},   // maxLength 12: ten characters left
      {5, "[{\"x\": 1, \"note\": \"\u00e9\u00e9\u00e9\u00e9\u00e9", true},  // escapes count as one
      {5, "[{\"x\": 1, \"note\": \"abcdefghijkl", false},  // full: only the closing quote
      {0, "[1, ", false},                        // no string
  };
  for (const VocabCase& vc : kVocabs) {
    const vocab::Vocab& v = vc.vocab();
    if (v.entries().empty()) GTEST_SKIP() << "vocabulary file not found";
    for (const MasterCase& m : cases) {
      const std::string where = std::string(m.text) + " / " + vc.name;
      auto c = compile(kCases[m.grammar], v);
      ASSERT_NE(c, nullptr) << where;
      runtime::CommitBuffers buffers = runtime::CommitBuffers::for_mask_only_shadow();
      ParserStateMap state = runtime::initial_state_map(*c);
      ASSERT_TRUE(runtime::commit::commit_bytes_impl(*c, state, m.text, buffers)) << where;
      FullWalkRoute config_route{}, dense_route{};
      const std::vector<uint32_t> want = walk(*c, state, "configuration", config_route);
      const std::vector<uint32_t> got = walk(*c, state, "dense", dense_route);
      EXPECT_EQ(dense_route, FullWalkRoute::kScalarDispatch) << where;
      EXPECT_EQ(got, want) << where << ":" << testing::mask_diff(got, want);
      runtime::full_walk_dense::DenseWalkStats stats;
      std::vector<uint32_t> out(c->mask_len(), 0);
      auto served = runtime::full_walk_dense::try_scalar_dispatch(*c, runtime::dynamic_mask_vocab_for_runtime(*c),
                                                                  state, out, 0, &stats);
      ASSERT_TRUE(served && *served) << where;
      EXPECT_EQ(stats.master_skipped_partitions > 0, m.master) << where;
    }
  }
}

// The trie's edge summary is one-time work of the vocabulary: constraints
// compiled over the same vocabulary share one summary instead of building
// their own in their first mask, and their masks still agree with the
// configuration kernel's.
TEST(DenseKernel, ConstraintsOverOneVocabularyShareTheEdgeSummary) {
  const vocab::Vocab& v = testing::llama3_vocab();
  if (v.entries().empty()) GTEST_SKIP() << "vocabulary file not found";
  auto a = compile(kCases[0], v);
  auto b = compile(kCases[4], v);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const auto sa = runtime::full_walk_dense::shared_dense_edge_summary(runtime::dynamic_mask_vocab_for_runtime(*a));
  const auto sb = runtime::full_walk_dense::shared_dense_edge_summary(runtime::dynamic_mask_vocab_for_runtime(*b));
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa, sb);
  for (const auto& c : {a, b}) {
    const ParserStateMap state = runtime::initial_state_map(*c);
    FullWalkRoute config_route{}, dense_route{};
    const std::vector<uint32_t> want = walk(*c, state, "configuration", config_route);
    const std::vector<uint32_t> got = walk(*c, state, "dense", dense_route);
    EXPECT_EQ(dense_route, FullWalkRoute::kScalarDispatch);
    EXPECT_EQ(got, want) << testing::mask_diff(got, want);
  }
}

// The safe repeat radius of a length-limited string, from the raw lexer state
// after its first characters: the characters it has left, capped by the
// caller; no answer for a zero cap; a search cut short by its work bound
// answers 0, and a larger bound recomputes.
TEST(DenseKernel, RawRadiusOfALengthLimitedString) {
  constexpr const char* kNote = R"(start s; t s ::= /"[^"\\]{0,6}"/;)";
  struct RadiusCase {
    const char* text;
    uint32_t cap;
    size_t work;
    std::optional<uint32_t> radius;
  };
  const RadiusCase cases[] = {
      {"\"ab", 16, 65536, 4},
      {"\"ab", 2, 65536, 2},
      {"\"abcdef", 16, 65536, 0},
      {"\"ab", 0, 65536, std::nullopt},
      {"\"ab", 16, 1, 0},
      {"\"ab", 16, 65535, 4},  // the same search with a larger bound is not the cut-short 0
  };
  const vocab::Vocab& v = testing::gpt2_vocab();
  if (v.entries().empty()) GTEST_SKIP() << "vocabulary file not found";
  auto c = compile(Case{"note", public_api::GrammarLanguage::Zorv, kNote, ""}, v);
  ASSERT_NE(c, nullptr);
  const runtime::DynamicMaskVocab& vocab = runtime::dynamic_mask_vocab_for_runtime(*c);
  const runtime::DynamicMaskSliceTrie* safe =
      runtime::full_walk_dense::find_slice(vocab, runtime::full_walk_dense::kSafeSliceCacheId);
  ASSERT_TRUE(safe && safe->dfa);
  const lexer::Tokenizer& tok = *c->tokenizer;
  for (const RadiusCase& k : cases) {
    runtime::CommitBuffers buffers = runtime::CommitBuffers::for_mask_only_shadow();
    ParserStateMap state = runtime::initial_state_map(*c);
    ASSERT_TRUE(runtime::commit::commit_bytes_impl(*c, state, k.text, buffers)) << k.text;
    ASSERT_EQ(state.size(), 1u) << k.text;
    const uint32_t source = state.begin()->first;
    std::optional<uint32_t> best;
    for (const uint64_t t : tok.possible_future_terminals(source).iter_ones()) {
      const auto r = vocab.raw_terminal_slice_repeat_radius(tok, static_cast<uint32_t>(t), source,
                                                            runtime::full_walk_dense::kSafeSliceCacheId, *safe->dfa,
                                                            k.cap, k.work);
      if (r && (!best || *r > *best)) best = r;
    }
    EXPECT_EQ(best, k.radius) << k.text << " cap " << k.cap << " work " << k.work;
  }
}

}  // namespace
}  // namespace zorvane
