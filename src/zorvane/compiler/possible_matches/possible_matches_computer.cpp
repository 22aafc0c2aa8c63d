#include "zorvane/compiler/possible_matches/possible_matches_computer.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <utility>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::compiler::possible_matches {

namespace {

using NodeKey = std::pair<const vocab::VocabPrefixTreeNode*, std::vector<uint32_t>>;

void sort_dedup(std::vector<uint32_t>& states) {
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
}

void add_terminals_matched(const lexer::Tokenizer& tokenizer, std::span<const uint32_t> states,
                           const vocab::TokenIdRangeSet& ids, PossibleMatchMap& out) {
  for (uint32_t s : states) {
    for (uint64_t t : tokenizer.matched_terminals_iter(s)) out[static_cast<uint32_t>(t)].unite(ids);
  }
}

}  // namespace

struct PossibleMatchesComputer::Memos {
  std::vector<std::unique_ptr<lexer::TransitionRow>> transition_rows;
  absl::flat_hash_map<NodeKey, SharedPossibleMatchMap> node_memo;
  absl::flat_hash_map<const vocab::VocabPrefixTreeNode*, SharedTokenIdRangeSet> reachable_memo;
  absl::flat_hash_map<uint32_t, lexer::U8Set> self_loop_memo;
  // Tree levels of the recursion in progress.
  uint32_t depth = 0;
};

namespace {
// The recursion goes one call per prefix-tree level; a level adds at least
// one byte, so real vocabularies stay far below this. A deeper tree (long
// nested tokens of a hostile vocabulary) stops with an internal invariant
// error instead of overflowing the stack.
constexpr uint32_t kMaxTreeDepth = 2048;
}  // namespace

PossibleMatchesComputer::PossibleMatchesComputer(const lexer::Tokenizer& tokenizer,
                                                 std::optional<std::span<const uint32_t>> canonical_map)
    : tokenizer_(&tokenizer),
      canonical_map_(canonical_map),
      single_state_rows_(!tokenizer.has_epsilon_transitions() || tokenizer.has_scalar_deterministic_dispatch()),
      memos_(std::make_unique<Memos>()) {
  memos_->transition_rows.resize(tokenizer.num_states());
}

PossibleMatchesComputer::~PossibleMatchesComputer() = default;
PossibleMatchesComputer::PossibleMatchesComputer(PossibleMatchesComputer&&) noexcept = default;
PossibleMatchesComputer& PossibleMatchesComputer::operator=(PossibleMatchesComputer&&) noexcept = default;

SharedTokenIdRangeSet PossibleMatchesComputer::reachable_for_node(const vocab::VocabPrefixTreeNode& node) {
  auto [it, inserted] = memos_->reachable_memo.try_emplace(&node);
  if (inserted) it->second = std::make_shared<const vocab::TokenIdRangeSet>(node.reachable_token_ids);
  return it->second;
}

// Steps the state set over one byte. A single state on a deterministic lexer
// goes through its cached row and takes no epsilon closure.
static void step_states(const lexer::Tokenizer& tokenizer, bool single_state_rows,
                        std::vector<std::unique_ptr<lexer::TransitionRow>>& rows, std::vector<uint32_t>& states,
                        uint8_t byte) {
  if (single_state_rows && states.size() == 1) {
    const uint32_t s = states[0];
    ZORVANE_ASSERT(s < rows.size(), "possible-match state {} past the {} transition rows", s, rows.size());
    if (!rows[s]) {
      rows[s] = std::make_unique<lexer::TransitionRow>();
      tokenizer.fill_transition_row(s, *rows[s]);
    }
    const uint32_t next = (*rows[s])[byte];
    if (next == lexer::kNoTransition) {
      states.clear();
    } else {
      states[0] = next;
    }
    return;
  }
  auto next = tokenizer.step_all(states, byte);
  states.assign(next.begin(), next.end());
}

SharedPossibleMatchMap PossibleMatchesComputer::possible_matches_for_node(const vocab::VocabPrefixTreeNode& node,
                                                                          uint32_t state) {
  const uint32_t one[1] = {state};
  auto closure = tokenizer_->epsilon_closure_states(one);
  return possible_matches_for_node_states(node, std::vector<uint32_t>(closure.begin(), closure.end()));
}

