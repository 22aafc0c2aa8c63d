// The extension module _zorvane: start-up work and class registration, in the
// order the module promises. Every class lives in its own binding file and
// exposes one register_* function called from here.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "allocator.hpp"
#include "bindings.hpp"

namespace nb = nanobind;


NB_MODULE(_zorvane, m) {
  zorvane::python::configure_allocator();
  // Load NumPy's interface now, so mask calls never pay for it.
  nb::module_::import_("numpy");

  // Classes of the library front, in the module's order: Grammar,
  // UnlinkedConstraint, ExactToken, ExactTokens, Optimization,
  // BoundaryTriggerDetail.
  zorvane::python::register_exact_token(m);
  zorvane::python::register_exact_tokens(m);
  // Then: Vocab, VocabPartition, Constraint, ConstraintState,
  // DynamicConstraint, DynamicConstraintState; then the _internal submodule.
  zorvane::python::register_vocab(m);

  // The public names, in the module's order (registered classes only).
  nb::list all;
  for (const char* name : {"ExactToken", "ExactTokens", "Vocab"}) all.append(name);
  m.attr("__all__") = all;
}
