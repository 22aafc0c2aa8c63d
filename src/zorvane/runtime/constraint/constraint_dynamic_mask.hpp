// The dynamic-mask fields of the constraint record: the dynamic mask
// engine's vocabulary, built at preparation or lazily on first use. Held out
// of line by the record (Constraint::dynamic_mask()), so that only the files
// that read the vocabulary pay for its header.
//
// The vocabulary's memo tables (mask cache, dense subsets, ...) are shared
// by every copy of the record that shares caches; `detach_caches` gives this
// group its own, empty ones.
#pragma once

#include "zorvane/error/error.hpp"
#include "zorvane/runtime/constraint/constraint_fwd.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/util/once_cell.hpp"

namespace zorvane::runtime {

struct ConstraintDynamicMaskFields {
  DynamicMaskVocab dynamic_mask_vocab;                                               // 28
  util::OnceCell<DynamicMaskVocab> lazy_dynamic_mask_vocab;                          // 29

  // Gives both vocabularies their own, empty memo tables.
  void detach_caches();
};

// A fresh dynamic-mask vocabulary from the constraint's token bytes: one
// trie string per distinct byte string, in a subtree per character-type
// partition (`classify`, supplied by the vocabulary classification; the
// empty string sits on the root), and the packed alias store. Errors: the
// trie's model limits.
[[nodiscard]] Result<DynamicMaskVocab> build_dynamic_mask_vocab(const Constraint& constraint,
                                                                const CharTypeClassifier& classify);

}  // namespace zorvane::runtime
