// Budget of dense set families: families of sets whose count and width both
// grow with the input (a terminal set per parser item or per grammar
// position, a group set per lexer state) cost the product of the two, and a
// grammar of 10^5 literal alternatives needs 10^5 states times 10^5
// terminals. Such families are checked against one budget before they are
// allocated, so that a compile stops with a resource limit (unwinding as
// invariant::CompilationResourceLimit) instead of taking gigabytes.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvane::lexer {

inline constexpr uint64_t kDenseSetFamilyBudgetBytes = uint64_t{128} << 20;

// The bytes that `count` BitSets of `bits` bits occupy (saturating); a set
// that lives inline counts as one word.
uint64_t dense_set_family_bytes(uint64_t count, uint64_t bits);

// Unwinds as a compile resource limit ("{what}: {count} sets of {bits} bits
// exceed the {} MiB budget of dense sets") when the family passes the budget.
void check_dense_set_family(uint64_t count, uint64_t bits, std::string_view what);

}  // namespace zorvane::lexer
