// Template switches: the lenient reader, the commit-template pair and the
// macro timing line.
#include <gtest/gtest.h>

#include <vector>

#include "test_support/scoped_env.hpp"
#include "zorvane/parser_dwa/templates/switches.hpp"

namespace zorvane::parser_dwa::templates {
namespace {

using test_support::ScopedEnv;

TEST(TemplateSwitchesTest, LenientReader) {
  const char* kName = "ZORVANE_TEST_TEMPLATE_SWITCH";
  {
    ScopedEnv unset(kName, nullptr);
    EXPECT_EQ(env_flag(kName), EnvFlag::Unset);
  }
  struct Case {
    const char* value;
    EnvFlag want;
  };
  for (const Case& c : std::vector<Case>{{" OFF ", EnvFlag::Off}, {"FALSE", EnvFlag::Off}, {"", EnvFlag::Off},
                                         {"0", EnvFlag::Off}, {"no", EnvFlag::Off}, {"2", EnvFlag::On},
                                         {"yes", EnvFlag::On}, {"enabled", EnvFlag::On}}) {
    ScopedEnv env(kName, c.value);
    EXPECT_EQ(env_flag(kName), c.want) << "'" << c.value << "'";
    EXPECT_EQ(characterize::env_flag_enabled(kName), c.want == EnvFlag::On) << c.value;
  }
}

TEST(TemplateSwitchesTest, DisablingCommitTemplatesWins) {
  ScopedEnv on("ZORVANE_ENABLE_COMMIT_TEMPLATE_DFAS", "1");
  {
    ScopedEnv off("ZORVANE_DISABLE_COMMIT_TEMPLATE_DFAS", "1");
    EXPECT_FALSE(commit_template_dfas_enabled());
  }
  EXPECT_TRUE(commit_template_dfas_enabled());
  ScopedEnv none("ZORVANE_ENABLE_COMMIT_TEMPLATE_DFAS", nullptr);
  EXPECT_FALSE(commit_template_dfas_enabled());
}

TEST(TemplateSwitchesTest, MacroTimingLine) {
  const std::vector<double> four{4, 1, 3, 2};
  EXPECT_EQ(format_macro_item_timings("groups", four),
            "[zorvane/profile][macro_fanout] label=groups count=4 total_work_ms=10.000 max_item_ms=4.000 "
            "mean_ms=2.500 p50_ms=2.500 p90_ms=4.000 ideal_parallelism=2.50\n");
  const std::vector<double> zero{0};
  EXPECT_NE(format_macro_item_timings("z", zero).find("ideal_parallelism=0.00\n"), std::string::npos);
  EXPECT_EQ(format_macro_item_timings("none", {}), "");
}

TEST(TemplateSwitchesTest, MacroTimingReportNeedsSerialRunAndProfilePresence) {
  const std::vector<double> one{1.5};
  ScopedEnv a("ZORVANE_PROFILE_COMPILE_SUMMARY", nullptr), b("ZORVANE_PROFILE_COMPOSE", nullptr);
  {
    ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "0");  // presence counts, not the value
    ScopedEnv serial("ZORVANE_DISABLE_MACRO_PARALLELISM", "1");
    ::testing::internal::CaptureStderr();
    report_macro_item_timings("x", one);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), format_macro_item_timings("x", one));
  }
  {
    ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "1");
    ScopedEnv parallel("ZORVANE_DISABLE_MACRO_PARALLELISM", nullptr);
    ::testing::internal::CaptureStderr();
    report_macro_item_timings("x", one);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

}  // namespace
}  // namespace zorvane::parser_dwa::templates
