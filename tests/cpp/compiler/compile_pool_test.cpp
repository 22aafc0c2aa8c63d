#include "zorvane/compiler/compile_pool.hpp"

#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>

#include "zorvane/error/catch.hpp"

namespace zorvane::compiler {
namespace {

using Opt = std::optional<std::string_view>;

TEST(CompilePool, SizingRule) {
  struct Case {
    Opt compile, rayon;
    unsigned parallelism;
    std::optional<int> threads;
  };
  const Case cases[] = {
      {" +3 ", std::nullopt, 8, 3},   {"64", std::nullopt, 8, 64},
      {"0", std::nullopt, 8, 8},      {"-2", std::nullopt, 8, 8},
      {"3x", std::nullopt, 8, 8},     {"+", std::nullopt, 8, 8},
      {std::nullopt, std::nullopt, 32, 10},
      {std::nullopt, "4", 8, std::nullopt},
      {"2", "4", 8, 2},               {std::nullopt, "0", 8, 8},
      {std::nullopt, std::nullopt, 1, std::nullopt},
      {std::nullopt, std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compile_pool_threads(c.compile, c.rayon, c.parallelism), c.threads)
        << c.compile.value_or("<unset>") << " / " << c.rayon.value_or("<unset>") << " / "
        << c.parallelism;
  }
}

TEST(CompilePool, InstallReturnsValuesAndRunsNestedInstallsInline) {
  int v = install(COMPILE_THREAD_POOL, [] {
    // A nested install from a worker of the same pool runs in place.
    return install(COMPILE_THREAD_POOL, [] { return 20; }) + 1;
  });
  EXPECT_EQ(v, 21);
  int single = install(SINGLE_THREAD_COMPILE_POOL, [] { return 7; });
  EXPECT_EQ(single, 7);
}

TEST(CompilePool, SerialAndPooledResultsAgree) {
  auto sum = [] {
    std::atomic<long> total{0};
    tbb::parallel_for(0, 10000, [&](int i) { total += i * i; });
    return total.load();
  };
  EXPECT_EQ(install(COMPILE_THREAD_POOL, sum), sum());
}

TEST(CompilePool, ExceptionsComeBackToTheCaller) {
  auto r = error::catch_internal_invariant([] {
    return install(COMPILE_THREAD_POOL, []() -> int {
      invariant::fail_compilation_resource_limit("state limit");
    });
  });
  EXPECT_EQ(r.error().display(), "Compilation error: resource limit exceeded: state limit");
  EXPECT_EQ(install(COMPILE_THREAD_POOL, [] { return 1; }), 1);
}

TEST(MacroTimings, Statistics) {
  const double items[] = {3, 1, 4, 2};
  EXPECT_EQ(format_macro_item_timings("x", items),
            "[zorvane/profile][macro_fanout] label=x count=4 total_work_ms=10.000 "
            "max_item_ms=4.000 mean_ms=2.500 p50_ms=2.500 p90_ms=4.000 ideal_parallelism=2.50\n");
  const double zero[] = {0};
  EXPECT_EQ(format_macro_item_timings("z", zero),
            "[zorvane/profile][macro_fanout] label=z count=1 total_work_ms=0.000 "
            "max_item_ms=0.000 mean_ms=0.000 p50_ms=0.000 p90_ms=0.000 ideal_parallelism=0.00\n");
  EXPECT_EQ(format_macro_item_timings("e", {}), "");
}

TEST(MacroTimings, ReportOnlyWhenDisabledAndProfiled) {
  const double items[] = {1};
  unsetenv("ZORVANE_DISABLE_MACRO_PARALLELISM");
  setenv("ZORVANE_PROFILE_COMPILE", "", 1);
  testing::internal::CaptureStderr();
  report_macro_item_timings("a", items);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  setenv("ZORVANE_DISABLE_MACRO_PARALLELISM", "1", 1);
  testing::internal::CaptureStderr();
  report_macro_item_timings("a", items);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("label=a count=1"), std::string::npos);
  unsetenv("ZORVANE_PROFILE_COMPILE");
  testing::internal::CaptureStderr();
  report_macro_item_timings("a", items);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  unsetenv("ZORVANE_DISABLE_MACRO_PARALLELISM");
}

}  // namespace
}  // namespace zorvane::compiler
