#include "zorvane/lexer/ds/dense_set_budget.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::lexer {

uint64_t dense_set_family_bytes(uint64_t count, uint64_t bits) {
  // Sets of up to one word live inline; count them as one word all the same.
  const uint64_t word_bytes = std::max<uint64_t>((bits + 63) / 64, 1) * 8;
  if (count != 0 && word_bytes > UINT64_MAX / count) return UINT64_MAX;
  return count * word_bytes;
}

void check_dense_set_family(uint64_t count, uint64_t bits, std::string_view what) {
  if (dense_set_family_bytes(count, bits) <= kDenseSetFamilyBudgetBytes) return;
  invariant::fail_compilation_resource_limit(
      fmt::format("{}: {} sets of {} bits exceed the {} MiB budget of dense sets", what, count, bits,
                  kDenseSetFamilyBudgetBytes >> 20));
}

}  // namespace zorvane::lexer
