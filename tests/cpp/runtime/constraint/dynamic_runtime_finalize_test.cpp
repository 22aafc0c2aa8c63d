// Dynamic runtime preparation: a JSON grammar with the Llama-3 vocabulary,
// sequential against fork-join preparation, the gates of the phases, the
// switch readers and the terminal observation classes.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <regex>
#include <string>

#include "test_support/dynamic_constraint_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/lexer/quotient/terminal_projected_quotient.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/constraint/runtime_switches.hpp"
#include "zorvane/terminal_dwa/classify/vocab_partition_set.hpp"

namespace zorvane::runtime {
namespace {

using test_support::ScopedEnv;

const Constraint& json_template() {
  static const Constraint c = [] {
    auto r = testing::dynamic_lane_constraint_from_zorv(testing::kZorvJsonGrammar, testing::llama3_vocab());
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : Constraint{};
  }();
  return c;
}

Constraint prepared_json(int threads) {
  Constraint c = json_template();
  tbb::task_arena arena(threads);
  Result<void> r;
  arena.execute([&] { r = c.rebuild_dynamic_runtime_caches(); });
  EXPECT_TRUE(r.has_value()) << r.error();
  return c;
}

const DynamicMaskSliceTrie* slice(const DynamicMaskVocab& v, uint32_t id) {
  for (const auto& s : *v.qlp_slice_leftovers) {
    if (s->cache_id == id) return s.get();
  }
  return nullptr;
}

const QuotientList* eager_quotients(const DynamicMaskVocab& v) {
  return v.runtime_projected_terminal_quotients ? v.runtime_projected_terminal_quotients->get() : nullptr;
}

TEST(DynamicRuntimeFinalize, JsonGrammarWithLlama3) {
  ASSERT_TRUE(json_template().tokenizer);
  const auto& names = json_template().terminal_display_names;
  const uint32_t string_terminal =
      static_cast<uint32_t>(std::find(names.begin(), names.end(), "string") - names.begin());
  ASSERT_LT(string_terminal, names.size());

  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  Constraint c = prepared_json(4);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zorvane/profile][dynamic_runtime_finalize] guarded_shift_ms="), std::string::npos) << err;
  // Durations print with three decimals.
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(hot_frontiers=0 total_ms=[0-9]+\.[0-9]{3}\n)"))) << err;
  EXPECT_NE(err.find("[zorvane/profile][eager_containment_quotients] prepared=true elapsed_ms="), std::string::npos);

  const DynamicMaskVocab& v = c.dynamic_mask().dynamic_mask_vocab;
  EXPECT_TRUE(v.initialized);
  EXPECT_EQ(c.tokenizer_has_epsilon_transitions, c.tokenizer->has_epsilon_transitions());
  EXPECT_EQ(c.table.table->unconditional_advance.size(), c.table.table->num_states);
  // The safe-string and whitespace slices: " hello" is safe, "\n\n" is
  // whitespace, and a token with a double quote is neither.
  const DynamicMaskSliceTrie* safe = slice(v, 0);
  const DynamicMaskSliceTrie* ws = slice(v, 3);
  ASSERT_NE(safe, nullptr);
  ASSERT_NE(ws, nullptr);
  ASSERT_NE(slice(v, kSliceMasterCacheId), nullptr);
  const auto& vocab = testing::llama3_vocab();
  auto bit = [](const DynamicMaskSliceTrie* s, uint32_t id) {
    return id / 32 < s->slice_original_token_words->size() && ((*s->slice_original_token_words)[id / 32] >> (id % 32)) & 1;
  };
  size_t checked = 0;
  for (const vocab::VocabEntry e : vocab.entries()) {
    const std::string text(e.bytes.begin(), e.bytes.end());
    if (text == " hello") {
      EXPECT_TRUE(bit(safe, e.id));
      EXPECT_FALSE(bit(ws, e.id));
      ++checked;
    } else if (text == "\n\n") {
      EXPECT_FALSE(bit(safe, e.id));
      EXPECT_TRUE(bit(ws, e.id));
      ++checked;
    } else if (text == "\":") {
      EXPECT_FALSE(bit(safe, e.id));
      EXPECT_FALSE(bit(ws, e.id));
      ++checked;
    }
  }
  EXPECT_EQ(checked, 3u);
  EXPECT_GT(v.qlp_master_max_safe_chars, 0u);

