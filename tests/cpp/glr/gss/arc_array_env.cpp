// Selects shared-array stack vectors for this test binary: the variant is
// read once per process, so it is set before any test runs.
#include <cstdlib>

namespace {
const int kSelectArcArray = [] { return setenv("STACKVEC", "arc", 1); }();
}  // namespace
