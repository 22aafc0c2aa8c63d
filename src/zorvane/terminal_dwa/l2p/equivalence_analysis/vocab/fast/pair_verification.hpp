// Diagnostics the token-class driver runs after its final classes, each
// behind a switch and reporting through profile lines only: verify that two
// tokens act alike on every analysis state (or name the first state that
// tells them apart), and count how many analysis states the final classes'
// representatives could still tell apart. None changes the driver's result.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/analysis_dfa.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {

// "left,right" token indices from the environment; anything malformed gives
// nothing, silently.
std::optional<std::pair<size_t, size_t>> vocab_verify_token_pair_override();
bool vocab_verify_token_pair_from_final_classes_enabled();
// Read once per process.
bool vocab_row_cert_diag_enabled();

// `reported_states[i]` is the caller-view id of `states[i]`, printed as the
// witness.
void log_vocab_pair_verification(const Dfa& dfa, std::span<const std::string_view> tokens, size_t left, size_t right,
                                 std::span<const size_t> states, std::span<const size_t> reported_states,
                                 size_t batch_size);
void run_vocab_row_cert_diag(const Dfa& dfa, std::span<const std::string_view> tokens,
                             std::span<const size_t> states, size_t batch_size, size_t num_groups,
                             std::span<const std::vector<size_t>> final_classes);

}  // namespace zorvane::terminal_dwa::equivalence::fast
