// Vocabulary partition schemes of the terminal DWA families.
//
// char_type: every token goes to the partition of its character type (nine
// base classes, 0 to 8) or, when longer than its class's long-token
// threshold, to that class's overflow partition: 9 for class 2, 10 for class
// 1, 11 for class 4 and 12 for class 0. The partition count is 13 with a
// class-0 threshold, else 12 with class 4, 11 with class 1, 10 with class 2,
// else 9, so indices never shift (an overflow partition may stay empty).
// Custom regex rules (ZORVANE_VOCAB_PARTITION_REGEXES) replace the classes
// and have no overflow. The sub-vocabularies are cached per vocabulary and
// per threshold configuration, and each is materialised once.
//
// l2p_cost: the settings of the cost-driven grouping of vocabulary
// classification and the turning of token lists into sub-vocabularies.
//
// Environment readers look their variables up on every call. Invalid cost
// function or objective names are broken invariants (they stop the compile).
// Any thread; concurrent builds of one vocabulary share the cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::families {

struct CharTypePartitionConfig {
  std::optional<uint64_t> p0, p1, p2, p4;
  friend bool operator==(const CharTypePartitionConfig&, const CharTypePartitionConfig&) = default;
};

// Index of the overflow partition of base classes 2, 1, 4 and 0.
inline constexpr uint32_t kOverflowOfClass2 = 9;
inline constexpr uint32_t kOverflowOfClass1 = 10;
inline constexpr uint32_t kOverflowOfClass4 = 11;
inline constexpr uint32_t kOverflowOfClass0 = 12;

// Thresholds p0 16, p1 20, p4 32 when unset and `default_overflow`; p2 8 when
// unset and `p2_default`. A set variable is an untrimmed decimal with an
// optional "+"; empty, unparsable or 0 means no threshold. All absent under
// custom regex rules.
CharTypePartitionConfig char_type_partition_config(bool default_overflow, bool p2_default);
uint32_t char_type_partition_count(const CharTypePartitionConfig& config);

// Whether a tokenizer of this many states gets the class-2 overflow by
// default (ZORVANE_P2_OVERFLOW_MIN/MAX_TOKENIZER_STATES, 5000 to 8192).
bool automatic_p2_overflow_threshold(uint32_t num_tokenizer_states);

// One sub-vocabulary per partition index, in index order. A partition whose
// bytes share nothing with `byte_filter` is an empty vocabulary (and is not
// materialised).
std::shared_ptr<const std::vector<vocab::Vocab>> build_char_type_sub_vocabs(
    const vocab::Vocab& vocab, bool default_overflow, bool p2_default,
    const std::optional<lexer::U8Set>& byte_filter);

// Token ids of the cached char-type partitions (for `config`) whose bytes
// share nothing with `byte_filter`, in partition order; empty when nothing is
// cached for that configuration.
std::vector<uint32_t> char_type_relevance_omitted_token_ids(const vocab::Vocab& vocab,
                                                            const CharTypePartitionConfig& config,
                                                            const lexer::U8Set& byte_filter);

// One vocabulary per list; ids the parent lacks are dropped.
std::shared_ptr<const std::vector<vocab::Vocab>> vocab_from_token_partitions(
    const vocab::Vocab& vocab, const std::vector<std::vector<uint32_t>>& token_partitions);

// Tokenizer states up to which the family merge treats char-type partitions
// as disjoint (ZORVANE_PROVEN_DISJOINT_IMMEDIATE_MERGE_MAX_TOKENIZER_STATES, 512).
uint32_t proven_disjoint_immediate_merge_max_tokenizer_states();

// ZORVANE_L2P_COST_PARTITIONS (10), ZORVANE_L2P_COST_FN (size), and
// ZORVANE_L2P_COST_OBJECTIVE (max); the codes of classify/l2p_cost_partition.
uint64_t l2p_partition_count_from_env();
uint8_t l2p_partition_cost_fn_from_env();
uint8_t l2p_partition_objective_from_env();
const char* l2p_cost_fn_name(uint8_t code);
const char* l2p_objective_name(uint8_t code);

// Warms the per-vocabulary caches a terminal DWA build reads.
void prepare_vocab_for_terminal_dwa(const vocab::Vocab& vocab);

}  // namespace zorvane::terminal_dwa::families
