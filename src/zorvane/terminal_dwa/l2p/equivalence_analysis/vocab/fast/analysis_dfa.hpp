// The compact analysis DFA that token signatures walk: bytes folded into
// classes, transitions stored class-major (class * num_states + state), and
// per state just what the end of a walk reads (filtered finalizer and
// possible-future group lists, a dead-end flag, the hash of the future list
// and the self-loop bytes), plus the dense disallowed-follow rows.
//
// Built once per (view, group filter, disallowed follows); immutable and
// shared by reference counting, read by many threads without locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/disallowed_follows/disallowed_follows.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/shared_vocab_dfa_base.hpp"
#include "zorvane/util/once_cell.hpp"

namespace zorvane::terminal_dwa::equivalence {

using GroupFilter = std::span<const bool>;

namespace fast {

inline constexpr uint32_t kNoTransition = 0xFFFFFFFFu;
inline constexpr size_t kNoState = static_cast<size_t>(-1);

using GroupList = absl::InlinedVector<uint64_t, 4>;

struct Dfa {
  std::vector<GroupList> finalizers;
  std::vector<uint8_t> dead_end;  // one flag per state
  std::vector<GroupList> possible_future_group_ids;
  std::vector<uint64_t> completion;
  std::vector<lexer::BitSet> disallowed_follows;
  SharedTable transitions_by_class;
  SharedSelfLoops self_loops;
  size_t start = 0;
  size_t num_states = 0;
  ByteClassMap byte_class{};
  size_t num_groups = 0;
  uint64_t dead_completion = 0;

  size_t num_classes() const {
    return num_states == 0 || !transitions_by_class ? 0 : transitions_by_class->size() / num_states;
  }
  uint32_t step_class(size_t state, size_t cls) const {
    return (*transitions_by_class)[cls * num_states + state];
  }
  uint32_t step(size_t state, uint8_t byte) const { return step_class(state, byte_class[byte]); }

  // The completion of `state` with the groups of `disallowed` left out of
  // its future; an absent or empty set gives the plain completion.
  uint64_t completion_with_disallowed(size_t state, const lexer::BitSet* disallowed) const;
};

size_t dfa_num_groups(std::span<const FlatDfaState> states);

Dfa build_dfa_with_group_filter(const TokenizerView& view, const DisallowedFollows& disallowed_follows,
                                const ByteClassMap* byte_classes, std::optional<GroupFilter> group_filter,
                                const util::OnceCell<SharedVocabDfaBase>* shared_base);

// Views restricted to the states the tokens can reach, for small token sets.
std::optional<std::pair<TokenizerView, std::vector<size_t>>> compact_tokenizer_view_for_tokens(
    const TokenizerView& view, std::span<const std::string_view> tokens, std::span<const size_t> initial_states);
std::optional<std::pair<Dfa, std::vector<size_t>>> compact_dfa_for_tokens(const Dfa& dfa,
                                                                           std::span<const std::string_view> tokens,
                                                                           std::span<const size_t> initial_states);

}  // namespace fast

struct AnalysisDfaCacheKey {
  std::vector<uint64_t> group_mask;
  size_t group_mask_len = 0;
  std::vector<lexer::BitSet> disallowed_follows;
  size_t num_groups = 0;

  static AnalysisDfaCacheKey for_analysis_view(const TokenizerView& view, std::optional<GroupFilter> group_filter,
                                               const DisallowedFollows& disallowed_follows);
  bool operator==(const AnalysisDfaCacheKey&) const = default;
  uint64_t hash() const;
};

// Analysis DFAs of one flat view, shared by the driver calls of one run. A
// key identifies a DFA only among DFAs of that same view.
class SharedVocabAnalysisDfaCache {
 public:
  using Cell = util::OnceCell<std::shared_ptr<const fast::Dfa>>;
  std::shared_ptr<const fast::Dfa> get_or_init(const AnalysisDfaCacheKey& key,
                                               const std::function<fast::Dfa()>& build);
  size_t size() const;

 private:
  struct KeyHash {
    size_t operator()(const AnalysisDfaCacheKey& k) const { return static_cast<size_t>(k.hash()); }
  };
  mutable std::mutex mutex_;
  std::unordered_map<AnalysisDfaCacheKey, std::shared_ptr<Cell>, KeyHash> cells_;
};

}  // namespace zorvane::terminal_dwa::equivalence
