// What a caller asks of a compile: end tokens, parser backend, optimization
// and boundary trigger, plus the three one-byte option enumerations that the
// Python classes mirror (their byte values are fixed and stored in saved
// artifacts, so they never change).
//
// The LR-table backend cannot be requested: `with_parser_backend` refuses it
// with an aborted operation (`OperationAborted`), so every BuildOptions that
// reaches a compile entry carries the template backend.
//
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::public_api {

enum class ParserBackend : uint8_t { LrTable = 0, TemplateDfa = 1 };
enum class Optimization : uint8_t { Auto = 0, FastBuild = 1, Balanced = 2, FastRuntime = 3 };
enum class BoundaryTriggerDetail : uint8_t { None = 0, Tokens = 1, Exact = 2 };

// Member names as the Python enumerations spell them ("FAST_BUILD").
std::string_view member_name(ParserBackend v);
std::string_view member_name(Optimization v);
std::string_view member_name(BoundaryTriggerDetail v);

// An operation stopped at a broken expectation with a fixed text. It is not
// an Error: nothing converts it, and the Python boundary raises the module's
// abort exception (a BaseException) carrying the text. Deliberately not a
// std::exception, so ordinary catch sites never swallow it.
struct OperationAborted {
  std::string message;
};
[[noreturn]] void abort_operation(std::string message);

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

  // Stores TemplateDfa; LrTable aborts with kLrBackendForbidden.
  BuildOptions&& with_parser_backend(ParserBackend backend) &&;
};

}  // namespace zorvane::public_api
