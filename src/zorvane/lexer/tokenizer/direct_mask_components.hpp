// Direct vocabulary-mask components: for a tokenizer still being built, one
// separately compiled component DFA per group of terminals with identical
// languages (an alias group), entered from state 0 by an epsilon edge and
// reporting every terminal of its group.
//
// After installation group g's component occupies states b .. b + k - 1 (b:
// the state count before it, k: its state count), state 0 has an epsilon
// edge to b + root, and every alias is matched and possible exactly where
// the primary (first) alias is. State 0's possible futures are updated
// incrementally when no edge enters state 0, else every state's are
// recomputed; the terminal residual coordinates, when installed, are
// rewritten so the aliases' rows and residual DFAs are their component's.
//
// Both installers answer true when installed (an empty list too) and false
// when refused: an empty alias list, an alias not below num_terminals(), a
// root outside its component, a component of other than one group, a state
// id beyond u32, or coordinates that cannot take the aliases. Groups before
// a refused one stay appended: the caller discards the tokenizer. They need
// the tokenizer exclusively and empty its derived caches; a
// "[zorvane/profile][direct_mask_install]" line under
// ZORVANE_PROFILE_TOKENIZER_TIMING.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/tokenizer/residual_coordinates.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {

struct DirectMaskAliasGroup {
  std::shared_ptr<const DFA> component;  // its group 0 stands for the aliases
  uint32_t root = 0;                     // the component's entry state
  std::vector<uint32_t> aliases;         // the first is the primary terminal
};

struct DirectMaskComponent {
  std::shared_ptr<const DFA> component;
  uint32_t root = 0;
  uint32_t terminal = 0;
};

bool install_direct_mask_component_alias_groups(Tokenizer& tokenizer, std::vector<DirectMaskAliasGroup> groups);
// Each component as a group with the single alias `terminal`.
bool install_direct_mask_components_shared(Tokenizer& tokenizer, std::vector<DirectMaskComponent> components);

// The coordinates after alias groups were appended behind the old rows: the
// aliases' old pairs are dropped, one row per appended component state
// records (alias, state) for each alias in list order (lists ascending), and
// each alias's residual DFA becomes its component (group 0, no exclusion
// certificate). None when an alias is out of range or repeated, or a count
// exceeds u32.
std::optional<TerminalResidualCoordinates> replace_terminal_alias_groups_with_appended_dfas(
    const TerminalResidualCoordinates& old,
    std::span<const std::pair<std::vector<uint32_t>, std::shared_ptr<const DFA>>> groups);

}  // namespace zorvane::lexer
