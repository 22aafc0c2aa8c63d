#include "zorvane/util/switches.hpp"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support/scoped_env.hpp"
#include "zorvane/util/env.hpp"

namespace zorvane::util::switches {
namespace {

using test_support::ScopedEnv;

std::string show(bool v) { return v ? "on" : "off"; }
std::string show(std::optional<bool> v) { return v ? show(*v) : "unset"; }
std::string show(uint64_t v) { return std::to_string(v); }
std::string show(std::optional<uint64_t> v) { return v ? show(*v) : "unset"; }
std::string show(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "unset"; }

struct Case {
  const char* name;
  std::function<std::string()> read;
  const char* value;  // nullptr: unset
  const char* expected;
};

// The reader kinds that are not a plain call of an env.hpp reader, each
// through one per-call switch of that kind, at the values where the kinds
// part ways (empty, white space, case, words outside the kind's set).
TEST(Switches, ReaderKindsAnswerAsTheirCallSitesDid) {
  const auto enabled_on = [] { return show(lalr_early_identity_quotient()); };
  const auto false_word = [] { return show(incremental_row_merge()); };
  const auto exact_one = [] { return show(profile_glr_row_merge_detail()); };
  const auto word = [] { return show(dynamic_terminal_observation_classes()); };
  const auto word_or = [] { return show(dynamic_eager_mask_execution()); };
  const auto bool_word_off = [] { return show(json_schema_value_merge_open()); };
  const auto bool_word_on = [] { return show(json_schema_value_merge_close()); };
  const auto digits = [] { return show(eager_containment_max_states()); };
  const auto positive = [] { return show(unit_reduction_inline_max_iterations()); };
  const auto u64_or = [] { return show(json_schema_repeat_chunk()); };
  const auto raw_text = [] { return show(compile_threads()); };
  const auto raw_bytes = [] { return show(unit_reduction_inline_max_ms()); };
  const auto nonzero_on = [] { return show(exact_token_merge_sweep()); };
  const auto unless_zero_false = [] { return show(parallel_common_id_dimensions()); };
  const auto unless_zero_false_off = [] { return show(vocab_partition_l2p_preclass()); };
  const auto empty_one_true = [] { return show(weighted_minimize_force_overlap_indexed()); };
  const auto positive_u64 = [] { return show(determinize_wave_max()); };
  const Case cases[] = {
      {names::lalr_early_identity_quotient, enabled_on, nullptr, "on"},
      {names::lalr_early_identity_quotient, enabled_on, " Yes ", "on"},
      {names::lalr_early_identity_quotient, enabled_on, "", "off"},
      {names::lalr_early_identity_quotient, enabled_on, "2", "off"},
      {names::lalr_early_identity_quotient, enabled_on, "\xff", "on"},
      {names::incremental_row_merge, false_word, nullptr, "on"},
      {names::incremental_row_merge, false_word, "", "on"},
      {names::incremental_row_merge, false_word, " FALSE ", "off"},
      {names::incremental_row_merge, false_word, "2", "on"},
      {names::profile_glr_row_merge_detail, exact_one, "1", "on"},
      {names::profile_glr_row_merge_detail, exact_one, " 1", "off"},
      {names::profile_glr_row_merge_detail, exact_one, "true", "off"},
      {names::dynamic_terminal_observation_classes, word, nullptr, "unset"},
      {names::dynamic_terminal_observation_classes, word, "", "on"},
      {names::dynamic_terminal_observation_classes, word, " off ", "off"},
      {names::dynamic_terminal_observation_classes, word, "OFF", "on"},
      {names::dynamic_eager_mask_execution, word_or, nullptr, "on"},
      {names::dynamic_eager_mask_execution, word_or, "no", "off"},
      {names::json_schema_value_merge_open, bool_word_off, nullptr, "off"},
      {names::json_schema_value_merge_open, bool_word_off, " YES ", "on"},
      {names::json_schema_value_merge_open, bool_word_off, "maybe", "off"},
      {names::json_schema_value_merge_close, bool_word_on, "maybe", "on"},
      {names::json_schema_value_merge_close, bool_word_on, "Off", "off"},
      {names::eager_containment_max_states, digits, "+5", "5"},
      {names::eager_containment_max_states, digits, " 5", "unset"},
      {names::eager_containment_max_states, digits, "", "unset"},
      {names::eager_containment_max_states, digits, "18446744073709551616", "unset"},
      {names::eager_containment_max_states, digits, "0", "0"},
      {names::unit_reduction_inline_max_iterations, positive, nullptr, "64"},
      {names::unit_reduction_inline_max_iterations, positive, "5 ", "64"},
      {names::unit_reduction_inline_max_iterations, positive, "0", "64"},
      {names::unit_reduction_inline_max_iterations, positive, "+3", "3"},
      {names::json_schema_repeat_chunk, u64_or, nullptr, "50"},
      {names::json_schema_repeat_chunk, u64_or, " +7 ", "7"},
      {names::json_schema_repeat_chunk, u64_or, "x", "50"},
      {names::compile_threads, raw_text, " a ", "' a '"},
      {names::compile_threads, raw_text, "\xff", "unset"},
      {names::unit_reduction_inline_max_ms, raw_bytes, "\xff", "'\xff'"},
      {names::exact_token_merge_sweep, nonzero_on, nullptr, "on"},
      {names::exact_token_merge_sweep, nonzero_on, "", "off"},
      {names::exact_token_merge_sweep, nonzero_on, " FALSE ", "off"},
      {names::exact_token_merge_sweep, nonzero_on, "no", "on"},
      {names::parallel_common_id_dimensions, unless_zero_false, nullptr, "on"},
      {names::parallel_common_id_dimensions, unless_zero_false, "", "on"},
      {names::parallel_common_id_dimensions, unless_zero_false, " False ", "off"},
      {names::parallel_common_id_dimensions, unless_zero_false, "off", "on"},
      {names::vocab_partition_l2p_preclass, unless_zero_false_off, nullptr, "off"},
      {names::vocab_partition_l2p_preclass, unless_zero_false_off, "", "on"},
      {names::weighted_minimize_force_overlap_indexed, empty_one_true, nullptr, "off"},
      {names::weighted_minimize_force_overlap_indexed, empty_one_true, " ", "on"},
      {names::weighted_minimize_force_overlap_indexed, empty_one_true, "TRUE", "on"},
      {names::weighted_minimize_force_overlap_indexed, empty_one_true, "yes", "off"},
      {names::determinize_wave_max, positive_u64, nullptr, "1000"},
      {names::determinize_wave_max, positive_u64, " +7 ", "7"},
      {names::determinize_wave_max, positive_u64, "0", "1000"},
      {names::determinize_wave_max, positive_u64, "x", "1000"},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.name, c.value);
    EXPECT_EQ(c.read(), c.expected) << c.name << "=" << (c.value ? c.value : "<unset>");
  }
}

TEST(Switches, StrictKindThrowsOnOtherWords) {
  ScopedEnv env(names::dynamic_nonliteral_singletons, "maybe");
  EXPECT_THROW(dynamic_nonliteral_singletons(), EnvFlagError);
  ScopedEnv unset(names::dynamic_nonliteral_singletons, nullptr);
  EXPECT_TRUE(dynamic_nonliteral_singletons());
}

// A `once` switch answers its first read for the rest of the process; a
// `call` switch follows the environment.
TEST(Switches, OnceKeepsTheFirstAnswerCallFollowsTheEnvironment) {
  {
    ScopedEnv env(names::debug_mask_queue, "1");
    ScopedEnv per_call(names::debug_commit_path, "");
    EXPECT_TRUE(debug_mask_queue());
    EXPECT_TRUE(debug_commit_path());
  }
  EXPECT_TRUE(debug_mask_queue());
  EXPECT_FALSE(debug_commit_path());
}

}  // namespace
}  // namespace zorvane::util::switches
