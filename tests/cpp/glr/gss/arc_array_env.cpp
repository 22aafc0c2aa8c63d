// Selects shared-array stack vectors for this test binary: the variant is
// read once per process, so the variable is set before any test runs and
// stays set for the life of the process.
#include <gtest/gtest.h>

#include "test_support/scoped_env.hpp"
#include "zorvane/glr/gss/stack_vec.hpp"

namespace {
const zorvane::test_support::ScopedEnv kSelectArcArray("STACKVEC", "arc");

TEST(GssArcArrayRuns, AreSelected) {
  EXPECT_EQ(zorvane::glr::selected_variant(), zorvane::glr::StackVecVariant::kArcArray);
}
}  // namespace
