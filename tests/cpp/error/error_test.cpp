#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>

#include "zorvane/error/catch.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::error {
namespace {

TEST(Error, DisplayAndDebugForms) {
  const std::tuple<Error, const char*, const char*> cases[] = {
      {Error::grammar_parse("x"), "Grammar parse error: x", "GrammarParse(\"x\")"},
      {Error::compilation("y"), "Compilation error: y", "Compilation(\"y\")"},
      {Error::internal_invariant("z"), "Internal compiler invariant violated: z",
       "InternalInvariant(\"z\")"},
      {Error::serialization("a\"b\\c\n"), "Serialization error: a\"b\\c\n",
       "Serialization(\"a\\\"b\\\\c\\n\")"},
      {Error::state("s"), "Constraint state error: s", "State(\"s\")"},
  };
  for (const auto& [e, display, debug] : cases) {
    EXPECT_EQ(e.display(), display);
    EXPECT_EQ(e.debug(), debug);
  }
}

TEST(CatchInternalInvariant, ConvertsTheTwoUnwindingFailures) {
  auto limit = catch_internal_invariant([]() -> int {
    invariant::fail_compilation_resource_limit("gss nodes");
  });
  EXPECT_EQ(limit.error().display(), "Compilation error: resource limit exceeded: gss nodes");

  auto empty = catch_internal_invariant([]() -> int { invariant::fail_compilation_resource_limit(""); });
  EXPECT_EQ(empty.error().message(), "resource limit exceeded: ");

  auto violation = catch_internal_invariant([]() -> int {
    invariant::fail_internal_invariant("token id out of range");
  });
  EXPECT_EQ(violation.error(), Error::internal_invariant("token id out of range"));

  auto ok = catch_internal_invariant([] { return 5; });
  EXPECT_EQ(ok.value(), 5);
}

TEST(CatchUnwinding, TheGuardFixesTheKindOfBothFailures) {
  auto limit = [] { invariant::fail_compilation_resource_limit("dense sets"); };
  auto violation = [] { invariant::fail_internal_invariant("dangling rule"); };
  // The grammar front end reports both as grammar errors, with the texts the
  // compile guard gives them.
  EXPECT_EQ(catch_grammar_unwinding(limit).error(),
            Error::grammar_parse("resource limit exceeded: dense sets"));
  EXPECT_EQ(catch_grammar_unwinding(violation).error(), Error::grammar_parse("dangling rule"));
  EXPECT_EQ(catch_internal_invariant(limit).error(),
            Error::compilation("resource limit exceeded: dense sets"));
  EXPECT_EQ(catch_internal_invariant(violation).error(), Error::internal_invariant("dangling rule"));
  // The work's own Error keeps its kind under either guard.
  auto own = catch_grammar_unwinding([]() -> Result<int> { return std::unexpected(Error::state("s")); });
  EXPECT_EQ(own.error(), Error::state("s"));
}

struct ModuleFailure {
  int at;
};
Error to_error(const ModuleFailure& f) { return Error::serialization("at " + std::to_string(f.at)); }

TEST(IntoResult, ConvertsAModuleErrorThroughItsOneFunction) {
  std::expected<int, ModuleFailure> bad = std::unexpected(ModuleFailure{7});
  EXPECT_EQ(into_result(std::move(bad)).error(), Error::serialization("at 7"));
  EXPECT_EQ(into_result(std::expected<int, ModuleFailure>(3)).value(), 3);
  EXPECT_TRUE(into_result(std::expected<void, ModuleFailure>()).has_value());
}

TEST(CatchInternalInvariant, PassesTheWorksOwnErrorThrough) {
  auto r = catch_internal_invariant([]() -> Result<int> {
    return std::unexpected(Error::grammar_parse("bad"));
  });
  static_assert(std::is_same_v<decltype(r), Result<int>>);
  EXPECT_EQ(r.error(), Error::grammar_parse("bad"));
}

TEST(CatchInternalInvariant, LimitOnAPoolWorkerReachesTheGuard) {
  auto r = catch_internal_invariant([] {
    tbb::parallel_for(0, 64, [](int i) {
      if (i == 37) invariant::fail_compilation_resource_limit(std::string("budget"));
    });
    return 1;
  });
  EXPECT_EQ(r.error().display(), "Compilation error: resource limit exceeded: budget");
  // The pool still serves later work.
  std::atomic<int> sum{0};
  tbb::parallel_for(0, 10, [&](int i) { sum += i; });
  EXPECT_EQ(sum.load(), 45);
}

TEST(CatchCompilationResourceLimit, LetsOtherFailuresContinue) {
  EXPECT_THROW(
      (void)invariant::catch_compilation_resource_limit([]() -> int {
        invariant::fail_internal_invariant("x");
      }),
      invariant::InternalInvariantViolation);
  EXPECT_THROW((void)catch_internal_invariant([]() -> int { throw std::logic_error("assert"); }),
               std::logic_error);
}

TEST(Invariant, RaisingPrintsNothing) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  (void)catch_internal_invariant([]() -> int { invariant::fail_internal_invariant("quiet"); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The assertion formats its message out of line; the text must be what
// fmt::format would make of the same arguments, braces and specs included.
TEST(Invariant, AssertCarriesTheFormattedMessage) {
  const auto message_of = [](auto&& fail) -> std::string {
    try {
      fail();
    } catch (const invariant::InternalInvariantViolation& v) {
      return v.message;
    }
    return "<no violation>";
  };
  const std::string name = "rule";
  EXPECT_EQ(message_of([&] { ZORVANE_ASSERT(name.empty(), "state {} of {:?} has {:#x} {{edges}}", 7u,
                                            std::string_view(name), 255); }),
            "state 7 of \"rule\" has 0xff {edges}");
  EXPECT_EQ(message_of([] { ZORVANE_ASSERT(false, "plain text"); }), "plain text");
  EXPECT_EQ(message_of([] { ZORVANE_ASSERT(true, "never"); }), "<no violation>");
}

}  // namespace
}  // namespace zorvane::error
