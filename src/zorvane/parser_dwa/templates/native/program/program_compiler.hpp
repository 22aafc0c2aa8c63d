// The native template program compiler: one terminal characterization to its
// commit program (`CommitTemplateDfas`) in one fused pass, producing the same
// record as the established road (pattern NFA, determinisation, DEFAULT
// specialisation, commit split) more cheaply on large tables:
//   1. a memoised label NFA of the characterization (push chains shared by
//      pushed suffix, pop chains by matcher suffix and target);
//   2. a subset construction that yields the fallback reading of DEFAULT
//      directly, under a work budget of about 32 steps per NFA state and
//      edge (at least 4096); when the budget runs out the general road
//      (determinise, minimise, specialise) takes over, so a compile always
//      finishes and the budget never fails it;
//   3. a bottom-up signature reduction of the acyclic result (fallback
//      reading: an explicit edge into the dead class is kept when it must
//      still override DEFAULT);
//   4. the checked dense split.
// Failures are message texts (reserved stack symbols, state coordinate
// overflow, a cyclic NFA, the split's refusals); the caller wraps them into
// `NativeCompileError`, whose display is "terminal {} template compilation
// failed: {}; refusing table fallback". With `validate` every compile is
// compared with the established road and a difference unwinds as an
// internal invariant.
//
// Threads: `compile` and `compile_raw` are pure functions of their input and
// the two settings; all scratch is local to a call.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/finite_automata/nfa.hpp"
#include "zorvane/parser_dwa/templates/characterize/terminal_characterization.hpp"
#include "zorvane/parser_dwa/templates/native/program/automaton_checks.hpp"

namespace zorvane::parser_dwa::templates::native::program {

using characterize::TerminalCharacterization;
using LabelNfa = finite_automata::unweighted_u32::nfa::NFA;

struct NativeCompileError {
  uint32_t terminal = 0;
  std::string message;

  bool operator==(const NativeCompileError&) const = default;
  // "terminal {} template compilation failed: {}; refusing table fallback"
  std::string display() const;
};

// The one conversion to the system's Error: Compilation carrying `display()`,
// how a refused terminal reaches the user (never a crash, never a silent
// table fallback).
Error to_error(const NativeCompileError& e);

// Lenient switch reader (off by default), read at every call.
bool flag(const char* name);
// ZORVANE_DISABLE_MACRO_PARALLELISM off and the calling thread's pool has
// more than one thread.
bool parallel();

struct ProgramCompiler {
  bool validate = false;
  bool minimize = true;

  // validate: ZORVANE_VALIDATE_COMPILER_TEMPLATES or
  // ZORVANE_VALIDATE_TEMPLATE_QUOTIENT; minimize unless
  // ZORVANE_SKIP_TEMPLATE_MINIMIZE. Read when the compiler is made.
  static ProgramCompiler default_();

  std::expected<CommitTemplateDfas, std::string> compile(const TerminalCharacterization& c) const;
  // A template automaton retained from an earlier compile.
  std::expected<CommitTemplateDfas, std::string> compile_raw(const LabelDfa& template_dfa) const;
};

// Exposed for tests: the native template NFA of a characterization, and the
// fallback-aware reduction of an acyclic DFA.
std::expected<LabelNfa, std::string> build_native_template_nfa(const TerminalCharacterization& c);
std::expected<LabelDfa, std::string> reduce_fallback_acyclic(const LabelDfa& d);
// The bounded subset construction; absent when it gives up (budget or DFA
// state numbers exhausted). `budget` 0 means the default budget of the NFA.
std::optional<LabelDfa> bounded_fallback_subset_construction(const LabelNfa& nfa, uint64_t budget = 0);

}  // namespace zorvane::parser_dwa::templates::native::program
