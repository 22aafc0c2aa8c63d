// Partition-local tokenizers: a vocabulary partition whose tokens are all at
// most H bytes long (H well below the longest token of the compile) cannot
// tell apart most states of a terminal's large bounded repeat, so it may be
// built on a smaller tokenizer compiled from expressions synthesized for H
// (bounded_synthesis.hpp), handed over with a certified map from every
// global-tokenizer state onto an equivalent local state.
//
// Two roads: `build_partition_local_tokenizer` builds one partition's local
// tokenizer from scratch; `prepare_partition_local_tokenizers` does the
// tokenizer-independent half (synthesis and the precompiled synthesized
// lexer) for the char_type partitions next to the global tokenizer build and
// parks each result in a slot, which
// `PreparedPartitionLocalTokenizers::prepare_if_available` finishes against
// the global tokenizer.
//
// A local tokenizer is kept only when it passes the acceptance test (at
// least 1024 states fewer, and at most 95 % of the states, 75 % with
// ZORVANE_PARTITION_LOCAL_SYNTHESIS_ALLOW_HALF_HORIZON off) and its map is
// certified. Every reason not to build is an absent result; callers keep the
// global tokenizer. Switches are read on every call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/classify_bytesets.hpp"
#include "zorvane/terminal_dwa/state_reduction/certified_state_map.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa {

// Filled by the compile pipeline from the tokenizer planner's result.
struct PartitionLocalSynthesisPlan {
  std::shared_ptr<const std::vector<lexer::Expr>> terminal_expressions;  // by terminal id
  std::shared_ptr<const std::vector<uint32_t>> lexer_partition_ids;      // by terminal id
  std::shared_ptr<const std::vector<std::optional<uint32_t>>> residual_isolation_classes;
  // The terminals synthesis may rewrite; every other one keeps its full
  // expression. Each id is below terminal_expressions->size().
  std::shared_ptr<const std::vector<uint32_t>> protected_terminals;
  std::shared_ptr<const std::vector<std::string>> terminal_labels;
  // The compile vocabulary's longest token in bytes; a partition horizon
  // must lie strictly below it.
  uint64_t horizon_limit = 0;
  bool lexer_adaptive = false;
};

struct PartitionLocalTokenizer {
  lexer::Tokenizer tokenizer;
  CertifiedFullToSynthesizedStateMap state_map;  // one local state per global state
  double build_ms = 0;
};

// What the per-partition build consumes.
struct ReadyPartitionLocalTokenizer {
  PartitionLocalTokenizer local;
  // 256 targets per local state (l1::build_flat_transition_table).
  std::shared_ptr<const std::vector<uint32_t>> flat_transitions;
  // Filled at construction.
  std::shared_ptr<classify::ClassifyBytesetsSlot> classify_bytesets;
};

// The tokenizer-independent half of the synthesized lexer (opaque to callers).
struct PrecompiledSynthesisPairs;

// One partition's precompiled, unfinished synthesis.
struct PreparedPartitionLocalTokenizer {
  std::shared_ptr<const std::vector<lexer::Expr>> full_expressions;         // factored
  std::shared_ptr<const std::vector<lexer::Expr>> synthesized_expressions;  // factored
  std::shared_ptr<const std::vector<uint32_t>> protected_terminals;         // the plan's list
  std::shared_ptr<const std::vector<uint8_t>> vocabulary_bytes;             // ascending, distinct
  std::shared_ptr<const PrecompiledSynthesisPairs> precompiled_pairs;
  uint64_t vocabulary_len = 0;
  uint64_t horizon = 0;
  double precompile_ms = 0;
};

class PreparedPartitionLocalTokenizers {
 public:
  explicit PreparedPartitionLocalTokenizers(std::vector<std::optional<PreparedPartitionLocalTokenizer>> slots);

  size_t slot_count() const { return slots_.size(); }
  // Whether slot `index` still holds a prepared record.
  bool slot_filled(uint64_t index) const;

  // Finishes slot `partition_index` against the global tokenizer. Absent
  // past the slots, for an empty slot, or when the sub-vocabulary's token
  // count differs from the prepared one (the slot then keeps its record).
  // Otherwise the record leaves the slot, whether finishing succeeds or not.
  std::optional<ReadyPartitionLocalTokenizer> prepare_if_available(uint64_t partition_index,
                                                                   const lexer::Tokenizer& global_tokenizer,
                                                                   const vocab::Vocab& sub_vocab) const;

 private:
  struct Slot {
    mutable std::mutex mutex;
    mutable std::optional<PreparedPartitionLocalTokenizer> prepared;
  };
  std::vector<std::unique_ptr<Slot>> slots_;
};

std::optional<PartitionLocalTokenizer> build_partition_local_tokenizer(const lexer::Tokenizer& global_tokenizer,
                                                                       const vocab::Vocab& partition_vocab,
                                                                       const PartitionLocalSynthesisPlan& plan);

// The char_type sub-vocabularies of a vocabulary, in partition index order
// (the families driver's partitioning, default overflow partitions on and no
// p2 default); slot i serves partition i.
using CharTypeSubVocabsFn = std::function<std::vector<vocab::Vocab>(const vocab::Vocab&)>;

// Absent when the prebuild is off or the partition scheme is not char_type;
// `char_type_sub_vocabs` is called only past those gates. Runs the slots on
// the current data-parallel pool.
std::shared_ptr<const PreparedPartitionLocalTokenizers> prepare_partition_local_tokenizers(
    const vocab::Vocab& vocab, const PartitionLocalSynthesisPlan& plan, const CharTypeSubVocabsFn& char_type_sub_vocabs);

// A ready tokenizer around a built one: its flat table and prewarmed
// classification byte sets.
ReadyPartitionLocalTokenizer make_ready_partition_local_tokenizer(PartitionLocalTokenizer local);

// ---- Switches and gates (read on every call) ----
bool partition_local_synthesis_enabled();
bool fast_partition_local_synthesis_enabled();
bool prebuild_partition_local_synthesis_enabled();
// ZORVANE_PARTITION_LOCAL_SYNTHESIS_FILTER: unset selects every label; set,
// a comma list of exact labels (an empty value selects none).
bool partition_local_synthesis_selected(std::string_view label);

// Acceptance of `local_states` against `global_states`.
bool partition_local_tokenizer_accepted(uint64_t global_states, uint64_t local_states, bool allow_half_horizon);

}  // namespace zorvane::terminal_dwa
