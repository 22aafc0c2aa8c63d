#include "zorvane/terminal_dwa/l1/implementations/projected/residual_handoff.hpp"

namespace zorvane::terminal_dwa::l1::projected {

// The residual kernel is not part of this build: every request declines and
// the caller finishes with the unbudgeted finite kernel.
ResidualOutcome residual_kernel_entry(const L1BuildInput&, const ResidualRequest&) {
  ResidualOutcome out;
  out.declined = true;
  return out;
}

}  // namespace zorvane::terminal_dwa::l1::projected
