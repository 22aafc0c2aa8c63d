#include "zorvane/json_schema/config.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "test_support/scoped_env.hpp"

namespace zorvane::json_schema {
namespace {

using test_support::ScopedEnv;

TEST(JsonSchemaConfig, DefaultsWithNothingSet) {
  JsonSchemaConfig c = JsonSchemaConfig::from_env();
  EXPECT_TRUE(c.coerce_one_of_to_any_of);
  EXPECT_EQ(c.repeat_chunk, 50u);
  EXPECT_EQ(c.string_repeat_chunk, 64u);
  EXPECT_EQ(c.terminalize_bounded_string_max, 50u);
  EXPECT_EQ(c.pattern_max_length_complexity_limit, 8000u);
  EXPECT_EQ(c.pattern_max_length_hard_complexity_limit, 1000000u);
  EXPECT_FALSE(c.value_merge_open);
  EXPECT_TRUE(c.value_merge_close);
  EXPECT_TRUE(c.pattern_value_merge_open);
  EXPECT_FALSE(c.pattern_value_merge_close);
  EXPECT_FALSE(c.runtime_dynamic);
  // 64 is the floor of the single-terminal bound.
  EXPECT_TRUE(c.bounded_string_single_terminal(64));
  EXPECT_FALSE(c.bounded_string_single_terminal(65));
}

TEST(JsonSchemaConfig, RepeatChunkCountReader) {
  struct Case {
    const char* value;
    uint64_t expected;
  };
  const Case cases[] = {{"0", 1},  {"1", 1},   {"+12", 12}, {" 7 ", 7}, {"-3", 50},
                        {"12a", 50}, {"", 50}, {"+", 50},   {"18446744073709551616", 50},
                        {"18446744073709551615", UINT64_MAX}};
  for (const Case& c : cases) {
    ScopedEnv env("ZORVANE_JSON_SCHEMA_REPEAT_CHUNK", c.value);
    EXPECT_EQ(JsonSchemaConfig::from_env().repeat_chunk, c.expected) << '"' << c.value << '"';
  }
  ScopedEnv zero("ZORVANE_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX", "0");
  EXPECT_EQ(JsonSchemaConfig::from_env().terminalize_bounded_string_max, 0u);
}

TEST(JsonSchemaConfig, FlagReader) {
  struct Case {
    const char* value;
    std::optional<bool> expected;
  };
  const Case cases[] = {{"1", true},     {"TRUE", true}, {" yes ", true}, {"on", true},
                        {"0", false},    {" OFF ", false}, {"No", false},   {"false", false},
                        {"maybe", std::nullopt}, {"", std::nullopt}, {"2", std::nullopt}};
  for (const Case& c : cases) {
    ScopedEnv env("ZORVANE_JSON_SCHEMA_VALUE_MERGE_CLOSE", c.value);
    EXPECT_EQ(config::read_bool("ZORVANE_JSON_SCHEMA_VALUE_MERGE_CLOSE"), c.expected) << c.value;
    EXPECT_EQ(JsonSchemaConfig::from_env().value_merge_close, c.expected.value_or(true)) << c.value;
  }
  EXPECT_EQ(config::read_bool("ZORVANE_JSON_SCHEMA_VALUE_MERGE_CLOSE"), std::nullopt);
}

TEST(JsonSchemaConfig, SeparateSwitches) {
  EXPECT_EQ(json_pattern_singletons_enabled(), true);
  {
    ScopedEnv env("ZORVANE_JSON_PATTERN_SINGLETONS", "Yes");
    EXPECT_EQ(json_pattern_singletons_enabled(), true);
  }
  {
    ScopedEnv env("ZORVANE_JSON_PATTERN_SINGLETONS", " off ");
    EXPECT_EQ(json_pattern_singletons_enabled(), false);
  }
  {
    ScopedEnv env("ZORVANE_JSON_PATTERN_SINGLETONS", "");
    EXPECT_EQ(json_pattern_singletons_enabled().error(),
              "invalid ZORVANE_JSON_PATTERN_SINGLETONS=\"\"; expected one of 1/0, true/false, "
              "yes/no, or on/off");
  }
  {
    ScopedEnv env("ZORVANE_JSON_PATTERN_SINGLETONS", " Sometimes ");
    EXPECT_EQ(json_pattern_singletons_enabled().error(),
              "invalid ZORVANE_JSON_PATTERN_SINGLETONS=\"sometimes\"; expected one of 1/0, "
              "true/false, yes/no, or on/off");
  }

  EXPECT_TRUE(share_additional_addback_choices_enabled());
  {
    ScopedEnv env("ZORVANE_JSON_SCHEMA_SHARE_AP_ADDBACK", "");
    EXPECT_FALSE(share_additional_addback_choices_enabled());
  }
  {
    ScopedEnv env("ZORVANE_JSON_SCHEMA_SHARE_AP_ADDBACK", "whatever");
    EXPECT_TRUE(share_additional_addback_choices_enabled());
  }

  EXPECT_FALSE(lower_exact_subtractions_enabled());
  {
    ScopedEnv env("ZORVANE_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS", "enable");
    EXPECT_TRUE(lower_exact_subtractions_enabled());
  }
  {
    ScopedEnv env("ZORVANE_JSON_SCHEMA_LOWER_EXACT_SUBTRACTIONS", "No");
    EXPECT_FALSE(lower_exact_subtractions_enabled());
  }
}

TEST(JsonSchemaConfig, SplitLiteralSwitchIsReadOnceAndOverridablePerThread) {
  const bool first = split_literal_terminals_enabled();
  {
    ScopedEnv env("ZORVANE_JSON_SCHEMA_SPLIT_LITERAL_TERMINALS", first ? "0" : "1");
    EXPECT_EQ(split_literal_terminals_enabled(), first);
  }
  set_split_literal_terminals_override(!first);
  EXPECT_EQ(split_literal_terminals(), !first);
  bool other_thread = first;
  std::thread([&] { other_thread = split_literal_terminals(); }).join();
  EXPECT_EQ(other_thread, first);
  set_split_literal_terminals_override(std::nullopt);
  EXPECT_EQ(split_literal_terminals(), first);
}

TEST(JsonSchemaConfig, CompatModeFromEnvironmentAndProgramName) {
  {
    ScopedEnv env("ZORVANE_PELLARIN_COMPAT", nullptr);
    // This test program's name contains "test": standard mode by default.
    EXPECT_EQ(initial_compat_mode(), JsonStringCompatMode::Standard);
  }
  struct Case {
    const char* value;
    JsonStringCompatMode expected;
  };
  const Case cases[] = {{"", JsonStringCompatMode::Standard},
                        {"0", JsonStringCompatMode::Standard},
                        {"1", JsonStringCompatMode::Compat},
                        {"off", JsonStringCompatMode::Compat},  // only "" and "0" turn it off
                        {" 0", JsonStringCompatMode::Compat}};
  for (const Case& c : cases) {
    ScopedEnv env("ZORVANE_PELLARIN_COMPAT", c.value);
    EXPECT_EQ(initial_compat_mode(), c.expected) << '"' << c.value << '"';
  }
}

TEST(JsonSchemaConfig, CompatModeIsPerThreadAndCarriedByScope) {
  for (JsonStringCompatMode mode : {JsonStringCompatMode::Compat, JsonStringCompatMode::Standard}) {
    CompatModeScope scope(mode);
    EXPECT_EQ(JsonSchemaConfig::from_env().compat_mode, mode);
    EXPECT_EQ(json_string_compat_mode(), mode == JsonStringCompatMode::Compat);
    // A fresh thread starts from its initial mode; a worker that opens a
    // scope with the caller's mode sees the caller's setting.
    JsonStringCompatMode fresh{};
    JsonStringCompatMode carried{};
    std::thread([&] { fresh = thread_compat_mode(); }).join();
    std::thread([&, mode] {
      CompatModeScope inherit(mode);
      carried = JsonSchemaConfig::from_env().compat_mode;
    }).join();
    EXPECT_EQ(fresh, initial_compat_mode());
    EXPECT_EQ(carried, mode);
  }
}

}  // namespace
}  // namespace zorvane::json_schema
