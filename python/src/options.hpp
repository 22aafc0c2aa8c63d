// The Python option enumerations `Optimization`, `BoundaryTriggerDetail` and
// `ParserBackend`: each member is an object holding its byte value. Other
// binding files convert arguments through the `*_arg` readers here.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "zorvane/public_api/build_options.hpp"

namespace zorvane::python {

template <class E>
struct EnumMember {
  E value;
};
using OptimizationMember = EnumMember<public_api::Optimization>;
using BoundaryTriggerMember = EnumMember<public_api::BoundaryTriggerDetail>;
using ParserBackendMember = EnumMember<public_api::ParserBackend>;

// None (or a null handle) is absent; a member of the class is its value;
// anything else raises TypeError "argument '{name}': ...".
std::optional<public_api::Optimization> optimization_arg(nanobind::handle obj, const char* name);
std::optional<public_api::BoundaryTriggerDetail> boundary_trigger_arg(nanobind::handle obj,
                                                                      const char* name);
std::optional<public_api::ParserBackend> parser_backend_arg(nanobind::handle obj, const char* name);

// A fresh member object (equal to the class attribute, not the same object).
nanobind::object new_parser_backend_member(public_api::ParserBackend value);

}  // namespace zorvane::python
