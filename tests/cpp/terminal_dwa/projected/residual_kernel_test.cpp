// The residual projected kernel end to end: its L1 terminal DWA against the
// brute-force run of every token through the tokenizer and against the
// finite kernel's DWA, on grammars with giant terminals and GPT-2 tokens;
// its hand-offs, its resource limit and its vocabulary-only twin.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "terminal_dwa/gpt2_tokens.hpp"
#include "terminal_dwa/l1/l1_fixture.hpp"
#include "terminal_dwa/projected/residual_fixtures.hpp"
#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/finite_kernel.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/residual_kernel.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/vocab_equivalence.hpp"

namespace zorvane::terminal_dwa::testing {
namespace {

using l1::projected::build_binary_impl;
using l1::projected::build_binary_vocab_only_with_switch;
using l1::projected::build_finite_projected_impl;
using test_support::ScopedEnv;

std::vector<std::string> gpt2_sample(size_t stride, size_t limit) {
  std::vector<std::string> out;
  const auto& g = gpt2_tokens();
  for (size_t i = 0; i < g.size() && out.size() < limit; i += stride) out.push_back(g[i]);
  return out;
}

struct Grammar {
  std::string name;
  std::vector<std::string> terminals;
  bool components;  // one lexer component per terminal, joined by epsilon edges
  std::vector<std::string> extra_tokens;
};

std::vector<Grammar> grammars() {
  return {
      {"json string giant",
       {"\"[^\"]{0,5000}\"", "-?[0-9]+(\\.[0-9]+)?", "[ \\t\\n]+", "true|false|null", "[{}\\[\\],:]"},
       false,
       {"\"", "\"\"", "\"a", "a\"", ": \"", "\",", std::string(400, 'q'), "\"" + std::string(4999, 'x') + "\""}},
      {"repeat giant, components",
       {"[a-z]{1,3000}", "if|else|while", "[a-z_][a-z_0-9]*", "[0-9]+", " +"},
       true,
       {std::string(2999, 'z'), std::string(3001, 'z'), "while", "whiles", "if", "_x"}},
  };
}

// All (state, token) cells of two results agree.
std::string compare_results(const l1::L1BuildInput& in, const std::optional<l1::LocalIdMapTerminalDwa>& a,
                            const std::optional<l1::LocalIdMapTerminalDwa>& b, uint32_t stride) {
  for (uint32_t s = 0; s < in.tokenizer->num_states(); s += stride) {
    for (const auto e : in.vocab->entries()) {
      const auto x = a ? dwa_terminals(*a, in.num_terminals, s, e.id) : std::set<uint32_t>{};
      const auto y = b ? dwa_terminals(*b, in.num_terminals, s, e.id) : std::set<uint32_t>{};
      if (x != y) return "state " + std::to_string(s) + " token " + std::to_string(e.id);
    }
  }
  return "";
}

TEST(ResidualKernel, GiantTerminalsMatchTheOracleAndTheFiniteKernel) {
  // Modes: the default; the prepared vocabulary with its reverse trie and a
  // dense reverse; the plain seeded minimiser with the source scan.
  const std::vector<std::vector<std::pair<const char*, const char*>>> modes = {
      {},
      {{"ZORVANE_L1_RESIDUAL_PREPARED_VOCAB_MIN_TOKENS", "0"},
       {"ZORVANE_L1_REVERSE_TRIE_MIN_TOKENS", "0"},
       {"ZORVANE_L1_RESIDUAL_DENSE_REVERSE", ""}},
      {{"ZORVANE_L1_PROJECTED_GROUPED_MINIMIZE", "false"}, {"ZORVANE_L1_RESIDUAL_REVERSE_SOURCE_SCAN", "p0"}},
  };
  for (const auto& g : grammars()) {
    for (size_t m = 0; m < modes.size(); ++m) {
      SCOPED_TRACE(g.name + " mode " + std::to_string(m));
      std::vector<std::unique_ptr<ScopedEnv>> env;
      for (auto [k, v] : modes[m]) env.push_back(std::make_unique<ScopedEnv>(k, v));
      auto tokens = gpt2_sample(7, 1500);
      tokens.insert(tokens.end(), g.extra_tokens.begin(), g.extra_tokens.end());
      tokens.push_back(tokens[3]);  // equal bytes under two ids
      L1Partition part(g.components ? nfa_tokenizer_of(g.terminals) : tokenizer_of(g.terminals),
                       l1_vocab_of(tokens));
      part.active[1] = 0;
      const auto in = part.input();
      const auto residual = build_binary_impl(in, /*allow_finite_switch=*/false);
      ASSERT_TRUE(residual);
      const uint32_t stride = 11;
      EXPECT_EQ(compare_with_oracle(in, residual, [&](uint32_t s) { return s % stride == 0; }), "");
      if (m == 0) {
        EXPECT_EQ(compare_results(in, residual, build_finite_projected_impl(in, true), stride), "");
      }
    }
  }
}

TEST(ResidualKernel, DirectMachineAndStateQuotient) {
  const std::vector<std::string> terminals = {"\"[^\"]{0,300}\"", "[a-z]{1,200}", "if|else", "[0-9]+", " +"};
  auto tokens = all_strings("ai0 \"", 3);
  tokens.push_back(std::string(201, 'z'));
  tokens.push_back("\"" + std::string(299, 'x'));
  L1Partition part(l1::projected::residual_testing::coordinated_tokenizer(terminals, false), l1_vocab_of(tokens));
  ScopedEnv direct("ZORVANE_L1_DIRECT_TERMINAL_RESIDUALS", "");
  const auto in = part.input();
  EXPECT_EQ(compare_with_oracle(in, build_binary_impl(in, false), [](uint32_t s) { return s % 3 == 0; }), "");
  // A state quotient by the exact rows of a first run; its classes share
  // their representative's row.
  const auto exact = build_binary_impl(in, false);
  ASSERT_TRUE(exact);
  auto map = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      exact->id_map.tokenizer_states.original_to_internal, exact->id_map.tokenizer_states.num_internal());
  auto with_map = in;
  with_map.tokenizer_state_map = &map;
  EXPECT_EQ(compare_with_oracle(with_map, build_binary_impl(with_map, false), [](uint32_t s) { return s % 3 == 0; }),
            "");
}

// Past the configuration maximum right after the roots the compilation
// fails with the resource limit; past it only during expansion the
// partition goes to the finite kernel, whose answer is still right.
TEST(ResidualKernel, ConfigurationLimit) {
  L1Partition part(random_nfa_tokenizer(3, 12, 3), l1_vocab_of(all_strings("abc", 3)));
  part.label = "p0";
  const auto in = part.input();
  {
    ScopedEnv max("ZORVANE_L1_SINGLE_MAX_STATES", "1");
    const auto r = invariant::catch_compilation_resource_limit([&] { return build_binary_impl(in, false); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("projected L1 partition \"p0\" has ")) << r.error();
    EXPECT_TRUE(r.error().ends_with(" states, exceeding ZORVANE_L1_SINGLE_MAX_STATES=1")) << r.error();
  }
  for (const char* bad : {"-1", "+"}) {
    ScopedEnv max("ZORVANE_L1_SINGLE_MAX_STATES", bad);
    EXPECT_EQ(compare_with_oracle(in, build_binary_impl(in, false)), "");
  }
}

// The finite kernel on "p2" with budgets too small hands the partition to
// this kernel, whose expansion passes the maximum and hands it back: the
// second hand-off is unbudgeted, so the build ends, and its answer is right.
TEST(ResidualKernel, NoEndlessHandOffBetweenKernels) {
  const std::vector<uint8_t> active = {1, 1, 1};
  const auto tokens = all_strings("abc", 3);
  uint32_t seed = 1;
  size_t after_roots = 0;
  for (; seed < 100; ++seed) {
    const auto run = l1::projected::residual_testing::run_pipeline(random_nfa_tokenizer(seed, 12, 3), active, tokens,
                                                                    true, false, nullptr, false, {}, false);
    after_roots = run.roots_configurations;
    if (run.projection.scanner->config_count() > after_roots + 1) break;
  }
  L1Partition part(random_nfa_tokenizer(seed, 12, 3), l1_vocab_of(tokens));
  part.label = "p2";
  const auto in = part.input();
  const std::string max = std::to_string(after_roots);
  ScopedEnv a("ZORVANE_L1_SINGLE_MAX_STATES", max.c_str());
  ScopedEnv b("ZORVANE_P2_FINITE_MAX_PROFILE_RUNS", "1");
  ScopedEnv c("ZORVANE_P2_FINITE_MAX_PAIR_VISITS", "1");
  EXPECT_EQ(compare_with_oracle(in, build_finite_projected_impl(in, false)), "");
}

TEST(ResidualKernel, SmallInputs) {
  // Empty vocabulary: nothing.
  L1Partition empty(tokenizer_of({"a+"}), l1_vocab_of({}));
  EXPECT_FALSE(build_binary_impl(empty.input(), true));
  EXPECT_FALSE(build_binary_vocab_only_with_switch(empty.input(), SIZE_MAX));
  // One-byte tokens take the one-byte path; longer ones the residual road.
  for (const auto& tokens : {std::vector<std::string>{"a", "b", "c", " "}, std::vector<std::string>{"ab", "c", "a"}}) {
    L1Partition part(nfa_tokenizer_of({"ab*", "b+c", " "}), l1_vocab_of(tokens));
    EXPECT_EQ(compare_with_oracle(part.input(), build_binary_impl(part.input(), true)), "");
  }
}

// The twin's token classes are those of the vocabulary's behaviour: two
// tokens share a class exactly when every raw state gives them the same
// terminals. Past the maximum after the roots it gives the finite twin's
// classes instead of failing.
TEST(ResidualKernel, VocabularyOnlyTwin) {
  auto tokens = all_strings("ab\"", 3);
  tokens.push_back(std::string(40, 'a'));
  L1Partition part(tokenizer_of({"\"[^\"]{0,50}\"", "a+", "b"}), l1_vocab_of(tokens));
  const auto in = part.input();
  const auto r = build_binary_vocab_only_with_switch(in, SIZE_MAX);
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->kernel, "residual_projected");
  std::map<std::vector<std::set<uint32_t>>, std::set<uint32_t>> by_behaviour;
  for (const auto e : in.vocab->entries()) {
    std::vector<std::set<uint32_t>> key;
    for (uint32_t s = 0; s < part.tokenizer.num_states(); ++s) {
      key.push_back(oracle_terminals(part.tokenizer, part.active, s, e.bytes));
    }
    by_behaviour[key].insert(e.id);
  }
  std::map<uint32_t, std::set<uint32_t>> by_class;
  for (const auto e : in.vocab->entries()) by_class[r->token_map.original_to_internal[e.id]].insert(e.id);
  std::set<std::set<uint32_t>> want, got;
  for (auto& [k, v] : by_behaviour) want.insert(v);
  for (auto& [k, v] : by_class) got.insert(v);
  EXPECT_EQ(got, want);
  EXPECT_EQ(r->classes, want.size());
  ScopedEnv max("ZORVANE_L1_SINGLE_MAX_STATES", "1");
  const auto f = build_binary_vocab_only_with_switch(in, SIZE_MAX);
  ASSERT_TRUE(f);
  EXPECT_STREQ(f->kernel, "finite_projected");
}

}  // namespace
}  // namespace zorvane::terminal_dwa::testing
