// The one-byte vocabulary path of the projected builder: when every distinct
// token is exactly one byte long, each start configuration is stepped once
// per byte class, the tokens take their class's signature, and the dense
// rows go to the shared finishing step. Raw states with equal rows share one
// row before the finishing step merges equal columns.
//
// Single-threaded; only internal invariant failures (a unique token that is
// not one byte long, out-of-range indexes).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/terminal_dwa/l1/l1_build_input.hpp"
#include "zorvane/terminal_dwa/l1/local_id_map_terminal_dwa.hpp"

namespace zorvane::terminal_dwa::l1::projected {

// `token_groups` and `unique_tokens` as the finite vocabulary projection
// gives them (ascending by bytes, each unique token one byte); `start` is the
// calling kernel's start instant.
std::optional<LocalIdMapTerminalDwa> build_one_byte(const L1BuildInput& input,
                                                    const std::vector<std::vector<uint32_t>>& token_groups,
                                                    std::span<const std::span<const uint8_t>> unique_tokens,
                                                    std::chrono::steady_clock::time_point start);

}  // namespace zorvane::terminal_dwa::l1::projected
