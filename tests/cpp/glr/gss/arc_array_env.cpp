// Selects shared-array stack vectors for this test binary: the variant is
// read once per process, so the variable is set before any test runs and
// stays set for the life of the process.
#include "test_support/scoped_env.hpp"

namespace {
const zorvane::test_support::ScopedEnv kSelectArcArray("STACKVEC", "arc");
}  // namespace
