// Commit templates evaluated over stack languages instead of stack graphs:
// a language is the id of a set of stacks in a `GssSemanticKeyInterner`
// (id 0 is the empty set), and evaluating a terminal's template from its POP
// start on the language of a GSS gives the language of the advanced GSS
// (accumulators are not part of a language). A whole commit can then be
// simulated on ids, with one memo per input language, and a GSS rebuilt only
// at the end.
//
// `TemplateAdvanceRuntime` is the per-state scope of such evaluations: the
// interner, the memo (per language: (terminal, phase, state) -> result) and
// a budget of 1024 evaluations per commit. `begin_commit` starts a fresh
// scope; ids, memo and budget never carry over. Once the budget or the
// interner runs out the runtime is exhausted until the next `begin_commit`
// and every call gives up (`advance_language` answers ok = false), so the
// caller takes a general path; that is not an error.
//
// Errors: a PUSH edge without the push bit unwinds with the internal
// invariant "commit template push DFA contains non-push label {} at state
// {}". Owned by one state; runs on its committing thread. Templates and fast
// programs are shared and immutable.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "zorvane/glr/gss/semantic_key.hpp"
#include "zorvane/runtime/commit_template/template_order.hpp"

namespace zorvane::runtime {
class Constraint;
}
namespace zorvane::runtime::parser_backend {
struct FastCommitTemplateDfas;
}

namespace zorvane::runtime::commit {

using template_programs::Phase;

struct TemplateMemoEntry {
  uint32_t terminal = 0;
  uint32_t state = 0;
  uint32_t result = 0;  // the result language
  Phase phase = Phase::Pop;
};

class TemplateAdvanceRuntime {
 public:
  static constexpr uint64_t kBudget = 1024;  // evaluations per commit

  TemplateAdvanceRuntime();

  // Replaces everything by a fresh runtime.
  void begin_commit();

  // The language after `terminal` from `language`; the language is
  // meaningful only with ok = true. Not ok: exhausted, or the terminal has no
  // commit template.
  std::pair<bool, uint32_t> advance_language(const Constraint& constraint, uint32_t terminal, uint32_t language);

  glr::GssSemanticKeyInterner& interner() { return interner_; }
  bool exhausted() const { return exhausted_ || interner_.exhausted(); }
  uint64_t calls() const { return calls_; }
  uint64_t memo_hits() const { return memo_hits_; }
  uint64_t memo_entries() const { return memo_entries_; }
  uint64_t evaluations() const { return evaluations_; }

 private:
  friend uint32_t evaluate_template_language(const parser_backend::FastCommitTemplateDfas& fast, uint32_t terminal,
                                             Phase phase, uint32_t state, uint32_t language,
                                             TemplateAdvanceRuntime& runtime);

  glr::GssSemanticKeyInterner interner_;
  std::vector<std::vector<TemplateMemoEntry>> memo_;  // by language id
  uint64_t calls_ = 0;
  uint64_t memo_hits_ = 0;
  uint64_t memo_entries_ = 0;
  uint64_t evaluations_ = 0;
  bool exhausted_ = false;
};

// The language reached from (`phase`, `state`) on `language`; 0 for the
// empty language or when the runtime gave up.
uint32_t evaluate_template_language(const parser_backend::FastCommitTemplateDfas& fast, uint32_t terminal,
                                    Phase phase, uint32_t state, uint32_t language,
                                    TemplateAdvanceRuntime& runtime);

}  // namespace zorvane::runtime::commit
