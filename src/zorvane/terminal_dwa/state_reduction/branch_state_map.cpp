#include "zorvane/terminal_dwa/state_reduction/branch_state_map.hpp"

namespace zorvane::terminal_dwa {

using artifact::ManyToOneIdMap;

std::optional<ManyToOneIdMap> inactive_dispatch_component_state_map(const lexer::Tokenizer&, ActiveTerminalFlags) {
  return std::nullopt;
}
std::optional<BranchStateMapResult> inactive_component_branch_state_map(const lexer::Tokenizer&, ActiveTerminalFlags,
                                                                        const ManyToOneIdMap*, std::string_view) {
  return std::nullopt;
}
std::optional<BranchStateMapResult> build_branch_active_state_map(const lexer::Tokenizer&, const vocab::Vocab&,
                                                                  ActiveTerminalFlags, const ManyToOneIdMap*,
                                                                  std::string_view, bool) {
  return std::nullopt;
}
bool structural_branch_tokenizer_selected(std::string_view, uint64_t, uint64_t, uint64_t) { return false; }
bool materialize_branch_active_tokenizer_selected(std::string_view) { return false; }
std::optional<MaterializedActiveTokenizer> materialize_active_tokenizer(const lexer::Tokenizer&, const vocab::Vocab&,
                                                                        ActiveTerminalFlags, ManyToOneIdMap) {
  return std::nullopt;
}
void profile_dispatch_component_activity(const lexer::Tokenizer&, ActiveTerminalFlags, std::string_view) {}
bool materialized_tokenizer_accepted(uint64_t, uint64_t, uint64_t) { return false; }

}  // namespace zorvane::terminal_dwa
