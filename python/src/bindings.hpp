// Registration functions of the binding files, called in order by module.cpp.
#pragma once

#include <nanobind/nanobind.h>

namespace zorvane::python {

void register_grammar(nanobind::module_& m);
void register_exact_token(nanobind::module_& m);
void register_exact_tokens(nanobind::module_& m);
void register_optimization(nanobind::module_& m);
void register_boundary_trigger_detail(nanobind::module_& m);
void register_vocab(nanobind::module_& m);
void register_vocab_partition(nanobind::module_& m);
void register_constraint(nanobind::module_& m);
void register_constraint_state(nanobind::module_& m);
void register_dynamic_constraint(nanobind::module_& m);
void register_dynamic_constraint_state(nanobind::module_& m);
// The `_internal` tooling submodule (its ParserBackend class included).
void register_parser_backend(nanobind::module_& internal);
nanobind::module_ make_internal_module();
// `_internal.compile_with_backend` (lives with the Grammar class).
PyMethodDef* compile_with_backend_method();

}  // namespace zorvane::python
