// The runtime dynamic-mask vocabulary of a `Vocab`: built once per
// vocabulary into two slots of its ordered-vocabulary artifacts (the plain
// vocabulary over the ordered prefix tree, and a runtime instance of it with
// the JSON-string slice data installed), then handed to every constraint as
// a fresh runtime instance that shares the tables and starts its own caches.
//
// ZORVANE_LEGACY_PARTITIONED_DYNAMIC_MASK_TRIE (presence, read when the plain
// slot is filled) builds the plain trie partitioned by character type.
//
// Errors: with that switch, the partition set's Compilation error (a bad
// ZORVANE_VOCAB_PARTITION_REGEXES); otherwise none.
//
// Thread-safe: slots are once-initialised; concurrent first askers wait for
// the one builder. A builder that stops (internal invariant, unwinding)
// leaves its slot empty for the next caller.
#pragma once

#include <memory>

#include "zorvane/compiler/dynamic_road/ordered_vocab.hpp"
#include "zorvane/error/error.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::compiler {

[[nodiscard]] Result<std::shared_ptr<const runtime::DynamicMaskVocab>> prepared_runtime_dynamic_vocab(
    const OrderedVocabTrieArtifacts& artifacts);
[[nodiscard]] Result<std::shared_ptr<const runtime::DynamicMaskVocab>> prepared_runtime_dynamic_vocab_with_qlp(
    const OrderedVocabTrieArtifacts& artifacts);

// A fresh runtime instance of the slice-prepared vocabulary (the dynamic
// compile road's vocabulary).
[[nodiscard]] Result<runtime::DynamicMaskVocab> runtime_dynamic_vocab_for_vocab(const vocab::Vocab& vocab);
// A fresh runtime instance of the plain vocabulary (no slice data).
[[nodiscard]] Result<runtime::DynamicMaskVocab> runtime_dynamic_vocab_for_recursive_provider(const vocab::Vocab& vocab);

}  // namespace zorvane::compiler
