#include "zorvane/terminal_dwa/l1/implementations/projected/byte_quotient.hpp"

#include <unordered_map>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l1/implementations/support.hpp"

namespace zorvane::terminal_dwa::l1::projected {

ByteQuotient quotient_input_bytes(const L1BuildInput& input, std::span<const uint8_t> bytes) {
  ByteQuotient out;
  if (bytes.empty()) return out;
  const size_t n = input.num_states();
  std::unordered_map<std::vector<uint32_t>, uint8_t, support::U32ListHash> classes;
  std::vector<uint32_t> column(n);
  for (uint8_t b : bytes) {
    if (input.flat_transitions) {
      const auto& flat = *input.flat_transitions;
      ZORVANE_ASSERT((size_t{b} + 1) * n <= flat.size(), "byte-major table of {} entries too short for byte {}",
                     flat.size(), b);
      std::copy(flat.begin() + size_t{b} * n, flat.begin() + (size_t{b} + 1) * n, column.begin());
    } else {
      ZORVANE_ASSERT(n * 256 <= input.transition_table.size(), "transition table of {} entries too short for {} states",
                     input.transition_table.size(), n);
      for (size_t s = 0; s < n; ++s) column[s] = input.transition_table[s * 256 + b];
    }
    const auto [it, fresh] = classes.try_emplace(column, b);
    if (fresh) out.representative_bytes.push_back(b);
    out.byte_representative[b] = it->second;
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::l1::projected
