// Cost-based vocabulary partition: K partitions chosen by an estimated L2P
// cost that grows with a partition's tokens and with the terminals they may
// join across a boundary (judged from byte evidence only: a token may join
// t1 and t2 when one of its bytes can end t1, one can begin t2, and t2 may
// follow t1). Tokens with equal terminal sets form groups, packed greedily
// (heaviest first) into the partition that keeps the objective (max or sum
// of the partition costs) smallest.
//
// Cost of a partition with P tokens, intersection I and union U of its
// groups' sets; N = |U| for union_size, |I| otherwise; 0 when N or P is 0:
//   size N * P;  size_log N * ln P;  log_log ln N * ln P;  union_size N * P.
// Pure functions of their inputs; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/terminal_dwa/classify/classify_bytesets.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::classify {

// Cost function codes (any larger code counts as size) and objectives.
inline constexpr uint8_t kL2pCostSize = 0;
inline constexpr uint8_t kL2pCostSizeLog = 1;
inline constexpr uint8_t kL2pCostLogLog = 2;
inline constexpr uint8_t kL2pCostUnionSize = 3;
inline constexpr uint8_t kL2pObjectiveMax = 0;
inline constexpr uint8_t kL2pObjectiveSum = 1;

struct L2pCostPartitioning {
  std::vector<std::vector<uint32_t>> partitions;  // K lists of token ids, largest first
  std::vector<double> estimated_costs;
  std::vector<size_t> estimated_l2p_terminals;  // |intersection| per partition
  double objective_score = 0;
};

using L2pTokenTerminalMap = std::map<uint32_t, lexer::BitSet>;

double l2p_partition_cost(uint8_t cost_fn, size_t tokens, size_t intersection, size_t union_size);

std::pair<L2pCostPartitioning, L2pTokenTerminalMap> partition_vocab_by_l2p_cost_with_token_map(
    const vocab::Vocab& vocab, const SharedClassifyBytesets& bytesets, const DisallowedFollowMap* disallowed,
    uint32_t terminals, size_t partitions, uint8_t cost_fn, uint8_t objective);

// The same without the per-token map.
L2pCostPartitioning partition_vocab_by_l2p_cost(const vocab::Vocab& vocab, const SharedClassifyBytesets& bytesets,
                                                const DisallowedFollowMap* disallowed, uint32_t terminals,
                                                size_t partitions, uint8_t cost_fn, uint8_t objective);

struct L2pObjectiveEstimate {
  std::vector<double> costs;
  std::vector<size_t> intersections;
  double objective = 0;
};
// Scores any split of the tokens with the same cost function (tokens without
// an entry in the map still count in P).
L2pObjectiveEstimate estimate_l2p_objective_for_token_partitions(const std::vector<std::vector<uint32_t>>& partitions,
                                                                 const L2pTokenTerminalMap& map, uint8_t cost_fn,
                                                                 uint8_t objective);

}  // namespace zorvane::terminal_dwa::classify
