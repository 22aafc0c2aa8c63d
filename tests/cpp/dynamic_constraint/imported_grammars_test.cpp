// Imported grammars end to end: Lark and EBNF grammars written out in full
// compile on the fast-build road with the GPT-2 vocabulary; for sample
// documents, cut into tokens by greedy longest match, the mask at every
// step equals brute force (a token is allowed iff committing its bytes
// leaves a live parse; shared prefixes are committed once, and checked
// against one commit per token at each grammar's start), each chosen
// token is allowed, and the whole document is accepted at its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/brute_force_mask.hpp"
#include "test_support/constraint_fixture.hpp"
#include "test_support/imported_grammars.hpp"
#include "zorvane/public_api/compile.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"

namespace zorvane {
namespace {

using public_api::GrammarLanguage;

// Greedy longest-match tokenisation: any cut works, since a token is
// allowed by its bytes alone.
std::vector<uint32_t> greedy_tokens(const vocab::Vocab& v, const std::string& text) {
  std::map<std::string, uint32_t> by_bytes;
  for (const auto& e : v.entries()) by_bytes.emplace(std::string(e.bytes.begin(), e.bytes.end()), e.id);
  std::vector<uint32_t> out;
  for (size_t at = 0; at < text.size();) {
    size_t len = std::min<size_t>(text.size() - at, 24);
    for (; len > 0; --len) {
      auto it = by_bytes.find(text.substr(at, len));
      if (it == by_bytes.end()) continue;
      out.push_back(it->second);
      break;
    }
    if (len == 0) {
      ADD_FAILURE() << "no token for byte " << static_cast<int>(static_cast<uint8_t>(text[at]));
      return {};
    }
    at += len;
  }
  return out;
}

struct Case {
  const char* name;
  GrammarLanguage language;
  const char* grammar;
  std::vector<std::string> documents;
};

TEST(ImportedGrammars, MasksEqualBruteForceAlongDocuments) {
  const vocab::Vocab& v = testing::gpt2_vocab();
  if (v.entries().empty()) GTEST_SKIP() << "vocabulary file not found";
  const testing::SortedTokens sorted = testing::sorted_tokens(v);
  const Case cases[] = {
      {"lark_json",
       GrammarLanguage::Lark,
       testing::kLarkJson,
       {R"({"a": ["x\n", -3.5e2, true], "b": null})", "[]"}},
      {"lark_sql",
       GrammarLanguage::Lark,
       testing::kLarkSql,
       {"SELECT a, b FROM t WHERE b >= 18 AND a <> 'x' ORDER BY b DESC;", "INSERT INTO t (a) VALUES (1)"}},
      {"ebnf_arithmetic", GrammarLanguage::Ebnf, testing::kEbnfArithmetic, {"(12+3.5)*-4/(7-1)", "8"}},
      {"ebnf_json",
       GrammarLanguage::Ebnf,
       testing::kEbnfJson,
       {R"( {"k": [2.0e-3, "\u00e9"], "b" : {}} )", "false"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    public_api::BuildOptions options;
    options.optimization = public_api::Optimization::FastBuild;
    auto built = public_api::compile_with(public_api::Grammar(k.language, k.grammar), v, std::move(options));
    ASSERT_TRUE(built) << built.error();
    const auto c = std::make_shared<const runtime::Constraint>(std::move(*built));
    const size_t words = c->mask_len();
    for (const std::string& doc : k.documents) {
      SCOPED_TRACE(doc);
      const std::vector<uint32_t> tokens = greedy_tokens(v, doc);
      ASSERT_FALSE(tokens.empty());
      auto state = runtime::start(c);
      ASSERT_TRUE(state) << state.error();
      for (size_t step = 0; step <= tokens.size(); ++step) {
        auto mask = state->mask();
        ASSERT_TRUE(mask) << mask.error();
        const std::vector<uint32_t> want = testing::brute_force_mask_by_prefixes(*c, state->state_map(), words, sorted);
        if (step == 0 && &doc == &k.documents.front()) {
          // The shared-prefix reference against one commit per token.
          const auto plain = testing::brute_force_mask(*c, state->state_map(), words, v);
          ASSERT_EQ(want, plain) << "step " << step << ":" << testing::mask_diff(want, plain);
        }
        ASSERT_EQ(*mask, want) << "step " << step << ":" << testing::mask_diff(*mask, want);
        if (step == tokens.size()) break;
        const uint32_t t = tokens[step];
        ASSERT_TRUE((want[t / 32] >> (t % 32)) & 1) << "step " << step << " token " << t;
        ASSERT_TRUE(state->commit_token(t)) << "step " << step << " token " << t;
      }
      auto accepting = state->is_accepting();
      ASSERT_TRUE(accepting) << accepting.error();
      EXPECT_TRUE(*accepting);
    }
  }
}

// An ignore terminal that can also read a keyword's first byte ([ f]+ before
// "false"): the longest match reads " f" as whitespace and then fails, so
// the commit refuses " false" (and " fa"), and the mask must refuse them too.
TEST(ImportedGrammars, IgnoreTerminalReadingAKeywordByte) {
  std::vector<vocab::TokenBytes> pairs;
  uint32_t id = 0;
  for (std::string t : {" false", " f", "false", "f", " ", "fa", " fa"}) {
    pairs.emplace_back(id++, std::vector<uint8_t>(t.begin(), t.end()));
  }
  const vocab::Vocab v = vocab::Vocab::new_(std::move(pairs));
  public_api::BuildOptions options;
  options.optimization = public_api::Optimization::FastBuild;
  auto built = public_api::compile_with(
      public_api::Grammar(GrammarLanguage::Zorv, "start s; ignore ws; t ws ::= [ f]+; nt s ::= 'false';"), v,
      std::move(options));
  ASSERT_TRUE(built) << built.error();
  const auto c = std::make_shared<const runtime::Constraint>(std::move(*built));
  auto state = runtime::start(c);
  ASSERT_TRUE(state) << state.error();
  auto mask = state->mask();
  ASSERT_TRUE(mask) << mask.error();
  const auto want = testing::brute_force_mask(*c, state->state_map(), c->mask_len(), v);
  EXPECT_EQ(*mask, want) << testing::mask_diff(*mask, want);
}

}  // namespace
}  // namespace zorvane