SharedPossibleMatchMap PossibleMatchesComputer::possible_matches_for_node_states(
    const vocab::VocabPrefixTreeNode& node, std::vector<uint32_t> states) {
  sort_dedup(states);
  NodeKey key(&node, states);
  if (auto it = memos_->node_memo.find(key); it != memos_->node_memo.end()) return it->second;

  const lexer::Tokenizer& tokenizer = *tokenizer_;
  auto map = std::make_shared<PossibleMatchMap>();
  if (node.has_token) {
    vocab::TokenIdRangeSet own;
    own.add(node.token_id);
    add_terminals_matched(tokenizer, states, own, *map);
  }
  const size_t parent_length = node.prefix.size();
  for (const vocab::VocabPrefixTreeNode& child : node.children) {
    ZORVANE_ASSERT(child.prefix.size() > parent_length, "prefix-tree child is not longer than its parent");
    SharedTokenIdRangeSet reachable = reachable_for_node(child);
    std::vector<uint32_t> current = states;
    bool finished = false;
    for (size_t i = parent_length; i < child.prefix.size(); ++i) {
      step_states(tokenizer, single_state_rows_, memos_->transition_rows, current, child.prefix[i]);
      if (current.empty()) {
        finished = true;
        break;
      }
      add_terminals_matched(tokenizer, current, *reachable, *map);
    }
    if (finished) continue;
    std::erase_if(current, [&](uint32_t s) { return tokenizer.state_futures(s).is_empty(); });
    if (current.empty()) continue;
    if (canonical_map_) {
      for (uint32_t& s : current) {
        if (s < canonical_map_->size()) s = (*canonical_map_)[s];
      }
      sort_dedup(current);
    }
    if (single_state_rows_ && current.size() == 1) {
      const uint32_t u = current[0];
      auto [it, inserted] = memos_->self_loop_memo.try_emplace(u);
      if (inserted) it->second = tokenizer.self_loop_bytes(u);
      // Every deeper byte keeps the lexer in u, whose terminals were already
      // added for the whole reachable set.
      if (lexer::U8Set::from_words(child.subtree_bytes).is_subset(it->second)) continue;
    }
    ZORVANE_ASSERT(memos_->depth < kMaxTreeDepth, "possible-match walk exceeds {} prefix-tree levels", kMaxTreeDepth);
    ++memos_->depth;
    SharedPossibleMatchMap sub = possible_matches_for_node_states(child, std::move(current));
    --memos_->depth;
    merge_possible_match_maps(*map, *sub);
  }
  SharedPossibleMatchMap shared = std::move(map);
  memos_->node_memo.emplace(std::move(key), shared);
  return shared;
}

SharedPossibleMatchMap PossibleMatchesComputer::possible_matches_for_suffix_and_node(
    std::span<const uint8_t> suffix, const vocab::VocabPrefixTreeNode& node, uint32_t state) {
  if (suffix.empty()) return possible_matches_for_node(node, state);
  const lexer::Tokenizer& tokenizer = *tokenizer_;
  const uint32_t one[1] = {state};
  auto closure = tokenizer.epsilon_closure_states(one);
  std::vector<uint32_t> current(closure.begin(), closure.end());
  sort_dedup(current);
  auto map = std::make_shared<PossibleMatchMap>();
  SharedTokenIdRangeSet reachable = reachable_for_node(node);
  for (uint8_t byte : suffix) {
    step_states(tokenizer, single_state_rows_, memos_->transition_rows, current, byte);
    if (current.empty()) return map;
    add_terminals_matched(tokenizer, current, *reachable, *map);
  }
  std::erase_if(current, [&](uint32_t s) { return tokenizer.state_futures(s).is_empty(); });
  if (!current.empty()) {
    if (canonical_map_) {
      for (uint32_t& s : current) {
        if (s < canonical_map_->size()) s = (*canonical_map_)[s];
      }
      sort_dedup(current);
    }
    merge_possible_match_maps(*map, *possible_matches_for_node_states(node, std::move(current)));
  }
  return map;
}

void PossibleMatchesComputer::merge_possible_match_maps(PossibleMatchMap& target, const PossibleMatchMap& source) {
  for (const auto& [terminal, ids] : source) target[terminal].unite(ids);
}

}  // namespace zorvane::compiler::possible_matches
