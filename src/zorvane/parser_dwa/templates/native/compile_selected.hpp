// Template programs for every selected terminal of a NativeTableIndex.
// Terminals with equal signatures form one action group, characterised once
// from its first member; groups whose characterisations are equal share one
// program: an interner keyed by the characterisation's fingerprint makes the
// first worker that meets a characterisation its owner and compiler, later
// groups join the owner's result. Compiles run outside the interner's lock.
//
// Groups run on the current task arena unless macro parallelism is off or
// the arena has one thread; results are gathered in group order, so the
// outcome does not depend on which worker became owner.
//
// Failure: characterisation refusals and compile errors surface as one
// NativeCompileError (smallest terminal first; display "terminal {} template
// compilation failed: {}; refusing table fallback"). Validation switches
// (ZORVANE_VALIDATE_COMPILER_TEMPLATES, ZORVANE_VALIDATE_CHARACTERIZATION_QUOTIENT,
// ZORVANE_VALIDATE_SPARSE_ACTION_SIGNATURES) unwind on a disagreement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zorvane/parser_dwa/templates/native/native_table_index.hpp"
#include "zorvane/parser_dwa/templates/native/program/program_compiler.hpp"

namespace zorvane::parser_dwa::templates::native {

using program::NativeCompileError;

template <class P>
struct CompiledGroup {
  std::vector<uint32_t> terminals;  // ascending
  std::shared_ptr<const P> program;
};

template <class P>
struct CompiledSelection {
  std::vector<CompiledGroup<P>> groups;  // by first terminal
  size_t action_groups = 0;
  size_t characterization_groups = 0;
};

using ErasedProgram = std::shared_ptr<const void>;
using ErasedCompile = std::function<std::expected<ErasedProgram, std::string>(const TerminalCharacterization&)>;

std::expected<CompiledSelection<void>, NativeCompileError> compile_selected_erased(const NativeTableIndex& index,
                                                                                   const ErasedCompile& compile);

// `compile(const TerminalCharacterization&)` gives std::expected<P, std::string>.
template <class P, class F>
std::expected<CompiledSelection<P>, NativeCompileError> compile_selected(const NativeTableIndex& index, F&& compile) {
  auto erased = compile_selected_erased(
      index, [&](const TerminalCharacterization& c) -> std::expected<ErasedProgram, std::string> {
        auto r = compile(c);
        if (!r) return std::unexpected(std::move(r.error()));
        return ErasedProgram(std::make_shared<const P>(std::move(*r)));
      });
  if (!erased) return std::unexpected(std::move(erased.error()));
  CompiledSelection<P> out;
  out.action_groups = erased->action_groups;
  out.characterization_groups = erased->characterization_groups;
  for (auto& g : erased->groups) {
    out.groups.push_back({std::move(g.terminals), std::static_pointer_cast<const P>(g.program)});
  }
  return out;
}

}  // namespace zorvane::parser_dwa::templates::native
