// The dynamic compile road through its entry: schedules, finalisation,
// profile lines, errors, and a JSON grammar against the Llama-3 vocabulary.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_support/constraint_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "test_support/template_grammar_cases.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"
#include "zorvane/compiler/dynamic_road/vocab_digest.hpp"
#include "zorvane/dynamic_constraint/dynamic_compile.hpp"

namespace zorvane::dynamic_constraint {
namespace {

using test_support::ScopedEnv;

vocab::Vocab ascii_vocab() {
  std::vector<vocab::TokenBytes> pairs;
  for (int c = 0x20; c < 0x7F; ++c) pairs.emplace_back(c, std::vector<uint8_t>{static_cast<uint8_t>(c)});
  return vocab::Vocab::new_(std::move(pairs));
}

grammar::GrammarDef lowered(const std::string& zorv) {
  auto def = zorvane::testing::grammar_def_from_zorv(zorv);
  if (!def) {
    ADD_FAILURE() << def.error().message();
    return {};
  }
  return *def;
}

// A chain of `n` rules over short literals: s0 = "a" s1 | "b", ...
std::string chain_grammar(int n) {
  std::string z = "zorv 1;\nstart s0;\n";
  for (int i = 0; i + 1 < n; ++i) z += fmt::format("nt s{} = \"a\" s{} | \"b{}\";\n", i, i + 1, i % 10);
  z += fmt::format("nt s{} = \"c\";\n", n - 1);
  return z;
}

TEST(DynamicRoad, EarlyOverlapAndStagedAgree) {
  const vocab::Vocab v = ascii_vocab();
  grammar::GrammarDef def = lowered(chain_grammar(70));
  ASSERT_GT(def.rules.size(), 64u);
  auto early = compiler::compile_dynamic_road(def.clone(), v, glr::GlrTableConstruction::ExperimentalCoreMerged, true,
                                              compiler::DynamicParserBackend::LrTable);
  ASSERT_TRUE(early.has_value()) << early.error().message();
  EXPECT_TRUE(early->early_overlap);
  ScopedEnv off("ZORVANE_DISABLE_DYNAMIC_EARLY_OVERLAP", "yes");
  auto staged = compiler::compile_dynamic_road(def.clone(), v, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                               true, compiler::DynamicParserBackend::LrTable);
  ASSERT_TRUE(staged.has_value()) << staged.error().message();
  EXPECT_FALSE(staged->early_overlap);
  // Same language: commit the same text on both.
  for (auto* road : {&*early, &*staged}) {
    std::vector<runtime::Constraint> one;
    one.push_back(road->constraint);
    auto s = DynamicConstraint::from_constraints(std::move(one)).start();
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->commit_bytes("aab2").has_value());
    EXPECT_TRUE(*s->is_accepting());
    EXPECT_FALSE(s->commit_bytes("a").has_value());
  }
}

TEST(DynamicRoad, TinyGrammarRunsSingleThreaded) {
  const vocab::Vocab v = ascii_vocab();
  auto road = compiler::compile_dynamic_road(lowered("zorv 1;\nstart s;\nnt s = \"x\" \"y\"*;\n"), v,
                                             glr::GlrTableConstruction::ExperimentalCoreMerged, true,
                                             compiler::DynamicParserBackend::LrTable);
  ASSERT_TRUE(road.has_value()) << road.error().message();
  EXPECT_TRUE(road->tiny_single_thread);
}

TEST(DynamicRoad, UnfinalizedCarriesAnEmptyVocabulary) {
  const vocab::Vocab v = ascii_vocab();
  auto dc = compile_dynamic_owned_impl(lowered("zorv 1;\nstart s;\nnt s = \"x\";\n"), v,
                                       glr::GlrTableConstruction::ExperimentalCoreMerged, false,
                                       DynamicParserBackend::LrTable);
  ASSERT_TRUE(dc.has_value()) << dc.error().message();
  EXPECT_FALSE(dc->first().dynamic_mask().dynamic_mask_vocab.initialized);
  EXPECT_EQ(dc->external_vocab_artifact_cache(), nullptr);
  EXPECT_TRUE(dc->composition_grammars()[0].has_value());
  EXPECT_EQ(dc->first().token_bytes.get(), &v.entries());  // shared, not copied
  EXPECT_EQ(dc->first().empty_byte_token_ids, compiler::vocab_empty_byte_token_ids(v));
}

TEST(DynamicRoad, ProfileLinesAndFanOutTimings) {
  const vocab::Vocab v = ascii_vocab();
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE_SUMMARY", "1");
  ScopedEnv sequential("ZORVANE_DISABLE_MACRO_PARALLELISM", "1");
  ::testing::internal::CaptureStderr();
  auto dc = compile_dynamic(lowered("zorv 1;\nstart s;\nnt s = \"x\" \"y\"*;\n"), v);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(dc.has_value()) << dc.error().message();
  for (const char* want : {"[zorvane/profile][dynamic_path] input_direct_regular=false force_cfg_runtime=false",
                           "[zorvane/profile][dynamic_core_schedule] tiny_single_thread=true parallel=false",
                           "[zorvane/profile][macro_fanout] label=dynamic_table_and_vocab count=2",
                           "[zorvane/profile][macro_fanout] label=dynamic_tokenizer_and_table_vocab count=2",
                           "[zorvane/profile][dynamic_compile] finalize_runtime=true"}) {
    EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
  }
  EXPECT_LT(err.find("label=dynamic_table_and_vocab"), err.find("label=dynamic_tokenizer_and_table_vocab"));
}

TEST(DynamicRoad, QuotientProbeSelectsStagedAndPrintsWithoutSummary) {
  const vocab::Vocab v = ascii_vocab();
  ScopedEnv probe("ZORVANE_PROFILE_DYNAMIC_MASK_QUOTIENT", "");
  ::testing::internal::CaptureStderr();
  auto road = compiler::compile_dynamic_road(lowered(chain_grammar(70)), v,
                                             glr::GlrTableConstruction::ExperimentalCoreMerged, true,
                                             compiler::DynamicParserBackend::LrTable);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(road.has_value()) << road.error().message();
  EXPECT_FALSE(road->early_overlap);
  EXPECT_NE(err.find("[zorvane/profile][dynamic_mask_quotient_probe] selected=false planned=false"),
            std::string::npos);
}

TEST(DynamicRoad, ErrorsAreReturnedNotThrown) {
  const vocab::Vocab v = ascii_vocab();
  // A grammar without terminals: compiles or fails as a grammar, never stops.
  grammar::GrammarDef empty;
  empty.rules.push_back(grammar::Rule{0, {}});
  auto none = compile_dynamic(std::move(empty), v);
  if (!none) { EXPECT_NE(none.error().kind(), ErrorKind::InternalInvariant) << none.error().message(); }
}

// The switch of ordinary dynamic compiles: trimmed, case-sensitive, four
// words; nothing is refused.
TEST(DynamicRoad, OrdinaryBackendSwitch) {
  const struct {
    const char* value;  // null: unset
    DynamicParserBackend want;
  } cases[] = {
      {nullptr, DynamicParserBackend::LrTable},     {"", DynamicParserBackend::LrTable},
      {"1", DynamicParserBackend::TemplateDfa},     {" true ", DynamicParserBackend::TemplateDfa},
      {"on", DynamicParserBackend::TemplateDfa},    {"yes\n", DynamicParserBackend::TemplateDfa},
      {"TRUE", DynamicParserBackend::LrTable},      {"Yes", DynamicParserBackend::LrTable},
      {"0", DynamicParserBackend::LrTable},         {"off", DynamicParserBackend::LrTable},
      {"2", DynamicParserBackend::LrTable},         {"enabled", DynamicParserBackend::LrTable},
  };
  for (const auto& c : cases) {
    std::optional<ScopedEnv> env;
    if (c.value) env.emplace("ZORVANE_DYNAMIC_TEMPLATE_DFA", c.value);
    EXPECT_EQ(compiler::ordinary_dynamic_backend(), c.want) << (c.value ? c.value : "(unset)");
  }
}

// A token-id vocabulary of byte strings.
vocab::Vocab vocab_of(const std::vector<std::string>& tokens) { return zorvane::testing::vocab_of(tokens); }

// Both backends of one grammar walk the same seeded random token sequences:
// equal masks before every commit, equal commit outcomes and acceptance
// after it. Mostly allowed tokens (deep parses), now and then any token (so
// rejections are compared too).
void expect_backends_agree(const std::string& name, const DynamicConstraint& lr, const DynamicConstraint& tpl,
                           uint32_t vocab_size, int rounds, int steps) {
  ASSERT_TRUE(lr.first().table.table && !lr.first().template_parser) << name;
  ASSERT_TRUE(tpl.first().template_parser && !tpl.first().table.table) << name;
  ASSERT_EQ(tpl.mask_len(), lr.mask_len()) << name;
  std::mt19937 rng(42017);
  size_t committed = 0, rejected = 0;
  for (int round = 0; round < rounds; ++round) {
    auto a = lr.start();
    auto b = tpl.start();
    ASSERT_TRUE(a && b) << name;
    for (int step = 0; step < steps; ++step) {
      const std::string where = fmt::format("{} round {} step {}", name, round, step);
      std::vector<uint32_t> ma(a->mask_len(), 0), mb(b->mask_len(), 0);
      ASSERT_TRUE(a->fill_mask(ma).has_value()) << where;
      ASSERT_TRUE(b->fill_mask(mb).has_value()) << where;
      ASSERT_EQ(mb, ma) << where;
      std::vector<uint32_t> allowed;
      for (uint32_t t = 0; t < vocab_size; ++t) {
        if ((ma[t / 32] >> (t % 32)) & 1u) allowed.push_back(t);
      }
      const bool any = allowed.empty() || rng() % 10 == 0;
      const uint32_t token = any ? static_cast<uint32_t>(rng() % vocab_size) : allowed[rng() % allowed.size()];
      const auto ra = a->commit_token(token);
      const auto rb = b->commit_token(token);
      ASSERT_EQ(ra.has_value(), rb.has_value()) << where << " token " << token;
      if (!ra) {
        ++rejected;
        break;
      }
      ++committed;
      const auto acc_a = a->is_accepting();
      const auto acc_b = b->is_accepting();
      ASSERT_TRUE(acc_a && acc_b) << where;
      ASSERT_EQ(*acc_b, *acc_a) << where;
    }
  }
  EXPECT_GT(committed, static_cast<size_t>(rounds)) << name;
  EXPECT_GT(rejected, 0u) << name;
}

// The template-DFA backend answers as the LR table does, on the staged path
// (small grammars) and on the early-overlap path (more than 64 rules).
TEST(DynamicRoad, TemplateBackendMatchesTheTable) {
  std::vector<zorvane::testing::TemplateGrammarCase> cases = zorvane::testing::template_grammar_cases();
  {
    // 70 rules: the early-overlap path.
    std::vector<std::string> tokens = {"a", "c", "b0", "b1", "b9", "aa", "ab", "b", "0", "ac"};
    cases.push_back({"chain of 70 rules", chain_grammar(70), tokens});
  }
  for (const auto& g : cases) {
    const vocab::Vocab v = vocab_of(g.tokens);
    auto compile = [&](DynamicParserBackend backend) {
      return compiler::compile_dynamic_road(lowered(g.zorv), v, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                            true, backend);
    };
    auto lr_road = compile(DynamicParserBackend::LrTable);
    auto tpl_road = compile(DynamicParserBackend::TemplateDfa);
    ASSERT_TRUE(lr_road.has_value()) << g.name << ": " << lr_road.error().message();
    ASSERT_TRUE(tpl_road.has_value()) << g.name << ": " << tpl_road.error().message();
    EXPECT_EQ(tpl_road->early_overlap, lr_road->early_overlap) << g.name;
    if (std::string(g.name) == "chain of 70 rules") {
      EXPECT_TRUE(tpl_road->early_overlap);
    }
    std::vector<runtime::Constraint> one_lr, one_tpl;
    one_lr.push_back(std::move(lr_road->constraint));
    one_tpl.push_back(std::move(tpl_road->constraint));
    expect_backends_agree(g.name, DynamicConstraint::from_constraints(std::move(one_lr)),
                          DynamicConstraint::from_constraints(std::move(one_tpl)),
                          static_cast<uint32_t>(g.tokens.size()), 40, 24);
  }
}

// The ordinary compile entry follows the switch.
TEST(DynamicRoad, OrdinaryCompileFollowsTheSwitch) {
  const vocab::Vocab v = ascii_vocab();
  const std::string json = zorvane::testing::kZorvJsonGrammar;
  auto lr = compile_dynamic(lowered(json), v);
  ScopedEnv on("ZORVANE_DYNAMIC_TEMPLATE_DFA", "1");
  auto tpl = compile_dynamic(lowered(json), v);
  ASSERT_TRUE(lr.has_value()) << lr.error().message();
  ASSERT_TRUE(tpl.has_value()) << tpl.error().message();
  // The composition grammar and the finalized vocabulary are there as on
  // the table road.
  EXPECT_TRUE(tpl->composition_grammars()[0].has_value());
  EXPECT_TRUE(tpl->first().dynamic_mask().dynamic_mask_vocab.initialized);
  EXPECT_EQ(tpl->first().token_bytes.get(), &v.entries());
  expect_backends_agree("json, ascii", *lr, *tpl, 0x7F, 30, 30);
}

TEST(DynamicRoad, JsonWithLlama3Vocabulary) {
  const vocab::Vocab& v = zorvane::testing::llama3_vocab();
  ASSERT_GT(v.entries().size(), 100000u);
  auto dc = compile_dynamic(lowered(R"zv(zorv 1;
start value;
ignore ws;
t ws = [ \t\n\r]+;
nt value = object | array | string | number | "true" | "false" | "null";
nt object = "{" (member ("," member)*)? "}";
nt member = string ":" value;
nt array = "[" (value ("," value)*)? "]";
t string = "\"" ([^"\\] | "\\" ["\\/bfnrt] | "\\u" [0-9a-fA-F]{4})* "\"";
t number = "-"? ("0" | [1-9] [0-9]*) ("." [0-9]+)? ([eE] [+\-]? [0-9]+)?;
)zv"),
                            v);
  ASSERT_TRUE(dc.has_value()) << dc.error().message();
  auto s = dc->start();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::vector<uint32_t> words(s->mask_len(), 0);
  ASSERT_TRUE(s->fill_mask(words).has_value());
  auto allowed = [&](std::string_view text) {
    for (const vocab::VocabEntry e : v.entries()) {
      if (std::string_view(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size()) == text) {
        return (words[e.id / 32] >> (e.id % 32) & 1) != 0;
      }
    }
    ADD_FAILURE() << "no token " << text;
    return false;
  };
  EXPECT_TRUE(allowed("{"));
  EXPECT_TRUE(allowed("true"));
  EXPECT_FALSE(allowed("}"));
  // Against a brute-force commit of a sample of the vocabulary, at the start
  // and inside a string and an array.
  for (const char* prefix : {"", "{\"ke", "{\"key\": [1, 2"}) {
    auto at = dc->start();
    ASSERT_TRUE(at.has_value());
    ASSERT_TRUE(at->commit_bytes(prefix).has_value()) << prefix;
    std::vector<uint32_t> mask(at->mask_len(), 0);
    ASSERT_TRUE(at->fill_mask(mask).has_value());
    size_t allowed_count = 0;
    for (uint32_t id = 0; id < 128000; id += 61) {
      auto fresh = dc->start();
      ASSERT_TRUE(fresh->commit_bytes(prefix).has_value());
      const bool accepted = fresh->commit_token(id).has_value();
      allowed_count += accepted;
      EXPECT_EQ((mask[id / 32] >> (id % 32) & 1) != 0, accepted) << "prefix " << prefix << " token " << id;
    }
    EXPECT_GT(allowed_count, 0u) << prefix;
  }
  ASSERT_TRUE(s->commit_bytes("{\"key\": [1, 2").has_value());
  ASSERT_TRUE(s->fill_mask(words).has_value());
  EXPECT_TRUE(allowed("]"));
  EXPECT_TRUE(allowed(","));
  EXPECT_FALSE(allowed("}"));
  ASSERT_TRUE(s->commit_bytes("]}").has_value());
  EXPECT_TRUE(*s->is_accepting());
}

}  // namespace
}  // namespace zorvane::dynamic_constraint