  // Eager quotients: the string terminal's bytes hold every safe byte, and
  // each quotient reproduces the tokenizer's projection exactly.
  const QuotientList* quotients = eager_quotients(v);
  ASSERT_NE(quotients, nullptr);
  ASSERT_FALSE(quotients->empty());
  bool has_string = false;
  for (size_t i = 0; i < quotients->size(); ++i) {
    const auto& [term, q] = (*quotients)[i];
    if (i > 0) { EXPECT_LT((*quotients)[i - 1].first, term); }
    EXPECT_EQ(q->validate_exact_projection(*c.tokenizer, term), std::nullopt) << "terminal " << term;
    has_string |= term == string_terminal;
  }
  EXPECT_TRUE(has_string);

  // Observation classes: ascending, one class per lexer state, useful.
  for (const auto& [term, rows] : *v.terminal_observation_classes) {
    EXPECT_LT(term, c.tokenizer->num_terminals());
    EXPECT_EQ(rows->size(), c.tokenizer->num_states());
  }
  EXPECT_TRUE(v.mask_tokenizer_fast_transitions.has_value() || c.tokenizer->has_epsilon_transitions());
  EXPECT_TRUE(c.static_road().direct_regular_dynamic_hot_frontiers.empty());

  // The fork-join and the sequential preparation give equal constraints.
  Constraint s = prepared_json(1);
  const DynamicMaskVocab& w = s.dynamic_mask().dynamic_mask_vocab;
  EXPECT_EQ(w.trie->nodes.size(), v.trie->nodes.size());
  EXPECT_EQ(w.trie->edge_bytes, v.trie->edge_bytes);
  EXPECT_EQ(*w.canonical_original_tokens, *v.canonical_original_tokens);
  EXPECT_EQ(*w.all_original_token_words, *v.all_original_token_words);
  ASSERT_EQ(w.qlp_slice_leftovers->size(), v.qlp_slice_leftovers->size());
  for (size_t i = 0; i < v.qlp_slice_leftovers->size(); ++i) {
    const auto& a = *(*v.qlp_slice_leftovers)[i];
    const auto& b = *(*w.qlp_slice_leftovers)[i];
    EXPECT_EQ(a.cache_id, b.cache_id);
    EXPECT_EQ(*a.slice_original_token_words, *b.slice_original_token_words);
    EXPECT_EQ(a.slice_token_bytes, b.slice_token_bytes);
  }
  EXPECT_EQ(*w.qlp_master_admitted_words, *v.qlp_master_admitted_words);
  const QuotientList* sq = eager_quotients(w);
  ASSERT_NE(sq, nullptr);
  ASSERT_EQ(sq->size(), quotients->size());
  for (size_t i = 0; i < sq->size(); ++i) {
    EXPECT_EQ((*sq)[i].first, (*quotients)[i].first);
    EXPECT_EQ(*(*sq)[i].second, *(*quotients)[i].second);
  }
  ASSERT_EQ(w.terminal_observation_classes->size(), v.terminal_observation_classes->size());
  for (size_t i = 0; i < w.terminal_observation_classes->size(); ++i) {
    EXPECT_EQ((*w.terminal_observation_classes)[i].first, (*v.terminal_observation_classes)[i].first);
    EXPECT_EQ(*(*w.terminal_observation_classes)[i].second, *(*v.terminal_observation_classes)[i].second);
  }
  EXPECT_EQ(s.tokenizer_fast_transitions.repr().index(), c.tokenizer_fast_transitions.repr().index());
  EXPECT_EQ(s.tokenizer_fast_transitions.state_count(), c.tokenizer_fast_transitions.state_count());

  // A second preparation keeps the initialised vocabulary's tables.
  const auto trie = c.dynamic_mask().dynamic_mask_vocab.trie;
  ASSERT_TRUE(c.rebuild_dynamic_runtime_caches().has_value());
  EXPECT_EQ(c.dynamic_mask().dynamic_mask_vocab.trie, trie);
}

// A small constraint over the JSON grammar and a handful of tokens.
Constraint small_json() {
  auto c = testing::dynamic_lane_constraint_from_zorv(
      testing::kZorvJsonGrammar, testing::vocab_of({"{", "}", "\"", "ab", " ", "\n", "1", "true", "\\"}));
  EXPECT_TRUE(c.has_value()) << c.error();
  return c ? *c : Constraint{};
}

// Building the vocabulary classifies every token, so a bad partition-rule
// variable is the preparation's Error, not an abort.
TEST(DynamicRuntimeFinalize, BadPartitionRulesAreAnError) {
  Constraint c = json_template();
  ASSERT_FALSE(c.dynamic_mask().dynamic_mask_vocab.initialized);
  ScopedEnv bad(terminal_dwa::kVocabPartitionRegexesVar, R"(["a", {"name": "x"}])");
  if (terminal_dwa::vocab_partition_set()) GTEST_SKIP() << "this process built the partition set before";
  auto r = c.rebuild_dynamic_runtime_caches();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Compilation error: failed to initialize regex vocabulary partitions: "
            "ZORVANE_VOCAB_PARTITION_REGEXES[1] object requires string field `regex`");
}

