// Initial-commit priming: paying, while a constraint is prepared, for the
// lazily built structures that the first real commit would otherwise build
// (once-initialised cells of the constraint, the tokenizer and the template
// parser). A throw-away state fills its initial mask, and a handful of the
// tokens that mask allows are committed, each from a fresh copy of the
// initial parser-state map; every outcome is discarded.
//
// Priming leaves no trace in the constraint's saved or semantic fields; it has
// no result and no error: a mask that cannot be filled, rejected tokens and
// failing commits only make it prime less. At most 16 commits, all from the
// initial state. Runs on the preparing thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/runtime/commit/commit_buffers.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"

namespace zorvane::runtime {

class Constraint;

void prime_initial_commit_hot_path(const Constraint& constraint);

// The allowed tokens of an initial mask (token t is bit t % 32 of word
// t / 32), ascending, when there are at most 16 of them; none past 16.
std::optional<std::vector<uint32_t>> initial_commit_prime_token_ids(std::span<const uint32_t> words);

// The tokens priming commits for the initial mask `words`: with a template
// parser the (at most) 16 lowest allowed; without one
// `initial_commit_prime_token_ids`, or nothing.
std::vector<uint32_t> initial_commit_prime_tokens(const Constraint& constraint, std::span<const uint32_t> words);

// Commits each token to its own copy of `map` with the shared `buffers`,
// discarding outcomes and copies.
void prime_initial_commits(const Constraint& constraint, const ParserStateMap& map, CommitBuffers& buffers,
                           std::span<const uint32_t> tokens);

}  // namespace zorvane::runtime
