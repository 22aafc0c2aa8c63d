// The small types of the constraint record, and the record's slots for data
// that later stages of the runtime produce. A slot whose subsystem does not
// exist yet is an empty struct here, so that the record keeps its shape when
// that subsystem fills it in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane::glr {
struct GLRTable;
}
namespace zorvane::weighted_automata {
class DWA;
}
namespace zorvane::artifact {
struct CommitTemplateDfas;
}
namespace zorvane::runtime::parser_backend {
struct FastCommitTemplateDfas;
struct TemplateParser;
}

namespace zorvane::runtime {

// Which mask engine serves the constraint; saved as its variant index.
enum class ConstraintRuntimeBackend : uint8_t { Static = 0, Dynamic = 1 };

// A terminal matched by committing exactly one token.
struct SpecialTokenTerminal {
  uint32_t terminal_id = 0;
  uint32_t token_id = 0;
  friend bool operator==(const SpecialTokenTerminal&, const SpecialTokenTerminal&) = default;
};

// A named grammar slot left unbound at compile time; `terminal_id` is its
// placeholder terminal.
struct LateGrammarSlot {
  std::string name;
  uint32_t terminal_id = 0;
  friend bool operator==(const LateGrammarSlot&, const LateGrammarSlot&) = default;
};

// The tokens that can straddle a boundary: none, a token list, or an exact
// automaton.
struct BoundaryTriggerNone {};
struct BoundaryTriggerTokens {
  std::shared_ptr<const std::vector<uint32_t>> tokens;
};
struct BoundaryTriggerExact {
  std::shared_ptr<const weighted_automata::DWA> dwa;
};
using BoundaryTrigger = std::variant<BoundaryTriggerNone, BoundaryTriggerTokens, BoundaryTriggerExact>;

// The retained GLR parse table; absent when the constraint keeps none.
struct ParserTableStorage {
  std::shared_ptr<const glr::GLRTable> table;
};

// Slots filled by later stages of the runtime (template parsing, composition,
// direct-regular runtime, persistence). The static mask tables have their
// own headers (runtime/static_tables/), included by
// constraint_static_road.hpp.
struct DirectRegularWideFrontierAcceptance {};
struct DirectRegularDynamicHotFrontier {};
struct DirectRegularParserStateAcceptance {};
struct DirectRegularAutomaton {};
// The template parser backend's types, held by shared pointer only.
using CommitTemplateDfas = artifact::CommitTemplateDfas;
using FastCommitTemplateDfas = parser_backend::FastCommitTemplateDfas;
using TemplateParser = parser_backend::TemplateParser;
struct DeferredRuleBytes {};
struct GrammarRule {};
struct TerminalExpr {};
struct BoundaryCandidateSummary {};
struct PreparedCompletion {};
struct LabelDfa {};
struct TerminalCharacterization {};
struct CompositionGrammarSummary {};
struct DeferredCompositionMetadataBytes {};
struct DeferredTerminalExprBytes {};
struct SegmentedParserComponent;
struct ScopedSubgrammarLink {};
struct RecursiveParserLayout {};
struct RecursiveStaticObservation {};
struct SegmentedBoundaryShard {};
struct SegmentedBoundaryParser {};
struct SegmentedBoundaryTerminalTrie {};

}  // namespace zorvane::runtime
