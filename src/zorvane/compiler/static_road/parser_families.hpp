// The parser side of the static compile: the certified terminal-run
// collapse of the L2P family, the parser DWA of each terminal family (or an
// exact direct acceptance path for a direct-regular grammar) and their merge
// into one parser DWA with its top-accept table over one id map.
//
// Failures are broken invariants with fixed texts ("direct-regular L1 family
// must have an exact direct acceptance path", ...). The family builds run as
// a fork-join on the current pool (one after the other with
// ZORVANE_DISABLE_MACRO_PARALLELISM on); results do not depend on the order.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/compiler/static_road/producers.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/runtime/constraint/constraint_parts.hpp"

namespace zorvane::compiler::static_road {

// The once-filled cell in which the token-cache half of the parser lane
// publishes the final id map for the parser merge.
class FinalIdMapCell {
 public:
  // "parser final ID map is published once" when already filled.
  void publish(artifact::InternalIdMap map);
  std::optional<artifact::InternalIdMap> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<artifact::InternalIdMap> map_;
};

// The grammar's special-token terminals sorted by (token id, terminal id).
std::vector<runtime::SpecialTokenTerminal> special_token_terminals_of(const grammar::GrammarDef& grammar);

namespace graph {
struct CollapseSummary;
}

graph::CollapseSummary collapse_certified_terminal_runs(TerminalDwaFamilies& families, const glr::GLRTable& table,
                                                        const glr::AnalyzedGrammar& analyzed,
                                                        const Templates* templates, const vocab::Vocab& vocab);

MappedParser build_and_merge_parser_dwa_families(const TerminalDwaFamilies& families, const ParserBuildInputs& inputs,
                                                 const FinalIdMapCell* final_id_map_cell);

}  // namespace zorvane::compiler::static_road
