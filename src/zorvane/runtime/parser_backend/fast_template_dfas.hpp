// The runtime form of commit programs: each POP, READ and PUSH automaton with
// its state rows laid out for lookup by label and the DEFAULT transition
// (label 0x7FFFFFFE) held apart as the state's fallback.
//
// Rows: `Empty` (no transitions besides DEFAULT), `Inline` (up to 8 entries in
// ascending label order, the first 4 without allocation, scanned linearly),
// `Hash` (9 entries or more). A lookup of label l takes l's own transition,
// else the DEFAULT target, else none.
//
// `compute_fast_template_dfas` builds one program per terminal, shared between
// terminals holding the same template object and reused when an earlier
// program was built from that very object (identity, never equality).
//
// Immutable after construction; shared by reference count and read by every
// state's commit without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/parser_dwa/templates/admissibility/validated_template.hpp"

namespace zorvane::runtime::parser_backend {

using TemplateLabel = int32_t;

struct FastTemplateTransitionRow {
  struct Empty {};
  using Inline = absl::InlinedVector<std::pair<TemplateLabel, uint32_t>, 4>;
  using Hash = absl::flat_hash_map<TemplateLabel, uint32_t>;
  static constexpr size_t kMaxInline = 8;

  std::variant<Empty, Inline, Hash> row;

  // `entries` in ascending label order; `expected_count` picks the form up
  // front (9 or more: `Hash`); an underestimate still ends in `Hash`.
  static FastTemplateTransitionRow from_entries(std::span<const std::pair<TemplateLabel, uint32_t>> entries,
                                                size_t expected_count);

  std::optional<uint32_t> find(TemplateLabel label) const;
};

struct FastTemplateDfaState {
  bool is_accepting = false;
  std::optional<uint32_t> default_target;  // the transition on DEFAULT, if any
  FastTemplateTransitionRow transitions;   // every other transition
};

struct FastTemplateDfa {
  std::vector<FastTemplateDfaState> states;
  uint32_t start_state = 0;

  static FastTemplateDfa from_dfa(const artifact::LabelDfa& dfa);

  // The label's own transition, else the state's DEFAULT target; none for a
  // state outside the automaton.
  std::optional<uint32_t> step(uint32_t state, TemplateLabel label) const;
};

struct FastCommitTemplateDfas {
  FastTemplateDfa pop;
  FastTemplateDfa read;
  FastTemplateDfa push;
  artifact::HandOverTable pop_to_read;
  artifact::HandOverTable pop_to_push;
  artifact::HandOverTable read_to_push;
  // The template this was built from; identifies it for reuse. Not compared.
  artifact::SharedCommitTemplateDfas source_template;

  // `validated`, when given, must describe `templ` (it is the commit engine's
  // input for its order-based programs).
  static FastCommitTemplateDfas from_preparation(
      const artifact::CommitTemplateDfas& templ,
      const parser_dwa::templates::admissibility::ValidatedTemplate* validated);
  static FastCommitTemplateDfas from_template(const artifact::CommitTemplateDfas& templ);
  // The validated template must borrow exactly `templ`'s object, not an equal
  // copy; otherwise an internal invariant ("prepared fast view must describe
  // its exact immutable source"). Sets `source_template`.
  static FastCommitTemplateDfas from_shared_preparation(
      const artifact::SharedCommitTemplateDfas& templ,
      const parser_dwa::templates::admissibility::ValidatedTemplate& validated);
};

using SharedFastCommitTemplateDfas = std::shared_ptr<const FastCommitTemplateDfas>;

// One entry per template (absent for an absent template). `previous` is the
// table built before, if any: its programs are reused for the templates they
// were built from.
std::vector<SharedFastCommitTemplateDfas> compute_fast_template_dfas(
    std::span<const artifact::SharedCommitTemplateDfas> templates,
    std::span<const SharedFastCommitTemplateDfas> previous = {});

}  // namespace zorvane::runtime::parser_backend
