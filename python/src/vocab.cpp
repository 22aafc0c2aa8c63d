#include <nanobind/nanobind.h>

#include "bindings.hpp"

namespace nb = nanobind;

namespace zorvane::python {

void register_exact_tokens(nb::module_&) {}
void register_vocab(nb::module_&) {}

}  // namespace zorvane::python
