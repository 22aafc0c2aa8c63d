// The reference meaning of one advance, over explicit stacks: every stack is
// listed (at most 4096), driven through the table's actions for the terminal
// (its reductions followed to a fixed point, a stack re-queued whenever its
// accumulator grows), and the stacks of the consuming actions collected. Two
// checks compare the graph advance with it: equality with the reference, and
// distributivity (the whole graph advances as the union of its stacks).
//
// Failures: more than 4096 stacks, or a reduction closure longer than its
// step limit (a table whose reductions cycle without shifting), unwind as a
// resource limit; a check that finds a difference unwinds as an invariant
// violation with the two normalized stack lists.
// Threads: caller's thread; reads shared data only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/glr/parser/virtual_stack.hpp"
#include "zorvane/glr/table/glr_table.hpp"

namespace zorvane::glr {

using ConcreteStacks = std::vector<std::pair<std::vector<uint32_t>, TerminalsDisallowed>>;
using ConcreteStackMap = std::map<std::vector<uint32_t>, TerminalsDisallowed>;

inline constexpr size_t kExplicitStackLimit = 4096;

// Each stack once (accumulators merged), sorted by stack then accumulator.
ConcreteStacks normalized_concrete_stacks(const ParserGSS& gss);
std::string concrete_stacks_text(const ConcreteStacks& stacks);

std::optional<std::vector<uint32_t>> apply_concrete_stack_effect(std::span<const uint32_t> stack,
                                                                 size_t pop,
                                                                 std::span<const uint32_t> pushes);
bool merge_concrete_path_accumulator(ConcreteStackMap& map, std::vector<uint32_t> stack,
                                     TerminalsDisallowed acc);

// The stacks after the terminal, by the reference.
ParserGSS concrete_reference_advance(const GLRTable& table, const ParserGSS& before,
                                     uint32_t terminal);

void assert_advance_matches_concrete_reference(const GLRTable& table, const ParserGSS& before,
                                               uint32_t terminal, const ParserGSS& after);
void assert_advance_distributes_over_concrete_paths(const GLRTable& table,
                                                    const ParserGSS& before, uint32_t terminal,
                                                    const ParserGSS& after);

}  // namespace zorvane::glr
