// The default L1 implementation: picks the finite or the residual projected
// kernel for one partition and returns that kernel's result unchanged
// (absent, for instance, for an empty vocabulary).
//
// Failure: an unknown ZORVANE_L1_PROJECTED_KERNEL value unwinds with
// "unknown ZORVANE_L1_PROJECTED_KERNEL={}; expected auto, finite, or
// residual". The environment is read on every call; no state is kept.
#pragma once

#include <optional>
#include <string_view>

#include "zorvane/terminal_dwa/l1/l1_build_input.hpp"
#include "zorvane/terminal_dwa/l1/local_id_map_terminal_dwa.hpp"

namespace zorvane::terminal_dwa::l1::projected {

enum class ProjectedKernel { Finite, Residual };
std::string_view kernel_name(ProjectedKernel k);

std::optional<LocalIdMapTerminalDwa> build(const L1BuildInput& input);
ProjectedKernel projected_kernel(const L1BuildInput& input);
ProjectedKernel projected_kernel_auto(const L1BuildInput& input);

// Comma list matching: items trimmed, compared with `label` exactly.
bool partition_listed(const std::optional<std::string>& list, std::string_view label);
size_t active_terminal_count(const L1BuildInput& input);

}  // namespace zorvane::terminal_dwa::l1::projected
