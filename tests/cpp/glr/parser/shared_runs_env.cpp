// Runs the parser tests again with shared-array runs and the copying push
// mode: both are read once per process, so the variables are set before any
// test runs and stay set for the life of the process.
#include <gtest/gtest.h>

#include "test_support/scoped_env.hpp"
#include "zorvane/glr/gss/stack_vec.hpp"
#include "zorvane/glr/parser/virtual_stack.hpp"

namespace {
const zorvane::test_support::ScopedEnv kSelectArcArray("STACKVEC", "arc");
const zorvane::test_support::ScopedEnv kSelectHarderPush("PUSH_MODE", "eager");

TEST(ParserSharedRuns, AreSelected) {
  EXPECT_EQ(zorvane::glr::selected_variant(), zorvane::glr::StackVecVariant::kArcArray);
  EXPECT_EQ(zorvane::glr::push_mode(), zorvane::glr::PushMode::kHarder);
}
}  // namespace
