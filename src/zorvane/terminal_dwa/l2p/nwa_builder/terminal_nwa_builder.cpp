// The walk of the ordinary terminal NWA builder: segment scans, boundary
// nodes, continuation weights and the self-loop subtree skip. The buffers,
// leaves and the flush live in terminal_nwa_flush.cpp.
#include <algorithm>
#include <chrono>
#include <tuple>

#include "zorvane/compiler/possible_matches/possible_matches_computer.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l2p/nwa_builder/terminal_nwa_builder.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weight/range_set.hpp"

namespace zorvane::terminal_dwa::l2p::nwa_builder {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Adds the elapsed time to `field` when timing is on.
class PhaseTimer {
 public:
  PhaseTimer(bool on, double& field) : on_(on), field_(field) {
    if (on_) start_ = Clock::now();
  }
  ~PhaseTimer() {
    if (on_) field_ += ms_since(start_);
  }

 private:
  bool on_;
  double& field_;
  Clock::time_point start_;
};

weight::TokenSet to_token_set(const vocab::TokenIdRangeSet& ids) {
  weight::RangeSetBuilder builder;
  for (const auto& r : ids.ranges()) builder.add(static_cast<uint32_t>(r.lo), static_cast<uint32_t>(r.hi));
  return std::move(builder).finish();
}

}  // namespace

TerminalNwaBuilder::TerminalNwaBuilder(const lexer::Tokenizer& tokenizer, classify::TerminalColoring coloring,
                                       compiler::possible_matches::PossibleMatchesComputer& possible_matches,
                                       weighted_automata::NWA& nwa, uint32_t num_tsids, uint32_t final_state,
                                       std::optional<uint32_t> ignore_terminal, std::vector<bool> is_root,
                                       bool coloring_active, std::optional<std::vector<uint8_t>> active_terminals,
                                       uint32_t num_lexer_states, std::optional<std::span<const uint32_t>> flat_table)
    : tokenizer_(&tokenizer),
      coloring_(std::move(coloring)),
      possible_matches_(&possible_matches),
      nwa_(&nwa),
      num_tsids_(num_tsids),
      final_state_(final_state),
      ignore_terminal_(ignore_terminal),
      is_root_(std::move(is_root)),
      coloring_active_(coloring_active),
      active_terminals_(std::move(active_terminals)),
      num_lexer_states_(num_lexer_states),
      transition_rows_(num_lexer_states),
      flat_table_(flat_table),
      defer_uncolored_future_leaves_(!util::switches::disable_l2p_defer_uncolored_future_leaves()),
      self_loop_subtree_skip_(util::switches::enable_l2p_self_loop_subtree_skip()),
      timing_(util::switches::profile_l2p_timing()),
      strict_dfa_reference_(util::switches::l2p_nwa_dfa_scan_strict_reference()),
      epsilon_tokenizer_(tokenizer.has_epsilon_transitions()),
      scalar_dispatch_(tokenizer.has_scalar_deterministic_dispatch()) {
  // The flat table is trusted only when it covers every lexer state.
  if (flat_table_ && flat_table_->size() != static_cast<size_t>(num_lexer_states_) * 256) flat_table_.reset();
  if (epsilon_tokenizer_) scan_cache_ = std::make_unique<NfaTrieScanCache>(tokenizer, active_terminals_);
}

bool TerminalNwaBuilder::terminal_active(uint32_t t) const {
  if (!active_terminals_) return true;
  return t < active_terminals_->size() && (*active_terminals_)[t] != 0;
}

uint32_t TerminalNwaBuilder::color_of(uint32_t t) const {
  return t < coloring_.colors.size() ? coloring_.colors[t] : t;
}

weight::Weight TerminalNwaBuilder::uniform(const vocab::TokenIdRangeSet& tokens) const {
  if (num_tsids_ == 0 || tokens.empty()) return weight::Weight::empty();
  return weight::Weight::from_uniform(0, num_tsids_ - 1, to_token_set(tokens));
}

