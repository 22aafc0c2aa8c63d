#include "zorvane/util/env.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_support/scoped_env.hpp"

namespace zorvane::util {
namespace {

constexpr const char* kVar = "ZORVANE_TEST_ENV_READER";

using test_support::ScopedEnv;

struct FlagCase {
  std::optional<std::string> value;
  bool enabled;             // env_flag_enabled
  bool enabled_by_default;  // env_flag_enabled_by_default
};

TEST(EnvReaders, LenientTable) {
  const FlagCase cases[] = {
      {std::nullopt, false, true}, {"", false, false},     {"  ", false, false},
      {"0", false, false},         {"no", false, false},   {"off", false, false},
      {" Off ", false, false},     {"FALSE", false, false}, {"1", true, true},
      {"yes", true, true},         {"on", true, true},     {"true", true, true},
      {"2", true, true},           {"enable", true, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kVar, c.value ? c.value->c_str() : nullptr);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(env_flag_enabled(kVar), c.enabled);
    EXPECT_EQ(env_flag_enabled_by_default(kVar), c.enabled_by_default);
    EXPECT_EQ(env_present(kVar), c.value.has_value());
  }
}

TEST(EnvReaders, StrictAcceptsTheWordsAndDefault) {
  {
    ScopedEnv env(kVar, nullptr);
    EXPECT_TRUE(env_flag(kVar, true));
    EXPECT_FALSE(env_flag(kVar, false));
  }
  for (const char* on : {" TRUE ", "1", "yes", "On"}) {
    ScopedEnv env(kVar, on);
    EXPECT_TRUE(env_flag(kVar, false)) << on;
  }
  for (const char* off : {"0", "false", "NO", "off"}) {
    ScopedEnv env(kVar, off);
    EXPECT_FALSE(env_flag(kVar, true)) << off;
  }
}

TEST(EnvReaders, StrictRejectsOtherValuesWithText) {
  const std::pair<const char*, const char*> cases[] = {
      {"maybe", "invalid ZORVANE_TEST_ENV_READER=\"maybe\"; expected one of 1/0, true/false, yes/no, or on/off"},
      {"", "invalid ZORVANE_TEST_ENV_READER=\"\"; expected one of 1/0, true/false, yes/no, or on/off"},
      {" MayBe ", "invalid ZORVANE_TEST_ENV_READER=\"maybe\"; expected one of 1/0, true/false, yes/no, or on/off"},
  };
  for (const auto& [value, text] : cases) {
    ScopedEnv env(kVar, value);
    try {
      (void)env_flag(kVar, false);
      ADD_FAILURE() << "accepted " << value;
    } catch (const EnvFlagError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

TEST(EnvReaders, ParseU64) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"3", 3},         {" +3 ", 3},      {"0", 0},           {"-2", std::nullopt},
      {"3x", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}, {"1 2", std::nullopt},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"++3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_u64(text), expected) << text;
}

TEST(EnvReaders, InvalidUtf8CountsAsUnset) {
  ScopedEnv env(kVar, "\xff\xfe");
  EXPECT_FALSE(env_get(kVar).has_value());
  EXPECT_TRUE(env_flag_enabled_by_default(kVar));
  EXPECT_TRUE(env_present(kVar));
}

}  // namespace
}  // namespace zorvane::util
