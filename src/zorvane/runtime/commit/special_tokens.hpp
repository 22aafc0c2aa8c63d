// Special-token paths: a token the constraint maps to a terminal completes
// that terminal directly, from entries whose tokenizer state is a reset
// state (the lexer between terminals), without running the lexer. The
// advanced stacks of every such entry and pair are united and, after the
// byte commit, filed under the reset state of the new map.
// Neither operation changes the map it reads, except the merge.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/glr/parser/advance_profile.hpp"
#include "zorvane/runtime/commit/commit_profile.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"

namespace zorvane::runtime {
class Constraint;
}

namespace zorvane::runtime::commit {

// Whether `token` opens the special-token road: some pair lists it and its
// terminal is not a late grammar slot's placeholder.
bool token_has_special_road(const Constraint& constraint, uint32_t token);
// The united advanced stacks, none when no advance produced stacks.
std::optional<ParserGss> advance_special_token_paths(const Constraint& constraint,
                                                     const ParserStateMap& map, uint32_t token);
struct SpecialTokenAdvanceProfile {
  std::vector<glr::AdvanceProfile> advances;  // of the advances that produced stacks
  std::optional<ParserGss> special;
  uint64_t prune_ns = 0;
  uint64_t admission_ns = 0;
  uint64_t advance_ns = 0;
  uint64_t record_ns = 0;
};
// The same loop, timed; with `recorder` given, every productive advance is
// recorded as a per-advance entry (offsets 0, no match bytes).
SpecialTokenAdvanceProfile advance_special_token_paths_profiled(const Constraint& constraint,
                                                                const ParserStateMap& map, uint32_t token,
                                                                std::vector<PerAdvanceEntry>* recorder);
// Files the special result under the start tokenizer state.
Result<void> merge_special_token_paths(const Constraint& constraint,
                                       ParserStateMap& map,
                                       std::optional<ParserGss> special);

}  // namespace zorvane::runtime::commit