weight::Weight TerminalNwaBuilder::uniform_values(std::span<const uint32_t> sorted_tokens) const {
  if (num_tsids_ == 0 || sorted_tokens.empty()) return weight::Weight::empty();
  return weight::Weight::from_uniform(0, num_tsids_ - 1, weight::TokenSet::from_values(sorted_tokens));
}

weight::Weight TerminalNwaBuilder::cached_reachable_weight(const vocab::VocabPrefixTreeNode& node) {
  auto [it, inserted] = reachable_weights_.try_emplace(&node);
  if (inserted) it->second = uniform(node.reachable_token_ids);
  return it->second;
}

std::optional<weight::Weight> TerminalNwaBuilder::continuation_weight_for_match(
    const vocab::VocabPrefixTreeNode& child, std::optional<uint32_t> token, uint32_t terminal, uint32_t match_state,
    std::span<const uint8_t> suffix) {
  const bool at_token_end = suffix.empty() && token.has_value();
  auto matches = possible_matches_->possible_matches_for_suffix_and_node(suffix, child, match_state);
  auto found = matches->find(terminal);
  if (!at_token_end && found == matches->end()) return cached_reachable_weight(child);
  const auto key = std::make_tuple(&child, suffix.size(), match_state, terminal);
  if (auto it = continuation_weights_.find(key); it != continuation_weights_.end()) return it->second;
  weight::TokenSet remaining = to_token_set(child.reachable_token_ids);
  if (at_token_end) {
    remaining = weight::TokenSet::set_difference(remaining, weight::TokenSet::single(*token));
  }
  if (found != matches->end()) {
    remaining = weight::TokenSet::set_difference(remaining, to_token_set(found->second));
  }
  if (remaining.is_empty()) return std::nullopt;
  weight::Weight w =
      num_tsids_ == 0 ? weight::Weight::empty() : weight::Weight::from_uniform(0, num_tsids_ - 1, std::move(remaining));
  continuation_weights_.emplace(key, w);
  return w;
}

ScanStateList TerminalNwaBuilder::dfa_scan(std::span<const uint8_t> bytes, uint32_t start,
                                           std::vector<lexer::TokenizerMatch>& out) {
  out.clear();
  // Terminal -> (longest width, state); a terminal keeps its longest match.
  absl::flat_hash_map<uint32_t, std::pair<size_t, uint32_t>> longest;
  uint32_t current = start;
  bool died = false;
  for (size_t k = 1; k <= bytes.size(); ++k) {
    ZORVANE_ASSERT(current < transition_rows_.size(), "DFA scan state {} out of bounds ({} states)", current,
                   transition_rows_.size());
    auto& row = transition_rows_[current];
    if (!row) row = std::make_unique<lexer::TransitionRow>(tokenizer_->transition_row(current));
    const uint32_t next = (*row)[bytes[k - 1]];
    if (next == lexer::kNoTransition) {
      died = true;
      break;
    }
    current = next;
    for (uint64_t t : tokenizer_->matched_terminals_iter(current)) {
      const auto terminal = static_cast<uint32_t>(t);
      if (terminal_active(terminal)) longest[terminal] = {k, current};
    }
  }
  for (const auto& [t, ws] : longest) out.push_back(lexer::TokenizerMatch{t, ws.first, ws.second});
  ScanStateList ends;
  if (!died) ends.push_back(current);

  if (strict_dfa_reference_) {
    lexer::TokenizerExecResult reference = tokenizer_->execute_from_state(bytes, start);
    std::erase_if(reference.matches, [&](const lexer::TokenizerMatch& m) { return !terminal_active(m.id); });
    auto by_key = [](const lexer::TokenizerMatch& a, const lexer::TokenizerMatch& b) {
      return std::tie(a.id, a.width, a.end_state) < std::tie(b.id, b.width, b.end_state);
    };
    std::vector<uint32_t> ref_ends(reference.end_states.begin(), reference.end_states.end());
    std::vector<uint32_t> ours(ends.begin(), ends.end());
    std::sort(ref_ends.begin(), ref_ends.end());
    ZORVANE_ASSERT(ref_ends == ours, "historical DFA trie scanner end-state mismatch");
    std::vector<lexer::TokenizerMatch> mine = out;
    std::sort(mine.begin(), mine.end(), by_key);
    std::sort(reference.matches.begin(), reference.matches.end(), by_key);
    ZORVANE_ASSERT(mine == reference.matches, "historical DFA trie scanner longest-match mismatch");
  }
  return ends;
}

