// What a caller asks of a compile: end tokens, parser backend, optimization
// and boundary trigger, plus the three one-byte option enumerations that the
// Python classes mirror (their byte values are fixed and stored in saved
// artifacts, so they never change).
//
// The LR-table backend cannot be requested: `with_parser_backend` refuses it
// with an Error, so every BuildOptions that reaches a compile entry carries
// the template backend.
//
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/error/error.hpp"

namespace zorvane::public_api {

enum class ParserBackend : uint8_t { LrTable = 0, TemplateDfa = 1 };
enum class Optimization : uint8_t { Auto = 0, FastBuild = 1, Balanced = 2, FastRuntime = 3 };
enum class BoundaryTriggerDetail : uint8_t { None = 0, Tokens = 1, Exact = 2 };

// Member names as the Python enumerations spell them ("FAST_BUILD").
std::string_view member_name(ParserBackend v);
std::string_view member_name(Optimization v);
std::string_view member_name(BoundaryTriggerDetail v);

inline constexpr const char* kLrBackendForbidden =
    "LR-BACKED CONSTRAINT REQUEST IS FORBIDDEN: only native template Constraints may be "
    "materialized";

struct BuildOptions {
  // Caller's order, duplicates kept (the compile rejects duplicates).
  std::vector<uint32_t> end_tokens;
  ParserBackend parser_backend = ParserBackend::TemplateDfa;
  Optimization optimization = Optimization::Auto;
  // Absent and None both build no trigger.
  std::optional<BoundaryTriggerDetail> boundary_trigger;

  // Stores TemplateDfa; LrTable is refused with the InternalInvariant Error
  // kLrBackendForbidden, which the Python boundary raises as the module's
  // abort exception (a broken expectation, not a user error).
  [[nodiscard]] Result<BuildOptions> with_parser_backend(ParserBackend backend) &&;
};

}  // namespace zorvane::public_api
