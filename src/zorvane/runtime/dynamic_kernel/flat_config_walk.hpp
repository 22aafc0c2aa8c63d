// The configuration walk over flat tables: the same walk as
// `ConfigDepthStepper` (many-branch states of lexer state, parser node and
// prune memories, stepped a byte at a time, matched terminals advancing the
// walk parser cache), instantiated over the flat 16- or 32-bit rows of the
// vocabulary's full-walk record (full_walk_flat_tables.hpp) instead of the
// configuration table. Eight instances: table width x one root or several x
// deferred finalisers; the entry picks the instance per call.
//
// The entry declines (none) when the request does not suit flat rows: the
// vocabulary has no flat full-walk record of a consistent shape, or the
// record was not built over the walk's tokenizer (state counts differ), or
// that tokenizer has epsilon edges or run-time lexers, or a determinised
// mask tokenizer has no map from the map's lexer states. The router then
// walks the configuration kernel, which gives the same mask.
//
// Deferred finalisers concern the first-match lane of a single root that
// can only go on in one terminal; this build has no such lane, so the
// deferring instances take the same steps as the others (the instance is
// still chosen on every call, by the presence of
// ZORVANE_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER).
//
// A flat walk that starts never fails: no budget, no deadline, no latched
// error. Errors come only from the vocabulary's own tables (inconsistent
// trie or token ranges).
//
// Threads: one walk on the caller's thread; the record, tokenizer and
// vocabulary are read without locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zorvane/error/error.hpp"

namespace zorvane::runtime {
class Constraint;
class DynamicMaskVocab;
class ParserStateMap;
}  // namespace zorvane::runtime

namespace zorvane::runtime::dynamic_kernel {

struct FlatConfigInstance {
  uint8_t width = 16;      // 16 or 32
  bool single_root = true;  // exactly one root branch
  bool defer_finalizer = false;
  friend bool operator==(const FlatConfigInstance&, const FlatConfigInstance&) = default;
};

// Walks the state map's mask into `out` (every word written, before the
// router's empty-byte and special-token steps) over the record of width
// `width` (16 or 32). nullopt: declined, `out` unspecified.
[[nodiscard]] Result<std::optional<FlatConfigInstance>> try_flat_config_walk(
    const Constraint& constraint, const DynamicMaskVocab& vocab, const ParserStateMap& state_map,
    std::span<uint32_t> out, uint8_t width);

}  // namespace zorvane::runtime::dynamic_kernel