NodesByTokenizerState TerminalNwaBuilder::process_child_segment(std::span<const uint8_t> segment,
                                                                const vocab::VocabPrefixTreeNode& child,
                                                                const NodesByTokenizerState& open) {
  const size_t length = segment.size();
  std::map<size_t, NodesByTokenizerState> pending_by_offset;
  pending_by_offset.emplace(0, open);
  NodesByTokenizerState output;
  std::optional<uint32_t> token;
  if (child.has_token) token = static_cast<uint32_t>(child.token_id);
  std::vector<lexer::TokenizerMatch> matches;

  while (!pending_by_offset.empty()) {
    auto first = pending_by_offset.begin();
    const size_t offset = first->first;
    NodesByTokenizerState groups = std::move(first->second);
    pending_by_offset.erase(first);
    if (offset == length) {
      for (auto& [state, nodes] : groups) {
        auto& list = output[state];
        list.insert(list.end(), nodes.begin(), nodes.end());
      }
      continue;
    }
    const auto bytes = segment.subspan(offset);
    for (const auto& [state, nodes] : groups) {
      ScanStateList ends;
      {
        PhaseTimer timer(timing_, profile_.nwa_trie_execute_ms);
        if (epsilon_tokenizer_) {
          ZORVANE_ASSERT(scan_cache_ != nullptr, "epsilon tokenizer must initialize NFA trie scan cache");
          ends = scan_cache_->execute_into(bytes, state, matches);
        } else {
          ends = dfa_scan(bytes, state, matches);
        }
      }
      if (timing_) {
        profile_.nwa_trie_execute_calls += 1;
        profile_.nwa_trie_execute_input_bytes += bytes.size();
        profile_.nwa_trie_matches += matches.size();
      }
      {
        PhaseTimer timer(timing_, profile_.nwa_trie_end_state_ms);
        if (timing_) profile_.nwa_trie_end_states += ends.size();
        for (uint32_t e : ends) {
          if (token) add_leaves_at_end_state(nodes, e, *token);
          auto& list = output[e];
          list.insert(list.end(), nodes.begin(), nodes.end());
        }
      }
      PhaseTimer timer(timing_, profile_.nwa_trie_match_process_ms);
      for (const lexer::TokenizerMatch& m : matches) {
        const size_t z = offset + m.width;
        if (z == length && token) {
          bool covered = false;
          if (deterministic()) {
            for (uint32_t e : ends) {
              const auto futures = possible_future_terminals_for_state(e);
              if (std::find(futures.begin(), futures.end(), m.id) != futures.end()) {
                covered = true;
                break;
              }
            }
          }
          if (!covered) {
            profile_.nwa_match_transition_additions += nodes.size();
            add_leaf_token_from_sources(nodes, m.id, *token);
          }
        }
        std::optional<weight::Weight> w;
        {
          PhaseTimer cw_timer(timing_, profile_.nwa_trie_continuation_weight_ms);
          w = continuation_weight_for_match(child, token, m.id, m.end_state, segment.subspan(z));
        }
        if (!w || w->is_empty()) continue;
        NodesByTokenizerState& at_z = pending_by_offset[z];
        std::optional<uint32_t> boundary;
        for (const auto& [s, list] : at_z) {
          if (!list.empty()) {
            boundary = list.front();
            break;
          }
        }
        if (!boundary) {
          boundary = nwa_->add_state();
          auto resets = tokenizer_->deterministic_reset_states();
          // A lexer without dispatch roots restarts in its start state: with
          // no reset state the boundary node would be open nowhere and every
          // token crossing it would be lost.
          if (resets.empty()) resets.push_back(0);
          for (uint32_t r : resets) at_z[r].push_back(*boundary);
        }
        profile_.nwa_match_transition_additions += nodes.size();
        add_match_from_sources(nodes, m.id, *boundary, *w);
      }
    }
  }
  return output;
}

