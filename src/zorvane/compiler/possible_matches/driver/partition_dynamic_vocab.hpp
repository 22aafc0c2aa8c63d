// The dynamic-mask vocabulary over the classes of a vocabulary partition:
// one ordered position per distinct representative byte string, whose token
// list holds the members of every class represented by those bytes; the
// slice data is inherited from the whole vocabulary's slice-prepared
// vocabulary (without the slice master's rows). The result is flagged as a
// partition vocabulary and carries the vocabulary's content digest.
//
// Errors (text, reported by the caller as a compilation error):
// "vocabulary partition has inconsistent class metadata" and
// "vocabulary partition representative {} is absent from the vocabulary".
// A class list taken twice is a broken invariant ("partition class consumed
// twice"). ZORVANE_PROFILE_COMPILE_SUMMARY (lenient) prints the stage times.
#pragma once

#include <expected>
#include <string>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::compiler {

std::expected<runtime::DynamicMaskVocab, std::string> runtime_dynamic_vocab_for_partition(
    const vocab::Vocab& vocab, artifact::ManyToOneIdMap token_class_map, bool materialize_runtime_indexes);

}  // namespace zorvane::compiler
