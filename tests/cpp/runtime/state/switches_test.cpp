// The state's switch readers, the profile-file output, the decode guard and
// the strict-static permission counter.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/runtime/state/commit_validation.hpp"
#include "zorvane/runtime/state/decode_guard.hpp"
#include "zorvane/runtime/state/dynamic_mask_entry.hpp"
#include "zorvane/runtime/state/mask_profile.hpp"

namespace zorvane::runtime {
namespace {

using test_support::ScopedEnv;

TEST(StateSwitches, ProfileReaderAcceptsOnlyTheFourWords) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"1", true},   {"TRUE", true},   {" on ", true}, {"Yes", true},
                        {"2", false},  {"enable", false}, {"", false},   {"off", false},
                        {nullptr, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(profile::read_profile_bool(c.value), c.on) << (c.value ? c.value : "<unset>");
  }
}

TEST(StateSwitches, CommitAssertionFlagReader) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{" YES ", true}, {"on", true},   {"1", true},     {"true", true},
                        {"enabled", false}, {"0", false}, {"", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(commit::read_commit_assertion_flag(c.value), c.on) << c.value.value_or("<unset>");
  }
}

TEST(StateSwitches, ProfileFileGetsEveryLineAndAnUnwritablePathIsReportedOnce) {
  std::string path = ::testing::TempDir() + "state_profile_lines_" + std::to_string(getpid()) + ".txt";
  std::remove(path.c_str());
  {
    ScopedEnv file("ZORVANE_TEST_STATE_PROFILE_FILE", path.c_str());
    ::testing::internal::CaptureStdout();
    profile::emit_line_with_optional_file("[zorvane/debug][mask_queue] one", "ZORVANE_TEST_STATE_PROFILE_FILE");
    profile::emit_line_with_optional_file("[zorvane/debug][mask_queue] two", "ZORVANE_TEST_STATE_PROFILE_FILE");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[zorvane/debug][mask_queue] one\n[zorvane/debug][mask_queue] two\n");
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "[zorvane/debug][mask_queue] one\n[zorvane/debug][mask_queue] two\n");
  std::remove(path.c_str());

  ScopedEnv bad("ZORVANE_TEST_STATE_PROFILE_FILE", "/nonexistent-dir/for/sure/profile.txt");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  profile::emit_line_with_optional_file("line a", "ZORVANE_TEST_STATE_PROFILE_FILE");
  profile::emit_line_with_optional_file("line b", "ZORVANE_TEST_STATE_PROFILE_FILE");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "line a\nline b\n");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot open /nonexistent-dir/for/sure/profile.txt"), std::string::npos) << err;
  EXPECT_EQ(err.find("cannot open", err.find("cannot open") + 1), std::string::npos) << err;
}

TEST(StateSwitches, DecodeGuardTurnsUnwindingsIntoErrors) {
  Result<int> invariant = decode_guard([]() -> int {
    invariant::fail_internal_invariant("broken thing");
  });
  ASSERT_FALSE(invariant);
  EXPECT_EQ(invariant.error(), Error::internal_invariant("broken thing"));

  Result<void> limit = decode_guard([] { invariant::fail_compilation_resource_limit("too deep"); });
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().display(), "Constraint state error: parser resource limit: too deep");

  Result<int> passed = decode_guard([]() -> Result<int> { return std::unexpected(Error::state("x")); });
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error(), Error::state("x"));
  EXPECT_EQ(*decode_guard([] { return 7; }), 7);
}

TEST(StateSwitches, StrictStaticTrapHonoursNestedPermissions) {
  EXPECT_TRUE(strict_static_trap("label"));  // switch unset
  ScopedEnv trap("ZORVANE_STRICT_STATIC_TRAP_DYNAMIC", "");
  Result<void> fired = strict_static_trap("fill_mask_dynamic");
  ASSERT_FALSE(fired);
  EXPECT_EQ(fired.error().message(),
            "ZORVANE_STRICT_STATIC_TRAP_DYNAMIC: dynamic mask fallback 'fill_mask_dynamic' fired on a "
            "strict-static path");
  {
    PermitStrictStaticDynamic outer;
    {
      PermitStrictStaticDynamic inner;
      EXPECT_EQ(strict_static_permit_dynamic_depth(), 2u);
    }
    EXPECT_TRUE(strict_static_trap("x"));
    EXPECT_FALSE(strict_static_trap("x", /*respect_permission=*/false));
  }
  EXPECT_EQ(strict_static_permit_dynamic_depth(), 0u);
  EXPECT_FALSE(strict_static_trap("x"));
}

}  // namespace
}  // namespace zorvane::runtime
