#include "zorvane/parser_dwa/services.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support/scoped_env.hpp"

namespace zorvane::parser_dwa {
namespace {

using test_support::ScopedEnv;

TEST(ParserDwaServices, SwitchReadings) {
  struct Case {
    const char* name;
    std::optional<const char*> value;
    bool want;
  };
  const Case cases[] = {
      {"ZORVANE_SKIP_PARSER_DWA_MINIMIZE", std::nullopt, true},
      {"ZORVANE_SKIP_PARSER_DWA_MINIMIZE", "1", true},
      {"ZORVANE_SKIP_PARSER_DWA_MINIMIZE", "no", true},
      {"ZORVANE_SKIP_PARSER_DWA_MINIMIZE", "off", true},
      {"ZORVANE_SKIP_PARSER_DWA_MINIMIZE", "0", false},
      {"ZORVANE_SKIP_PARSER_DWA_MINIMIZE", "false", false},
      {"ZORVANE_SKIP_PARSER_DWA_MINIMIZE", "FALSE", false},
      {"ZORVANE_SKIP_PARSER_DWA_MINIMIZE", " false ", false},
      {"ZORVANE_SKIP_PARSER_DWA_MINIMIZE", "", false},
      {"ZORVANE_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL", "TRUE ", true},
      {"ZORVANE_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL", "2", false},
      {"ZORVANE_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL", std::nullopt, false},
      {"ZORVANE_PROFILE_COMPILE", "", true},
      {"ZORVANE_PROFILE_COMPILE_SUMMARY", "0", true},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.name, c.value ? *c.value : nullptr);
    const std::string name = c.name;
    const bool got = name == "ZORVANE_SKIP_PARSER_DWA_MINIMIZE"                 ? should_skip_parser_dwa_minimization()
                     : name == "ZORVANE_PROFILE_PARSER_DWA_DETERMINIZE_DETAIL" ? ParserDwaDeterminizeDetail::enabled()
                                                                               : compile_profile_enabled();
    EXPECT_EQ(got, c.want) << c.name << "=" << (c.value ? *c.value : "<unset>");
  }
}

TEST(ParserDwaServices, DetailLinesCarryNameAndFields) {
  ParserDwaDeterminizeDetail d;
  d.states_processed = 7;
  d.union_cache_ms = 1.5;
  ::testing::internal::CaptureStderr();
  d.emit("support");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.starts_with("[zorvane/profile][parser_dwa_determinize_detail] name=support states_processed=7 "))
      << out;
  EXPECT_NE(out.find("\n[zorvane/profile][parser_dwa_determinize_fine] name=support labels_processed=0 "),
            std::string::npos);
  EXPECT_TRUE(out.ends_with(" union_cache_ms=1.500\n")) << out;
}

}  // namespace
}  // namespace zorvane::parser_dwa
