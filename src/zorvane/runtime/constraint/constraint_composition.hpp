// The composition fields of the constraint record: the static/dynamic
// overlay of a segmented (composed or recursive) constraint, boundaries,
// late grammar slots and the composition's link metadata; and the record
// predicates over them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvane/runtime/constraint/constraint_parts.hpp"
#include "zorvane/runtime/dynamic_mask/recursive_virtual_tokenizer_states.hpp"
#include "zorvane/util/once_cell.hpp"

namespace zorvane::runtime {

class Constraint;

struct StaticDynamicOverlayMetadata {
  std::vector<uint32_t> terminal_offsets;
  std::vector<uint32_t> tokenizer_state_offsets;
  std::vector<bool> repair_terminals;
  std::vector<bool> non_parent_only_parser_states;
  std::vector<SegmentedParserComponent> segmented_parser_components;
  std::vector<ScopedSubgrammarLink> segmented_parser_links;
  std::vector<uint32_t> segmented_parser_state_offsets;
  util::OnceCell<std::shared_ptr<const RecursiveParserLayout>> recursive_parser_layout;
  util::OnceCell<std::shared_ptr<const std::vector<uint8_t>>> recursive_compiler_table;
  util::OnceCell<std::shared_ptr<const std::vector<std::vector<uint32_t>>>> recursive_tokenizer_internal_tsids;
  std::shared_ptr<const RecursiveStaticObservation> recursive_static_observation;
  // Mutable interning shared by every copy that shares caches; a detached
  // copy gets its own (Constraint::detach_caches).
  std::shared_ptr<RecursiveVirtualTokenizerStates> recursive_virtual_tokenizer_states =
      std::make_shared<RecursiveVirtualTokenizerStates>();
  bool segmented_mask_authoritative = false;
  bool segmented_static_baseline = false;
  std::vector<uint32_t> segmented_component_union_root_dispatch;
  std::vector<SegmentedBoundaryShard> segmented_boundary_shards;
  std::shared_ptr<const SegmentedBoundaryParser> segmented_boundary_parser;
  std::shared_ptr<const SegmentedBoundaryTerminalTrie> segmented_boundary_terminal_trie;
};

// A child of a segmented (composed or recursive) constraint.
struct SegmentedParserComponent {
  std::shared_ptr<Constraint> constraint;
};

struct ConstraintCompositionFields {
  std::optional<StaticDynamicOverlayMetadata> static_dynamic_overlay;                // 3
  BoundaryTrigger boundary_trigger;                                                  // 4
  util::OnceCell<BoundaryCandidateSummary> boundary_candidate_summary;               // 5
  std::vector<LateGrammarSlot> late_grammar_slots;                                   // 6
  std::shared_ptr<const PreparedCompletion> boundary_completion_index;               // 24
  std::vector<std::vector<uint32_t>> composition_reset_tokens_by_terminal;           // 36
  std::map<std::string, uint32_t> unbound_grammar_placeholders;                      // 37
  std::vector<std::optional<LabelDfa>> composition_parser_templates_by_terminal;     // 38
  std::vector<std::optional<TerminalCharacterization>> composition_parser_characterizations_by_terminal;  // 39
  std::optional<CompositionGrammarSummary> composition_grammar_summary;              // 40
  std::optional<DeferredCompositionMetadataBytes> deferred_composition_metadata_blob;  // 108
  bool composition_link_metadata_materialized = false;                               // 109
};

// A segmented composition whose segmented mask is authoritative: overlay
// metadata present, segmented components and links non-empty. Such a
// constraint runs the compact segmented parser runtime (its masks come from
// its components, not from JSON-string slices), and its parser can only be
// installed as a composition. Components carry no boundary shard in this
// build, so no component rules the compact runtime out.
inline bool uses_compact_segmented_parser_runtime(const ConstraintCompositionFields& c) {
  const std::optional<StaticDynamicOverlayMetadata>& overlay = c.static_dynamic_overlay;
  return overlay && !overlay->segmented_parser_components.empty() && !overlay->segmented_parser_links.empty() &&
         overlay->segmented_mask_authoritative;
}

}  // namespace zorvane::runtime