TEST(DynamicRuntimeFinalize, GatesOfThePhases) {
  {
    // The compact segmented parser runtime gets no slices and no quotients.
    Constraint c = small_json();
    c.static_dynamic_overlay.emplace();
    c.static_dynamic_overlay->segmented_parser_components.push_back({});
    c.static_dynamic_overlay->segmented_parser_links.push_back({});
    c.static_dynamic_overlay->segmented_mask_authoritative = true;
    ASSERT_TRUE(c.rebuild_dynamic_runtime_caches().has_value());
    EXPECT_TRUE(c.dynamic_mask().dynamic_mask_vocab.qlp_slice_leftovers->empty());
    EXPECT_EQ(eager_quotients(c.dynamic_mask().dynamic_mask_vocab), nullptr);
  }
  {
    // A state cap of 0 explores no component: the once-cell holds an empty list.
    ScopedEnv cap("ZORVANE_EAGER_CONTAINMENT_MAX_STATES", "0");
    ScopedEnv profile("ZORVANE_PROFILE_PREPARED_MASTER_PROVERS", "");
    ScopedEnv provers("ZORVANE_EXPERIMENT_PREPARED_MASTER_PROVERS", "");
    Constraint c = small_json();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(c.rebuild_dynamic_runtime_caches().has_value());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(eager_quotients(c.dynamic_mask().dynamic_mask_vocab), nullptr);
    EXPECT_TRUE(eager_quotients(c.dynamic_mask().dynamic_mask_vocab)->empty());
    EXPECT_NE(err.find("[zorvane/profile][eager_containment_quotients] prepared=false"), std::string::npos) << err;
    EXPECT_NE(err.find("[zorvane/profile][prepared_master_provers] entries=0 product_pairs=0 restored=false"),
              std::string::npos);
    EXPECT_TRUE(c.dynamic_mask().dynamic_mask_vocab.prepared_master_prover_offsets->empty());
  }
  {
    // A static backend without the experiment builds no eager quotients.
    Constraint c = small_json();
    c.runtime_backend = ConstraintRuntimeBackend::Static;
    ASSERT_TRUE(c.rebuild_dynamic_runtime_caches().has_value());
    EXPECT_EQ(eager_quotients(c.dynamic_mask().dynamic_mask_vocab), nullptr);
    EXPECT_FALSE(c.dynamic_mask().dynamic_mask_vocab.qlp_slice_leftovers->empty());
  }
  {
    // A failing phase (a token past the trie's edge limit) reports its
    // error and puts back the vocabulary the constraint arrived with.
    auto c = testing::dynamic_lane_constraint_from_zorv(testing::kZorvJsonGrammar,
                                                        testing::vocab_of({"{", std::string(70000, 'a')}));
    ASSERT_TRUE(c.has_value());
    const auto before = c->dynamic_mask().dynamic_mask_vocab.trie;
    auto r = c->rebuild_dynamic_runtime_caches();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "dynamic mask trie radix edge exceeds u16 length");
    EXPECT_EQ(c->dynamic_mask().dynamic_mask_vocab.trie, before);
  }
  {
    Constraint c = small_json();
    c.table.table.reset();
    auto r = c.rebuild_dynamic_runtime_caches();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InternalInvariant);
    EXPECT_EQ(r.error().message(),
              "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; route this "
              "operation through native parser programs");
  }
}

