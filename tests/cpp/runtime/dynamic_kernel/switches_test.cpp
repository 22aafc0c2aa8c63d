#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "test_support/scoped_env.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_switches.hpp"
#include "zorvane/util/env.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

using test_support::ScopedEnv;
using OptText = std::optional<std::string_view>;

TEST(DynamicMaskSwitches, NumberReaderTakesOnlySignAndDigits) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"250", 250},
      {"+250", 250},
      {" 250", std::nullopt},
      {"250 ", std::nullopt},
      {"7x", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"-7", std::nullopt},
      {"++7", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // 2^64 overflows
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::parse_untrimmed_u64(c.text), c.want) << "\"" << c.text << "\"";
  }
  EXPECT_EQ(read_number(OptText("abc"), 20), 20u);
  EXPECT_EQ(read_number(OptText("0"), 20), 0u);
  EXPECT_EQ(read_number(OptText(""), 20), 20u);
  EXPECT_EQ(read_number(std::nullopt, 20), 20u);
}

TEST(DynamicMaskSwitches, BooleanReaders) {
  EXPECT_TRUE(read_presence(OptText("")));
  EXPECT_TRUE(read_presence(OptText("0")));
  EXPECT_FALSE(read_presence(std::nullopt));

  EXPECT_TRUE(read_exact(OptText("1")));
  EXPECT_TRUE(read_exact(OptText("true")));
  EXPECT_FALSE(read_exact(OptText("TRUE")));
  EXPECT_FALSE(read_exact(OptText(" 1")));
  EXPECT_FALSE(read_exact(std::nullopt));

  // The trimmed set switches its feature off only for the yes-words.
  for (const char* v : {"1", "on", " YES ", "True"}) {
    EXPECT_FALSE(read_trimmed_set_keeps_on(OptText(v))) << v;
  }
  for (const char* v : {"0", "no", "", "off", "2"}) {
    EXPECT_TRUE(read_trimmed_set_keeps_on(OptText(v))) << v;
  }
  EXPECT_TRUE(read_trimmed_set_keeps_on(std::nullopt));
}

TEST(DynamicMaskSwitches, EnvFlagIsLenientWithDefault) {
  const char* name = "ZORVANE_TEST_KCFG_ENV_FLAG";
  {
    ScopedEnv e(name, nullptr);
    EXPECT_TRUE(env_flag(name, true));
    EXPECT_FALSE(env_flag(name, false));
  }
  {
    ScopedEnv e(name, "  Yes  ");
    EXPECT_TRUE(env_flag(name, false));
  }
  {
    ScopedEnv e(name, "OFF");
    EXPECT_FALSE(env_flag(name, true));
  }
  {
    ScopedEnv e(name, "");
    EXPECT_FALSE(env_flag(name, true));
    EXPECT_FALSE(env_flag(name, false));
  }
}

TEST(DynamicMaskSwitches, ProfileSelector) {
  {
    ScopedEnv all("ZORVANE_PROFILE_DYNAMIC_MASK", nullptr);
    ScopedEnv gen("ZORVANE_PROFILE_DYNAMIC_MASK_GENERATION", "+7");
    const auto s = read_dynamic_mask_profile_selector();
    EXPECT_FALSE(s.all);
    EXPECT_EQ(s.generation, 7u);
  }
  for (const char* bad : {" 7", "7x"}) {
    ScopedEnv gen("ZORVANE_PROFILE_DYNAMIC_MASK_GENERATION", bad);
    EXPECT_EQ(read_dynamic_mask_profile_selector().generation, std::nullopt) << bad;
  }
  {
    ScopedEnv all("ZORVANE_PROFILE_DYNAMIC_MASK", "0");  // presence: still on
    ScopedEnv gen("ZORVANE_PROFILE_DYNAMIC_MASK_GENERATION", "3");
    const auto s = read_dynamic_mask_profile_selector();
    EXPECT_TRUE(s.all);
    EXPECT_EQ(s.generation, 3u);
  }
}

TEST(DynamicMaskSwitches, RelevantTerminalList) {
  ScopedEnv e("ZORVANE_PROFILE_DYNAMIC_RELEVANT_TERMINALS", "3, 5,x,,+7");
  EXPECT_EQ(dynamic_relevant_terminals(), (std::vector<uint32_t>{3, 5, 7}));
}

}  // namespace
}  // namespace zorvane::runtime::dynamic_kernel
