// The range step shared by the dense word conversions.
#pragma once

#include <cstdint>
#include <span>

namespace zorvane::runtime {

// Sets bits s..e (inclusive) of `words`, cutting the range at the last bit
// the words can hold; nothing happens for an empty array or s past it.
void set_dense_word_range(std::span<uint64_t> words, uint32_t s, uint32_t e);

}  // namespace zorvane::runtime
