// One vocabulary partition's terminal DWAs. Every grammar terminal is
// classified by the terminal paths the partition's tokens produce: length 1
// terminals go to the L1 branch (the L1 builder over the whole partition),
// length 2 and more to the L2P side. The L2P side splits its tokens into
// boundary tokens (which may cross a terminal boundary; built by the L2P
// branch builder) and single-terminal tokens (built by the L1 builder over
// the L2P terminals, or folded into the L1 branch for "p1" when that is
// cheaper). The branches run as a profiled fork-join.
//
// Absent when the partition is empty or no branch yields an automaton.
// Inputs are borrowed for the call; nothing is retained.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/classify_bytesets.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path.hpp"
#include "zorvane/terminal_dwa/families/types.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::state_equivalence::nfa {
struct TokenBoundedAnalysisTrie;
}

namespace zorvane::terminal_dwa::families {

using FollowTable = std::vector<std::vector<uint32_t>>;

// What the L2P branch builder receives for one branch.
struct L2pBranchRequest {
  std::string_view label;
  const lexer::Tokenizer* tokenizer = nullptr;
  const vocab::Vocab* vocab = nullptr;  // the boundary tokens, or the whole partition
  const TerminalColoring* coloring = nullptr;
  bool builder_option = false;
  std::optional<uint32_t> ignore_terminal;
  const grammar::GrammarDef* grammar = nullptr;
  const FollowTable* always_allowed_follows = nullptr;
  const std::vector<bool>* active_terminals = nullptr;  // the L2P terminals
  // The grammar's follow constraints as given, and made IGNORE-transparent.
  const classify::DisallowedFollowMap* follows_source = nullptr;
  std::shared_ptr<const classify::DisallowedFollowMap> disallowed_follows;
  std::shared_ptr<const std::vector<lexer::BitSet>> normalized_follows;
  std::shared_ptr<const std::vector<uint32_t>> flat_transition_table;
  const state_equivalence::nfa::TokenBoundedAnalysisTrie* trie = nullptr;
  const artifact::ManyToOneIdMap* state_map = nullptr;
  bool vocab_map_only = false;
};

// An L2P branch builder. Absent: the branch yields no automaton.
using L2pBranchBuilder = std::function<std::optional<LocalIdMapTerminalDwa>(const L2pBranchRequest&)>;

// The L2P branch driver (terminal_dwa/l2p/driver) behind a branch request.
L2pBranchBuilder default_l2p_builder();

// Everything the partitions of one families build share, borrowed.
struct PartitionSharedInputs {
  const lexer::Tokenizer* tokenizer = nullptr;
  std::shared_ptr<const std::vector<uint32_t>> flat_transition_table;
  const TerminalColoring* coloring = nullptr;
  bool builder_option = false;
  std::optional<uint32_t> ignore_terminal;
  const grammar::GrammarDef* grammar = nullptr;
  const FollowTable* always_allowed_follows = nullptr;
  const classify::DisallowedFollowMap* follows_source = nullptr;
  std::shared_ptr<const classify::DisallowedFollowMap> disallowed_follows;
  std::shared_ptr<const std::vector<lexer::BitSet>> normalized_follows;
  const artifact::ManyToOneIdMap* state_map = nullptr;
  classify::ClassifyBytesetsSlot* classify_cache = nullptr;
  std::optional<std::span<const bool>> restricted_terminal_mask;
  const L2pBranchBuilder* l2p_builder = nullptr;  // null: default_l2p_builder()
};

std::optional<PartitionTerminalDwas> build_partition_id_map_and_terminal_dwa(std::string_view label,
                                                                             const vocab::Vocab& vocab,
                                                                             const PartitionSharedInputs& in);

// The "p1" rule: the single-terminal tokens stay in the L1 branch unless
// building them apart avoids at least 1,500,000 token-terminal pairs and they
// are at most a sixteenth of the partition.
bool keep_single_tokens_combined(uint64_t vocab_tokens, uint64_t single_tokens, uint64_t l2p_terminals);
// ZORVANE_SPLIT_L2P_VOCAB on an explicit value (nullopt: unset).
bool split_l2p_vocab_from(const std::optional<std::string>& value);
// ZORVANE_COMBINE_L1_SINGLE on an explicit value: unset gives `automatic`.
bool combine_l1_single_from(const std::optional<std::string>& value, bool automatic);

}  // namespace zorvane::terminal_dwa::families
