// DynamicConstraint: one or more compiled dynamic-mask `Constraint`
// alternatives over one token id space (`first`, then `rest`); a sequence is
// admitted when at least one alternative admits it. Every ordinary dynamic
// compile yields exactly one alternative; unions come from
// `from_alternatives`.
//
// DynamicConstraintState: one `ConstraintState` per alive alternative, in
// alternative order. A commit is applied to every alive alternative and
// drops those that reject; the mask is the bitwise union of the alive
// alternatives' masks; `forced` is reported only when every alive
// alternative forces the same tokens. The state is rejected for good once no
// alternative is left.
//
// Ownership: alternatives are held by shared handle; every state keeps the
// alternatives it was started from alive, so a state never outlives its
// constraint. `constraints_mut` copies an alternative that a state still
// shares before handing it out (copy on write), and drops the cached save
// artifact, as every mutation does.
//
// Threads: the constraint is immutable once built and may be shared by
// states on many threads; a state is used by one thread at a time.
//
// Errors (State kind): "commit rejected: no valid parser states remain",
// "commit_token: token_id {} not in vocabulary or special-token terminals",
// "mask buffer is smaller than constraint mask". Invariant stops inside an
// alternative become InternalInvariant errors at these entries. Building a
// union from no alternatives, or converting a union to one constraint, is an
// internal invariant stop (unwinds).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/commit/commit_profile.hpp"
#include "zorvane/runtime/constraint/constraint_fwd.hpp"
#include "zorvane/runtime/constraint/constraint_parts.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::dynamic_constraint {

class DynamicConstraintState;

class DynamicConstraint {
 public:
  DynamicConstraint(const DynamicConstraint&) = default;
  DynamicConstraint& operator=(const DynamicConstraint&) = default;
  DynamicConstraint(DynamicConstraint&&) noexcept = default;
  DynamicConstraint& operator=(DynamicConstraint&&) noexcept = default;

  // ---- Construction ----
  // Non-empty list (else "dynamic union requires at least one alternative").
  static DynamicConstraint from_constraints(std::vector<runtime::Constraint> constraints);
  // Alternatives of all inputs in order, composition grammars alike; no
  // cached artifact.
  static DynamicConstraint from_alternatives(std::vector<DynamicConstraint> alternatives);
  // The dynamic compile road's constructor: with `retain_lr_table` the
  // constraint keeps the table; without, the native template parser is
  // prepared from it and the table dropped (a preparation failure is a broken
  // invariant here; the compile road reports it as an Error). The result is
  // unfinalized.
  static DynamicConstraint from_parts_with_dynamic_vocab_backend_unfinalized(
      bool retain_lr_table, std::shared_ptr<const glr::GLRTable> table, std::vector<std::string> terminal_names,
      lexer::Tokenizer tokenizer, std::optional<runtime::DirectRegularAutomaton> direct_regular_automaton,
      std::optional<uint32_t> ignore_terminal, std::vector<runtime::SpecialTokenTerminal> special_token_terminals,
      const vocab::Vocab& vocab, runtime::DynamicMaskVocab dynamic_vocab);

  // ---- Conversion ----
  // Single alternative only ("a union dynamic constraint cannot be
  // converted to one Constraint").
  runtime::Constraint into_constraint() &&;
  std::vector<runtime::Constraint> into_constraints() &&;

  // ---- Reading ----
  size_t alternative_count() const { return 1 + rest_.size(); }
  const runtime::Constraint& first() const { return *first_; }
  const runtime::Constraint& alternative(size_t index) const { return index == 0 ? *first_ : *rest_.at(index - 1); }
  const std::vector<std::optional<grammar::GrammarDef>>& composition_grammars() const { return composition_grammars_; }
  const std::shared_ptr<const std::vector<uint8_t>>& external_vocab_artifact_cache() const {
    return external_vocab_artifact_cache_;
  }
  // Words a mask buffer must hold: the largest alternative's `mask_len`.
  size_t mask_len() const;

  // ---- Building-time mutation (drops the cached save artifact) ----
  // `first`, then each of `rest`, each exclusively owned.
  std::vector<runtime::Constraint*> constraints_mut();
  // Single-alternative constraints only (an invariant stop otherwise).
  void set_composition_grammar(grammar::GrammarDef grammar);
  // Binds each (placeholder token id, subgrammar name) to the special-token
  // terminal carrying that token. Error: Compilation "compiled ZORV external
  // subgrammar {} has multiple hidden linker terminals" (name quoted).
  [[nodiscard]] Result<void> attach_late_grammar_placeholders(
      const std::vector<std::pair<uint32_t, std::string>>& placeholders);
  // Saving without vocabulary is not part of this build: nothing is cached
  // (the cache is built on demand by the saving code).
  void cache_external_vocab_artifact_for_save() {}

  // ---- States ----
  [[nodiscard]] Result<DynamicConstraintState> start() const;

 private:
  DynamicConstraint() = default;
  std::shared_ptr<runtime::Constraint>& slot(size_t index) { return index == 0 ? first_ : rest_[index - 1]; }

  std::shared_ptr<runtime::Constraint> first_;
  std::vector<std::shared_ptr<runtime::Constraint>> rest_;
  std::vector<std::optional<grammar::GrammarDef>> composition_grammars_;
  std::shared_ptr<const std::vector<uint8_t>> external_vocab_artifact_cache_;
};

class DynamicConstraintState {
 public:
  DynamicConstraintState(DynamicConstraintState&&) noexcept = default;
  DynamicConstraintState& operator=(DynamicConstraintState&&) noexcept = default;

  [[nodiscard]] Result<void> commit_bytes(std::string_view bytes);
  [[nodiscard]] Result<void> commit_token(uint32_t token);
  // The profiled commit of a state with exactly one alive alternative (the
  // state is kept whatever the outcome); otherwise the State error
  // "profiled dynamic commit requires exactly one alternative (have {})".
  [[nodiscard]] Result<runtime::commit::CommitProfile> commit_token_profiled(uint32_t token);
  // True when some alive alternative accepts; false when none is alive.
  [[nodiscard]] Result<bool> is_accepting() const;
  // The common forced tokens of every alive alternative, else empty.
  [[nodiscard]] Result<std::vector<uint32_t>> forced() const;
  // Writes the union mask over all of `words` (at least `mask_len` words);
  // all zeros when rejected. Profile lines under ZORVANE_PROFILE_DYNAMIC_MASK
  // (or the generation selector) of the first alive state.
  [[nodiscard]] Result<void> fill_mask(std::span<uint32_t> words) const;

  size_t mask_len() const { return mask_len_; }
  size_t alive_count() const { return states_.size(); }
  bool is_rejected() const { return states_.empty(); }
  const std::vector<runtime::ConstraintState>& states() const { return states_; }

 private:
  friend class DynamicConstraint;
  DynamicConstraintState(std::vector<runtime::ConstraintState> states, size_t mask_len)
      : states_(std::move(states)), mask_len_(mask_len) {}
  template <class F>
  void retain_committing(F&& commit);

  std::vector<runtime::ConstraintState> states_;
  size_t mask_len_ = 0;
};

}  // namespace zorvane::dynamic_constraint
