// The partitioned tokenizer build driver: the one entry through which every
// tokenizer lane turns terminal expressions grouped into lexer partitions
// into a Tokenizer.
//
// It decides between the two residual-coordinate builds (direct, from
// per-terminal DFAs; product trace) and the ordinary partitioned build (one
// of eight builder variants by adaptive override, labels and residual
// classes). The direct builder is not part of this version and declines;
// the driver falls back to the ordinary build whenever a builder declines. The decision is still computed and printed
// (ZORVANE_PROFILE_TOKENIZER_DETAIL or ZORVANE_PROFILE_L1_IMPLEMENTATIONS).
//
// Switches (read on every call): ZORVANE_L1_PRODUCT_TRACE_TERMINAL_RESIDUALS
// (lenient on-by-default when `product_trace_default_on`, else lenient
// off-by-default), ZORVANE_L1_DIRECT_TERMINAL_RESIDUALS (lenient off).
// The final switch is forwarded to the product-trace builder only.
//
// No error result: builder failures unwind to the compile entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"

namespace zorvane::compiler {

struct ResidualStrategy {
  size_t partitions = 0;
  size_t singleton_partitions = 0;
  bool direct_by_partition_topology = false;
  bool product_trace = false;
  bool direct = false;
};

// The decision of the driver's first steps (exposed for tests).
ResidualStrategy choose_residual_strategy(std::span<const uint32_t> partition_ids,
                                          bool product_trace_default_on);

lexer::Tokenizer build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
    std::span<const lexer::Expr> exprs, std::optional<std::span<const std::string>> labels,
    std::span<const uint32_t> partition_ids, const ResidualIsolationClasses* residual_classes,
    AdaptiveOverride adaptive, bool product_trace_default_on, bool final_switch);

}  // namespace zorvane::compiler
