// Building a vocabulary's per-vocabulary caches ahead of its first compile:
// the packed token bytes, the caches of the terminal DWA build, the ordered
// vocabulary with its prefix tree and the slice-prepared dynamic-mask
// vocabulary (and, for the dynamic road, the content digest). A compile
// works the same without it; a second prewarm only looks the caches up.
//
// `prepare_vocab_for_compile` prints one "[zorvane/profile][vocab_prepare]
// name={} ms={:.3}" line per step when ZORVANE_PROFILE_VOCAB_PREPARE is
// present (any value), in the order packed_token_bytes, terminal_dwa,
// possible_matches, dynamic_mask; it computes no content digest.
//
// Errors: a failure to build the dynamic-mask vocabulary is returned. Safe
// to run beside compiles of the same vocabulary (every cache is
// once-initialised).
#pragma once

#include "zorvane/error/error.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::compiler::static_road {

[[nodiscard]] Result<void> prepare_vocab_for_compile(const vocab::Vocab& vocab);
[[nodiscard]] Result<void> prepare_vocab_for_dynamic_compile(const vocab::Vocab& vocab);

}  // namespace zorvane::compiler::static_road
