// The vocabulary repeat horizon of a residual runtime: how far one token can
// move the count of the repeat that the runtime's bounded-code oracle counts.
// The residual mask tokenizer keeps it per runtime to size the exact window
// around the repeat's bounds.
#pragma once

#include <cstdint>
#include <optional>

#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"

namespace zorvane::vocab {
class Vocab;
}  // namespace zorvane::vocab

namespace zorvane::lexer {

class VocabularyRepeatHorizonCache;

// The horizon of the oracle's body DFA over `vocab`, from `cache`; none
// without a liveness oracle or when the horizon is absent.
std::optional<uint64_t> vocabulary_repeat_boundary_horizon(const VirtualResidualRuntime& runtime,
                                                           const vocab::Vocab& vocab,
                                                           VocabularyRepeatHorizonCache& cache);

}  // namespace zorvane::lexer
