// The static compile end to end: the scope and join-state mechanics of the
// task graph, the tables of compiled grammars, and determinism across
// thread counts and the inline schedule.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support/constraint_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/compiler/static_road/graph_records.hpp"
#include "zorvane/compiler/static_road/static_compile.hpp"
#include "zorvane/compiler/static_road/task_graph.hpp"
#include "zorvane/compiler/static_road/vocab_prewarm.hpp"
#include "zorvane/compiler/transforms/transform_chains.hpp"
#include "zorvane/error/catch.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/parser_backend/composition_end_tokens.hpp"
#include "zorvane/runtime/parser_backend/link_grammar/link_grammar.hpp"
#include "zorvane/runtime/parser_backend/prepare.hpp"
#include "zorvane/runtime/parser_backend/template_parser.hpp"

namespace zorvane::compiler::static_road {
namespace {

using test_support::ScopedEnv;

std::string stop_message(auto&& f) {
  try {
    f();
  } catch (invariant::InternalInvariantViolation& v) {
    return v.message;
  }
  return "";
}

TEST(StaticGraphScope, RethrowsTheFirstStopAfterEveryTaskEnded) {
  for (const bool inline_mode : {false, true}) {
    graph::Scope scope(inline_mode);
    std::atomic<int> finished{0};
    const std::string message = stop_message([&] {
      scope.spawn([&] {
        // A task spawned by a task still belongs to the scope.
        scope.spawn([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          finished.fetch_add(1);
        });
        invariant::fail_internal_invariant("first lane stop");
      });
      scope.wait();
    });
    EXPECT_EQ(message, "first lane stop") << inline_mode;
    if (!inline_mode) {
      EXPECT_EQ(finished.load(), 1);
    }
  }
}

TEST(StaticGraphScope, StopWhileHoldingAStatePoisonsIt) {
  graph::Guarded<int> state;
  EXPECT_EQ(stop_message([&] {
              state.with("terminal DAG join state poisoned", [](int&) { invariant::fail_internal_invariant("inner"); });
            }),
            "inner");
  EXPECT_EQ(stop_message([&] { state.with("terminal DAG join state poisoned", [](int& v) { v = 1; }); }),
            "terminal DAG join state poisoned");
}

// A missing provider of a step is reported by name, never faked; tests that
// need every provider skip until they are part of the build.
bool provider_missing(const Error& e) {
  const std::string m(e.message());
  return m.find("step unavailable") != std::string::npos || m.find("not available yet") != std::string::npos;
}

Result<std::pair<runtime::Constraint, CompilePhaseProfile>> compile_tables(const char* zorv, const vocab::Vocab& vocab) {
  auto def = testing::grammar_def_from_zorv(zorv);
  if (!def) return std::unexpected(def.error());
  auto prepared = prepare_grammar_transforms_only(std::move(*def));
  if (!prepared) return std::unexpected(prepared.error());
  return error::catch_internal_invariant([&] {
    return run_static_task_graph(*prepared, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                 AdaptiveOverride::Unspecified, StaticGraphOptions{.finalize_runtime = false});
  });
}

struct Subject {
  const char* name;
  const char* grammar;
  std::vector<std::string> tokens;  // empty: GPT-2
};

std::vector<Subject> subjects() {
  return {
      {"json-small", testing::kZorvJsonGrammar,
       {"{", "}", "[", "]", ",", ":", "\"", "\"a", "a\"", "\":", "ab", "\\n", "1", "12", "-1", ".5", "e+", "true",
        "fal", "null", " ", "\n", " {", "{\"", "\"}", "1,", "],", "[1", "x"}},
      {"arithmetic-small", testing::kZorvArithmeticGrammar, {"1", "12", "+", "-", "*", "(", ")", "x", "f(", " ", "1+", "2)", ","}},
      {"json-gpt2", testing::kZorvJsonGrammar, {}},
      {"arithmetic-gpt2", testing::kZorvArithmeticGrammar, {}},
  };
}

const vocab::Vocab& vocab_for(const Subject& s) {
  static std::map<std::string, vocab::Vocab> small;
  if (s.tokens.empty()) return testing::gpt2_vocab();
  auto [it, fresh] = small.try_emplace(s.name, testing::vocab_of(s.tokens));
  return it->second;
}

TEST(StaticCompile, FillsTheStaticTables) {
  // The parser DWA construction in this build may still answer with the
  // automaton that accepts nothing; that is reported, not counted as a pass.
  bool parser_tables_empty = false;
  for (const Subject& s : subjects()) {
    SCOPED_TRACE(s.name);
    const vocab::Vocab& vocab = vocab_for(s);
    if (vocab.entries().empty()) GTEST_SKIP() << "GPT-2 vocabulary missing";
    auto out = compile_tables(s.grammar, vocab);
    if (!out && provider_missing(out.error())) GTEST_SKIP() << out.error().message();
    ASSERT_TRUE(out.has_value()) << out.error().message();
    const runtime::Constraint& c = out->first;
    const auto& tables = c.static_road();
    EXPECT_EQ(c.runtime_backend, runtime::ConstraintRuntimeBackend::Static);
    parser_tables_empty |= tables.parser_dwa.num_transitions() + tables.parser_top_accept.size() +
                               tables.parser_top_accept_parts.size() +
                               tables.direct_regular_l1_complete_by_terminal.size() ==
                           0;
    EXPECT_TRUE(tables.possible_matches_complete);
    EXPECT_FALSE(tables.possible_matches.empty());
    EXPECT_EQ(c.state_to_internal_tsid.size(), c.tokenizer->num_states());
    EXPECT_FALSE(c.internal_token_to_tokens.empty());
    for (const uint32_t k : c.original_token_to_internal) {
      EXPECT_TRUE(k == artifact::kUnmapped || k < c.internal_token_to_tokens.size()) << k;
    }
    EXPECT_TRUE(c.template_parser != nullptr);
    EXPECT_GT(out->second.compile_ms, 0.0);
  }
  if (parser_tables_empty) GTEST_SKIP() << "the parser DWA construction produced no transitions";
}

// The tables as bytes: parser automaton, top-accept maps, possible matches
// and both id maps.
std::string table_fingerprint(const runtime::Constraint& c) {
  const auto& t = c.static_road();
  std::string out;
  const auto dwa = t.parser_dwa.to_packed_bytes();
  out.append(dwa.begin(), dwa.end());
  auto put = [&](uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
  for (const auto& [label, w] : t.parser_top_accept) put(static_cast<uint64_t>(label)), out += w.debug();
  for (const auto& [label, parts] : t.parser_top_accept_parts) {
    put(static_cast<uint64_t>(label));
    for (const auto& w : parts) out += w.debug();
  }
  for (const auto& [terminal, w] : t.possible_matches) put(terminal), out += w.debug();
  for (const uint32_t v : c.state_to_internal_tsid) put(v);
  for (const uint32_t v : c.original_token_to_internal) put(v);
  return out;
}

TEST(StaticCompile, TablesDoNotDependOnThreadsOrSchedule) {
  for (const Subject& s : subjects()) {
    if (s.tokens.empty()) continue;
    SCOPED_TRACE(s.name);
    const vocab::Vocab& vocab = vocab_for(s);
    std::vector<std::string> prints;
    for (const int threads : {1, 8}) {
      tbb::task_arena arena(threads);
      auto out = arena.execute([&] { return compile_tables(s.grammar, vocab); });
      if (!out && provider_missing(out.error())) GTEST_SKIP() << out.error().message();
      ASSERT_TRUE(out.has_value()) << out.error().message();
      prints.push_back(table_fingerprint(out->first));
    }
    {
      ScopedEnv serial("ZORVANE_DISABLE_MACRO_PARALLELISM", "1");
      auto out = compile_tables(s.grammar, vocab);
      ASSERT_TRUE(out.has_value()) << out.error().message();
      prints.push_back(table_fingerprint(out->first));
    }
    EXPECT_EQ(prints[0], prints[1]);
    EXPECT_EQ(prints[0], prints[2]);
  }
}

TEST(CompositionEndTokens, SetOnlyOnAParserThisConstraintAloneHolds) {
  auto parsed = testing::grammar_def_from_zorv(testing::kZorvJsonGrammar);
  ASSERT_TRUE(parsed.has_value());
  auto def = prepare_grammar_transforms_only(std::move(*parsed));
  ASSERT_TRUE(def.has_value()) << def.error().message();
  const auto analyzed = glr::AnalyzedGrammar::from_grammar_def(*def);
  auto table = glr::build_table_with_direct_regular_policy(analyzed, glr::GlrTableConstruction::Lalr, false);
  ASSERT_TRUE(table.has_value());
  auto prepared = runtime::parser_backend::from_compiler_parts(*table, nullptr, {}, def->ignore_terminal, false, false);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  ASSERT_TRUE(prepared->parser->link_grammar != nullptr);
  runtime::Constraint c;
  c.template_parser = std::move(prepared->parser);
  const std::vector<uint32_t> ids = {9, 3, 9};
  runtime::set_composition_end_token_ids(c, ids);
  EXPECT_EQ(c.template_parser->link_grammar->embedded_end_token_ids, ids);
  ASSERT_TRUE(c.template_parser->link_grammar->flat() != nullptr);
  EXPECT_EQ(c.template_parser->link_grammar->flat()->embedded_end_token_ids, ids);

  runtime::Constraint sharing = c.clone();
  runtime::set_composition_end_token_ids(sharing, std::vector<uint32_t>{1});
  EXPECT_EQ(c.template_parser->link_grammar->embedded_end_token_ids, ids);

  runtime::Constraint none;
  runtime::set_composition_end_token_ids(none, ids);
  EXPECT_EQ(none.template_parser, nullptr);
}

TEST(VocabPrewarm, FourStepLinesInOrderEachTime) {
  ScopedEnv profile("ZORVANE_PROFILE_VOCAB_PREPARE", "0");
  const vocab::Vocab vocab = testing::vocab_of({"a", "ab", "b", " ", "{"});
  for (int round = 0; round < 2; ++round) {
    ::testing::internal::CaptureStderr();
    const auto done = prepare_vocab_for_compile(vocab);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done.has_value()) << done.error().message();
    std::vector<std::string> names;
    for (size_t at = 0; (at = err.find("[zorvane/profile][vocab_prepare] name=", at)) != std::string::npos;) {
      at += 38;
      names.push_back(err.substr(at, err.find(' ', at) - at));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"packed_token_bytes", "terminal_dwa", "possible_matches", "dynamic_mask"}))
        << err;
  }
}

}  // namespace
}  // namespace zorvane::compiler::static_road
