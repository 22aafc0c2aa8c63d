// The token-class driver: partitions a list of vocabulary tokens into
// classes of tokens that behave identically from every analysis state of a
// flat analysis view. Two tokens share a class exactly when, from each
// analysis state, their token signatures over the compact analysis DFA are
// equal; the classes are refined batch by batch of states, and a token alone
// in its class leaves the work list for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/analysis_dfa.hpp"

namespace zorvane::terminal_dwa::equivalence::fast {

struct VocabEquivalenceResult {
  // Each class ascending; the set orders classes lexicographically. An empty
  // token list gives one empty class.
  std::set<std::vector<size_t>> classes;
  // View compaction, cache lookup and DFA build; measured on every call.
  double build_dfa_ms = 0;
};

// Given the representative tokens of a factoring plan, one class id per
// analysis state (equal ids: states the caller regards as interchangeable).
using FactorStateRefiner = std::function<std::vector<size_t>(std::span<const size_t>)>;

struct VocabEquivalenceOptions {
  const ByteClassMap* byte_classes = nullptr;
  std::optional<GroupFilter> group_filter;
  const util::OnceCell<SharedVocabDfaBase>* shared_base = nullptr;
  SharedVocabAnalysisDfaCache* analysis_dfa_cache = nullptr;
  // 0 never, 1 automatic, anything else forced.
  uint8_t factor_mode = 0;
  const FactorStateRefiner* factor_state_refiner = nullptr;
  bool factor_only = false;
};

VocabEquivalenceResult find_vocab_equivalence_classes_with_group_filter_profiled_impl(
    const TokenizerView& view, std::span<const std::string_view> tokens, std::span<const size_t> initial_states,
    const DisallowedFollows& disallowed_follows, const VocabEquivalenceOptions& options = {});

}  // namespace zorvane::terminal_dwa::equivalence::fast
