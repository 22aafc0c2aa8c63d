#include "zorvane/invariant/invariant.hpp"

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"

namespace zorvane::invariant {

void fail_internal_invariant(std::string message) {
  throw InternalInvariantViolation{std::move(message)};
}

void fail_internal_invariant_v(fmt::string_view format, fmt::format_args args) {
  fail_internal_invariant(fmt::vformat(format, args));
}

void fail_compilation_resource_limit(std::string message) {
  throw CompilationResourceLimit{std::move(message)};
}

void fail_compilation_resource_limit(std::string_view message) {
  throw CompilationResourceLimit{std::string(message)};
}

}  // namespace zorvane::invariant
