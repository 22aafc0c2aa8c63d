// Parser admission queries of the commit engine: may the stacks take a
// terminal (or any of a set) next, which candidates they admit, and whether a
// tokenizer end state is worth keeping with a GSS (the parser may advance on
// some terminal the lexer can still complete, the lexer may still complete
// the ignore terminal, or the state is a reset state). Batched and cached
// forms ask the parser once per scan, and once per GSS node across commits.
// A template parser answers every query itself (its admission domains), per
// end state: the batched forms answer none for it.
//
// Terminal kEndOfInput (0xFFFFFFFF) asks whether the stacks may finish.
// Nothing here changes a GSS; the admission cache of CommitBuffers is the
// only state written (at most 8 entries of 8 memo items, oldest evicted).
// Threads: caller's thread; the constraint is read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/runtime/commit/commit_buffers.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"

namespace zorvane::runtime::commit {

inline constexpr uint32_t kEndOfInput = 0xFFFFFFFFu;

enum class TriState : uint8_t { kNo = 0, kYes = 1, kUndecided = 2 };

bool parser_may_advance_on(const Constraint& constraint, const ParserGss& gss, uint32_t terminal);
bool parser_may_advance_on_any(const Constraint& constraint, const ParserGss& gss,
                               const lexer::BitSet& terminals);
TriState exact_simulation_prefilter_may_advance_on_any(const Constraint& constraint,
                                                       const ParserGss& gss,
                                                       const lexer::BitSet& terminals);
lexer::BitSet exact_simulation_prefiltered_admitted_terminals(const Constraint& constraint,
                                                              const ParserGss& gss,
                                                              const lexer::BitSet& candidates);
lexer::BitSet exact_admitted_terminals_for_candidates(const Constraint& constraint,
                                                      const ParserGss& gss,
                                                      const lexer::BitSet& candidates);
// Whether the stacks may finish the input here (end of input admitted).
bool parser_may_finish(const Constraint& constraint, const ParserGss& gss);

bool end_state_may_advance(const Constraint& constraint, const ParserGss& gss, uint32_t state);
std::optional<lexer::BitSet> batched_end_state_admitted_terminals(
    const Constraint& constraint, const ParserGss& gss, std::span<const uint32_t> states);
bool end_state_may_advance_with_batch(const Constraint& constraint, const ParserGss& gss,
                                      uint32_t state, const std::optional<lexer::BitSet>& batch);
size_t admission_cache_entry_index(std::vector<ParserAdmissionCacheEntry>& cache,
                                   const ParserGss& gss, size_t terminal_bits);
std::optional<size_t> cached_batched_end_state_admission(const Constraint& constraint,
                                                         const ParserGss& gss,
                                                         std::span<const uint32_t> states,
                                                         CommitBuffers& buffers);
bool end_state_may_advance_from_cache_entry(const Constraint& constraint, uint32_t state,
                                            const ParserAdmissionCacheEntry& entry);
bool cached_single_end_state_may_advance(const Constraint& constraint, const ParserGss& gss,
                                         uint32_t state, CommitBuffers& buffers);
// Whether `terminals` holds the constraint's ignore terminal.
bool runtime_future_contains_ignore(const Constraint& constraint, const lexer::BitSet& terminals);

}  // namespace zorvane::runtime::commit
