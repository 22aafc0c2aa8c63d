// The L1 implementation plan of one partition and the dispatch to it.
//
// `Plan::from_env` reads ZORVANE_L1_EXPERIMENT_PARTITIONS,
// ZORVANE_L1_IMPLEMENTATION and ZORVANE_L1_CHECK_AGAINST on every call;
// with the environment empty every partition runs the projected builder and
// nothing else. The plan names all eight implementations, but this build
// holds only the projected builder (`Projected` and `Auto`): a request for
// another implementation, or for a checker, runs the projected builder
// instead (or skips the check) and says so on standard error with an
// "[zorvane/profile][l1_implementation_fallback]" line.
//
// Failures (internal invariant violations that stop the compile):
//   "unknown L1 implementation {}; expected projected, quotient, auto,
//    scalar, trie, bulk, dense, or frontier"
//   "L1 cannot check an implementation against itself"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zorvane/terminal_dwa/l1/l1_build_input.hpp"
#include "zorvane/terminal_dwa/l1/local_id_map_terminal_dwa.hpp"

namespace zorvane::terminal_dwa::l1 {

enum class Implementation : uint8_t { Projected, Quotient, Auto, Scalar, Trie, Bulk, Dense, Frontier };

// "Projected", "Quotient", ...
std::string_view implementation_name(Implementation impl);
// "None" or "Some(Quotient)".
std::string optional_implementation_name(std::optional<Implementation> impl);
// Trimmed, ASCII lower-cased; panics on an unknown spelling.
Implementation parse_implementation(std::string_view text);
// Whether this build holds the implementation's builder.
bool implementation_built(Implementation impl);

struct Plan {
  Implementation implementation = Implementation::Projected;
  std::optional<Implementation> check_against;

  static Plan from_env(std::string_view partition);
};

// Runs the implementation (or the projected builder in its place).
std::optional<LocalIdMapTerminalDwa> run(Implementation impl, const L1BuildInput& input);
std::optional<LocalIdMapTerminalDwa> build_with_plan(const L1BuildInput& input, Implementation impl,
                                                     std::optional<Implementation> check_against);

}  // namespace zorvane::terminal_dwa::l1
