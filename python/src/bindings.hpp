// Registration functions of the binding files, called in order by module.cpp.
#pragma once

#include <nanobind/nanobind.h>

namespace zorvane::python {

void register_exact_token(nanobind::module_& m);
void register_exact_tokens(nanobind::module_& m);
void register_vocab(nanobind::module_& m);

}  // namespace zorvane::python
