// A `ConstraintSpec`: a grammar source resolved against a vocabulary
// with every binding checked and sorted into token bindings (slot name to
// exact token ids) and grammar bindings (slot name to a bound child), and its
// compile on the dynamic road. The builder is taken by value and handed back
// by each step, so a failed step leaves nothing behind.
//
// Only zorv sources declare slots. Grammar slots bound to compiled children
// are accepted by the builder, but composing children into a parent is not
// part of this build: compiling such a `ConstraintSpec` fails with a clear
// Compilation error.
//
// Errors (Compilation unless noted; names quoted): "source binding was
// supplied for unknown external grammar {}", "exact-token binding was
// supplied for unknown external token {}", "external token {} was built for
// an incompatible vocabulary", "external grammar {} was built for an
// incompatible vocabulary", "external {} has kind {}, not {}", "no external
// {} named {} is declared", "external token {} was bound more than once",
// "external token {} must bind at least one exact token ID", "external token
// {} contains a duplicate token ID", "external grammar {} was bound more than
// once", "ZORV declares external token {}, but no exact-token binding was
// supplied"; GrammarParse when the zorv declarations do not parse.
//
// Ownership: a `ConstraintSpec` references the caller's vocabulary and the
// grammar's shared source text; the caller keeps the vocabulary alive while
// it compiles. Single-threaded use; the compile fans out on the compile pools.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "zorvane/dynamic_constraint/dynamic_constraint.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/public_api/build_options.hpp"
#include "zorvane/public_api/grammar.hpp"
#include "zorvane/runtime/constraint/constraint_fwd.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::public_api {

// A bound grammar slot: a source child or a shared compiled constraint.
using GrammarBinding =
    std::variant<std::shared_ptr<const Grammar>, std::shared_ptr<const runtime::Constraint>>;

// Checks that a compiled target was built for `vocab` (a source child always
// passes). Error: "external grammar {} was built for an incompatible
// vocabulary".
[[nodiscard]] Result<void> bind_target(const GrammarBinding& binding, const vocab::Vocab& vocab,
                                       const std::string& name);

struct ConstraintSpec {
  GrammarLanguage language = GrammarLanguage::Zorv;
  Grammar source;  // the text (its own bindings are already sorted below)
  const vocab::Vocab* vocab = nullptr;
  std::map<std::string, std::vector<uint32_t>> token_bindings;
  std::map<std::string, GrammarBinding> grammar_bindings;
  std::vector<std::string> unbound_grammar_names;  // ascending
  // Built on each compiled constraint (None: no trigger).
  BoundaryTriggerDetail boundary_trigger = BoundaryTriggerDetail::None;
  // 0: store the unknown summary unless one is stored; 1: nothing; 2:
  // compute and discard.
  uint8_t boundary_summary_mode = 1;
  // Token slot name -> placeholder token id (unlinked compiles only).
  std::map<std::string, uint32_t> open_token_placeholders;
  bool retain_open_token_slots = false;
  bool select_supported_boundary = false;
};

class ConstraintSpecBuilder {
 public:
  // Reads the zorv declarations and takes over the grammar's bindings.
  [[nodiscard]] static Result<ConstraintSpecBuilder> builder(const Grammar& source,
                                                             const vocab::Vocab& vocab);

  [[nodiscard]] Result<void> require_kind(const std::string& name, bool token) const;
  [[nodiscard]] static Result<ConstraintSpecBuilder> bind_token(ConstraintSpecBuilder b,
                                                                const std::string& name,
                                                                std::vector<uint32_t> ids);
  [[nodiscard]] static Result<ConstraintSpecBuilder> bind_grammar(
      ConstraintSpecBuilder b, const std::string& name,
      std::shared_ptr<const runtime::Constraint> constraint);
  [[nodiscard]] static Result<ConstraintSpec> build(ConstraintSpecBuilder b);

 private:
  explicit ConstraintSpecBuilder(Grammar source) : source_(std::move(source)) {}

  Grammar source_;
  const vocab::Vocab* vocab_ = nullptr;
  std::set<std::string> declared_tokens_;
  std::set<std::string> declared_grammars_;
  std::map<std::string, std::vector<uint32_t>> token_bindings_;
  std::map<std::string, GrammarBinding> grammar_bindings_;
};

// The dynamic road: the parent compiled by language, then every alternative
// gets the vocabulary attached. Grammar bindings: not built (Compilation
// error; "external grammar bindings require a ZORV grammar" first for other
// languages).
[[nodiscard]] Result<dynamic_constraint::DynamicConstraint> compile_dynamic(const ConstraintSpec& spec);

// The static road with its final steps: the parent compiled by language
// (no grammar bindings reach it from the public entries; composition is
// refused with a clear Compilation error), open token placeholders
// registered as late slots ("compiled external token {} did not resolve to
// exactly one component-local terminal"), the trigger, the summary mode.
[[nodiscard]] Result<runtime::Constraint> compile_boxed(const ConstraintSpec& spec);

// `DynamicConstraint::compile`: builder, build, dynamic compile.
[[nodiscard]] Result<dynamic_constraint::DynamicConstraint> compile_dynamic_constraint(
    const Grammar& grammar, const vocab::Vocab& vocab);

// `DynamicConstraint::compile_with_vocab_partition`: the dynamic road with a
// vocabulary partition. Any binding is refused with "compile_with_vocab_partition
// does not yet compile source-level bound subgrammars; compile the components
// first and bind the compiled constraints".
[[nodiscard]] Result<dynamic_constraint::DynamicConstraint> compile_dynamic_constraint_with_vocab_partition(
    const Grammar& grammar, const vocab::Vocab& vocab);

// The largest original token id over every alternative; absent when none
// covers a token.
std::optional<uint32_t> max_original_token_id(const dynamic_constraint::DynamicConstraint& c);

}  // namespace zorvane::public_api
