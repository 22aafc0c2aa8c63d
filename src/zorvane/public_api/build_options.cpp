#include "zorvane/public_api/build_options.hpp"

#include <utility>

namespace zorvane::public_api {

std::string_view member_name(ParserBackend v) {
  return v == ParserBackend::LrTable ? "LR_TABLE" : "TEMPLATE_DFA";
}

std::string_view member_name(Optimization v) {
  switch (v) {
    case Optimization::Auto: return "AUTO";
    case Optimization::FastBuild: return "FAST_BUILD";
    case Optimization::Balanced: return "BALANCED";
    case Optimization::FastRuntime: return "FAST_RUNTIME";
  }
  return "AUTO";
}

std::string_view member_name(BoundaryTriggerDetail v) {
  switch (v) {
    case BoundaryTriggerDetail::None: return "NONE";
    case BoundaryTriggerDetail::Tokens: return "TOKENS";
    case BoundaryTriggerDetail::Exact: return "EXACT";
  }
  return "NONE";
}

Result<BuildOptions> BuildOptions::with_parser_backend(ParserBackend backend) && {
  if (backend == ParserBackend::LrTable) return std::unexpected(Error::internal_invariant(kLrBackendForbidden));
  parser_backend = backend;
  return std::move(*this);
}

}  // namespace zorvane::public_api