TEST(DynamicRuntimeFinalize, SwitchReaders) {
  struct Case {
    const char* value;
    std::optional<uint64_t> number;
    bool word;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, true}, {"", std::nullopt, true},   {"+", std::nullopt, true},
      {"12", 12, true},              {"+0", 0, true},            {" 5 ", std::nullopt, true},
      {"1x", std::nullopt, true},    {"-", std::nullopt, true},  {"18446744073709551616", std::nullopt, true},
      {" off ", std::nullopt, false}, {"OFF", std::nullopt, true}, {"0", 0, false},
      {"no", std::nullopt, false},   {"false", std::nullopt, false},
  };
  for (const Case& c : cases) {
    ScopedEnv env("ZORVANE_TEST_RUNTIME_SWITCH", c.value);
    const std::string label = c.value ? c.value : "(unset)";
    EXPECT_EQ(untrimmed_u64("ZORVANE_TEST_RUNTIME_SWITCH"), c.number) << label;
    EXPECT_EQ(word_switch("ZORVANE_TEST_RUNTIME_SWITCH", true), c.word) << label;
  }
  EXPECT_TRUE(Constraint::dynamic_terminal_observation_classes_enabled(false));
  EXPECT_FALSE(Constraint::dynamic_terminal_observation_classes_enabled(true));
  ScopedEnv on("ZORVANE_DYNAMIC_TERMINAL_OBSERVATION_CLASSES", "yes");
  EXPECT_TRUE(Constraint::dynamic_terminal_observation_classes_enabled(true));
}

// [^!]+ and a[^!]*! in one component: the state after "a" is busy, loops on
// 255 bytes and can still give both terminals.
Constraint observation_constraint(std::vector<uint32_t> row_terminals) {
  auto exprs = std::make_shared<const std::vector<lexer::Expr>>(
      std::vector<lexer::Expr>{lexer::parse_regex("[^!]+", false), lexer::parse_regex("a[^!]*!", false)});
  const std::vector<uint32_t> parts{0, 0};
  Constraint c;
  c.tokenizer = std::make_shared<const lexer::Tokenizer>(
      lexer::build_regex_partitioned_with_adaptive(*exprs, parts, false).into_tokenizer(2, exprs));
  auto table = std::make_shared<glr::GLRTable>();
  table->num_states = 1;
  table->num_terminals = 2;
  table->advance.push_back(lexer::BitSet::from_sparse_u32(3, row_terminals));
  c.table.table = table;
  return c;
}

TEST(TerminalObservationClasses, BusyLoopingStateNominatesASingletonTerminal) {
  Constraint c = observation_constraint({0});
  ScopedEnv profile("ZORVANE_PROFILE_DYNAMIC_TERMINAL_OBSERVATION_CACHE", "");
  ::testing::internal::CaptureStderr();
  auto classes = c.build_dynamic_terminal_observation_classes();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(classes.has_value()) << classes.error();
  ASSERT_EQ(classes->size(), 1u) << err;
  EXPECT_EQ((*classes)[0].first, 0u);
  EXPECT_EQ((*classes)[0].second->size(), c.tokenizer->num_states());
  EXPECT_NE(err.find("[zorvane/profile][dynamic_terminal_observation_cache_build] terminal=0 singleton_rows=1 "
                     "fallback=false configs="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("useful=true"), std::string::npos);

  // The reference order gives the same rows; the assertion compares them.
  auto reference = c.build_dynamic_terminal_observation_classes_filtered();
  ASSERT_TRUE(reference.has_value());
  ASSERT_EQ(reference->size(), 1u);
  EXPECT_EQ(*(*reference)[0].second, *(*classes)[0].second);
  ScopedEnv assert_filter("ZORVANE_ASSERT_EARLY_OBSERVATION_FILTER", "");
  ScopedEnv no_filter("ZORVANE_DISABLE_EARLY_OBSERVATION_FILTER", "");
  EXPECT_TRUE(c.build_dynamic_terminal_observation_classes().has_value());
}

TEST(TerminalObservationClasses, EmptyListsAndTheMissingTable) {
  // No parser row holds a terminal alone, and no future set occurs more
  // than 7 times: no candidate.
  auto none = observation_constraint({0, 1}).build_dynamic_terminal_observation_classes();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  {
    ScopedEnv off("ZORVANE_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE", "");
    auto disabled = observation_constraint({0}).build_dynamic_terminal_observation_classes();
    ASSERT_TRUE(disabled.has_value());
    EXPECT_TRUE(disabled->empty());
  }
  Constraint c = observation_constraint({0});
  c.table.table.reset();
  auto r = c.build_dynamic_terminal_observation_classes();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::InternalInvariant);
}

}  // namespace
}  // namespace zorvane::runtime