bool TerminalNwaBuilder::subtree_loops_on(const vocab::VocabPrefixTreeNode& node, uint32_t state) {
  const lexer::U8Set bytes = lexer::U8Set::from_words(node.subtree_bytes);
  if (flat_table_) {
    for (uint8_t b : bytes) {
      const size_t index = static_cast<size_t>(state) * 256 + b;
      ZORVANE_ASSERT(index < flat_table_->size(), "flat table index {} out of bounds", index);
      if ((*flat_table_)[index] != state) return false;
    }
    return true;
  }
  auto [it, inserted] = self_loop_bytes_by_state_.try_emplace(state);
  if (inserted) {
    it->second = tokenizer_->self_loop_bytes(state);
    profile_.nwa_trie_self_loop_cache_misses += 1;
  }
  return bytes.is_subset(it->second);
}

void TerminalNwaBuilder::build_from_trie(const vocab::VocabPrefixTreeNode& node, const NodesByTokenizerState& open) {
  // Depth-first in child order, as a recursion would go, but on an explicit
  // stack: deep token chains must not overflow the call stack.
  struct Frame {
    const vocab::VocabPrefixTreeNode* node;
    NodesByTokenizerState open;
    size_t next_child = 0;
    bool classified = false;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{&node, open});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const vocab::VocabPrefixTreeNode& current = *frame.node;
    if (!frame.classified) {
      frame.classified = true;
      if (self_loop_subtree_skip_ && !classify_self_loops(current, frame.open)) {
        stack.pop_back();
        continue;
      }
    }
    if (frame.next_child >= current.children.size()) {
      stack.pop_back();
      continue;
    }
    const vocab::VocabPrefixTreeNode& child = current.children[frame.next_child++];
    const size_t parent_length = current.prefix.size();
    ZORVANE_ASSERT(child.prefix.size() > parent_length, "prefix-tree child is not longer than its parent");
    const std::span<const uint8_t> segment(child.prefix.data() + parent_length, child.prefix.size() - parent_length);
    NodesByTokenizerState next = process_child_segment(segment, child, frame.open);
    // `frame` may dangle after the push below.
    if (!next.empty()) stack.push_back(Frame{&child, std::move(next)});
  }
}

bool TerminalNwaBuilder::classify_self_loops(const vocab::VocabPrefixTreeNode& node, NodesByTokenizerState& open) {
  NodesByTokenizerState staying;
  NodesByTokenizerState skipped;
  {
    PhaseTimer timer(timing_, profile_.nwa_trie_self_loop_ms);
    for (auto& [state, nodes] : open) {
      profile_.nwa_trie_self_loop_source_nodes += nodes.size();
      bool skip = false;
      if (deterministic()) {
        profile_.nwa_trie_self_loop_checks += 1;
        skip = subtree_loops_on(node, state);
      }
      if (skip) {
        profile_.nwa_trie_self_loop_skips += 1;
        profile_.nwa_trie_self_loop_skipped_source_nodes += nodes.size();
        skipped.emplace(state, std::move(nodes));
      } else {
        staying.emplace(state, std::move(nodes));
      }
    }
  }
  if (!skipped.empty()) {
    weight::TokenSet below = to_token_set(node.reachable_token_ids);
    if (node.has_token) {
      below = weight::TokenSet::set_difference(below, weight::TokenSet::single(static_cast<uint32_t>(node.token_id)));
    }
    if (!below.is_empty()) {
      const weight::Weight w =
          num_tsids_ == 0 ? weight::Weight::empty() : weight::Weight::from_uniform(0, num_tsids_ - 1, std::move(below));
      for (const auto& [state, nodes] : skipped) add_future_weighted_match_from_sources(nodes, state, w);
    }
  }
  open = std::move(staying);
  return !open.empty();
}

}  // namespace zorvane::terminal_dwa::l2p::nwa_builder
