#include "zorvane/terminal_dwa/classify/exact_boundary.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::classify {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

bool meets(const lexer::BitSet& a, const lexer::BitSet& b) { return !a.is_disjoint(b); }

bool any_future_in(const lexer::Tokenizer& tok, std::span<const uint32_t> states, const lexer::BitSet& set) {
  return std::any_of(states.begin(), states.end(),
                     [&](uint32_t s) { return meets(tok.possible_future_terminals(s), set); });
}

bool any_match_in(const lexer::Tokenizer& tok, std::span<const uint32_t> states, const lexer::BitSet& set) {
  return std::any_of(states.begin(), states.end(),
                     [&](uint32_t s) { return meets(tok.matched_terminal_bitset(s), set); });
}

lexer::BitSet allowed_follows(const lexer::BitSet& active, const DisallowedFollowMap* disallowed, uint32_t a) {
  lexer::BitSet out = active;
  if (disallowed != nullptr) {
    if (auto it = disallowed->find(a); it != disallowed->end()) {
      for (uint64_t t : it->second.iter()) {
        if (t < out.len()) out.clear(t);
      }
    }
  }
  return out;
}

bool compile_profile_enabled() {
  return util::switches::profile_compile() || util::switches::profile_compile_summary();
}

// The active-suffix prefilter of a deterministic lexer: some inner position
// i, read from state 0, reaches a match of an active terminal or ends while
// one is still possible.
bool prefilter_selects(const SharedClassifyBytesets& bs, std::span<const uint8_t> t,
                       const std::array<bool, 256>& reset_first_bytes, std::span<const uint64_t> active_words,
                       const std::vector<bool>& match_table) {
  const uint32_t n = bs.num_states;
  const size_t w = std::min(bs.words_per_terminal_set, active_words.size());
  for (size_t i = 1; i < t.size(); ++i) {
    if (!reset_first_bytes[t[i]]) continue;
    uint32_t s = 0;
    bool ok = true;
    for (size_t k = i; k < t.size(); ++k) {
      if (!words_meet(bs.future_row(s), active_words.data(), w)) {
        ok = false;
        break;
      }
      s = bs.dense_transitions[size_t{t[k]} * n + s];
      if (s == kNone || s >= n) {
        ok = false;
        break;
      }
      if (match_table[s]) return true;
    }
    if (ok && words_meet(bs.future_row(s), active_words.data(), w)) return true;
  }
  return false;
}

struct PrefixNode {
  std::vector<std::pair<uint8_t, uint32_t>> children;  // insertion order
  std::vector<uint32_t> completed;                     // active terminals, first-found order
  std::optional<lexer::BitSet> allowed;
};

}  // namespace

bool suffix_has_allowed_l2p_follow_from_reset(const lexer::Tokenizer& tok, std::span<const uint8_t> y,
                                              const lexer::BitSet& allowed) {
  if (allowed.is_empty() || tok.num_states() == 0) return false;
  lexer::StateIdList s = tok.execute_from_state_end_only({}, 0);
  for (uint8_t b : y) {
    if (s.empty() || !any_future_in(tok, s, allowed)) return false;
    s = tok.step_all(s, b);
    if (s.empty()) return false;
    if (any_match_in(tok, s, allowed)) return true;
  }
  return any_future_in(tok, s, allowed);
}

bool token_has_exact_active_l2p_boundary(const lexer::Tokenizer& tok, std::span<const uint8_t> t,
                                         const lexer::BitSet& active, const DisallowedFollowMap* disallowed,
                                         std::span<const uint32_t> starts) {
  if (t.size() < 2) return false;
  lexer::StateIdList s = tok.epsilon_closure_states(starts);
  std::map<std::pair<uint32_t, size_t>, bool> memo;
  for (size_t p = 0; p + 2 <= t.size(); ++p) {
    s = tok.step_all(s, t[p]);
    if (s.empty()) return false;
    for (uint32_t q : s) {
      for (uint64_t a : tok.matched_terminal_bitset(q).iter()) {
        if (!active.contains(a)) continue;
        auto [it, fresh] = memo.emplace(std::pair<uint32_t, size_t>(static_cast<uint32_t>(a), p + 1), false);
        if (fresh) {
          it->second = suffix_has_allowed_l2p_follow_from_reset(
              tok, t.subspan(p + 1), allowed_follows(active, disallowed, static_cast<uint32_t>(a)));
        }
        if (it->second) return true;
      }
    }
  }
  return false;
}

void assert_exact_boundary_batch_matches_scalar_reference(const lexer::Tokenizer& tok,
                                                          const std::vector<std::span<const uint8_t>>& tokens,
                                                          const lexer::BitSet& active,
                                                          const DisallowedFollowMap* disallowed,
                                                          std::span<const uint32_t> starts,
                                                          const std::vector<bool>& flags) {
  if (!util::switches::exact_l2p_boundary_strict_reference()) return;
  for (size_t i = 0; i < std::min(tokens.size(), flags.size()); ++i) {
    const bool reference = token_has_exact_active_l2p_boundary(tok, tokens[i], active, disallowed, starts);
    ZORVANE_ASSERT(reference == flags[i],
                   "exact L2P boundary batch differed from scalar reference at token index {}: bytes=[{}] fast={} "
                   "reference={}",
                   i, fmt::join(tokens[i], ", "), static_cast<bool>(flags[i]), reference);
  }
}

std::vector<bool> tokens_have_exact_active_l2p_boundary(const lexer::Tokenizer& tok,
                                                        const SharedClassifyBytesets& bs,
                                                        std::span<const uint32_t> starts,
                                                        const std::array<bool, 256>& reset_first_bytes,
                                                        const lexer::BitSet& active,
                                                        const DisallowedFollowMap* disallowed,
                                                        const std::vector<std::span<const uint8_t>>& tokens,
                                                        ExactBoundaryBatchStats* stats) {
  const auto start = std::chrono::steady_clock::now();
  const uint32_t n = bs.num_states;
  const bool deterministic = !bs.has_epsilon_transitions;
  std::vector<bool> result(tokens.size(), false);
  if (n == 0) return result;

  // Match table and candidate selection.
  std::vector<bool> match_table(n, false);
  for (uint64_t a : active.iter()) {
    if (a >= bs.terminal_match_states.size()) break;
    for (uint32_t s : *bs.terminal_match_states[a]) match_table[s] = true;
  }
  std::vector<size_t> selected;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].size() < 2) continue;
    if (!deterministic || prefilter_selects(bs, tokens[i], reset_first_bytes, active.words(), match_table)) {
      selected.push_back(i);
    }
  }
  const double prefilter_ms = util::elapsed_ms(start);

  // Trie of the selected tokens' proper prefixes.
  const auto trie_start = std::chrono::steady_clock::now();
  std::vector<PrefixNode> nodes(1);
  std::vector<size_t> path_offsets{0};
  std::vector<uint32_t> paths;
  for (size_t i : selected) {
    uint32_t v = 0;
    for (size_t k = 0; k + 1 < tokens[i].size(); ++k) {
      const uint8_t b = tokens[i][k];
      auto& ch = nodes[v].children;
      auto it = std::find_if(ch.begin(), ch.end(), [b](const auto& e) { return e.first == b; });
      if (it != ch.end()) {
        v = it->second;
      } else {
        const auto id = static_cast<uint32_t>(nodes.size());
        nodes[v].children.push_back({b, id});
        nodes.emplace_back();
        v = id;
      }
      paths.push_back(v);
    }
    path_offsets.push_back(paths.size());
  }
  // Follow classes: class 0 is the whole active set; every distinct
  // non-empty disallowed set of an active terminal gets the next class.
  std::vector<lexer::BitSet> classes{active};
  std::vector<uint32_t> class_of(active.len(), kNone);
  for (uint64_t a : active.iter()) {
    class_of[a] = 0;
    if (disallowed == nullptr) continue;
    auto it = disallowed->find(static_cast<uint32_t>(a));
    if (it == disallowed->end() || it->second.is_empty()) continue;
    const lexer::BitSet set = allowed_follows(active, disallowed, static_cast<uint32_t>(a));
    auto found = std::find(classes.begin() + 1, classes.end(), set);
    class_of[a] = static_cast<uint32_t>(found - classes.begin());
    if (found == classes.end()) classes.push_back(set);
  }
  const double trie_ms = util::elapsed_ms(trie_start);

  // Populate: every trie edge steps the union of the start states once. An
  // explicit stack keeps long tokens from deepening the call stack.
  const auto populate_start = std::chrono::steady_clock::now();
  size_t states_scanned = 0, reached_states = 0, finalizer_terminals_scanned = 0;
  std::vector<uint32_t> stamp(n, 0);
  uint32_t generation = 0;
  struct Frame {
    uint32_t node;
    lexer::StateIdList states;
  };
  std::vector<Frame> stack;
  stack.push_back({0, deterministic ? lexer::StateIdList(starts.begin(), starts.end())
                                    : tok.epsilon_closure_states(starts)});
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    for (const auto& [byte, child] : nodes[frame.node].children) {
      lexer::StateIdList next;
      states_scanned += frame.states.size();
      if (deterministic) {
        if (++generation == 0) {
          std::fill(stamp.begin(), stamp.end(), 0);
          generation = 1;
        }
        for (uint32_t s : frame.states) {
          const uint32_t t = bs.dense_transitions[size_t{byte} * n + s];
          if (t == kNone || t >= n || stamp[t] == generation) continue;
          stamp[t] = generation;
          next.push_back(t);
        }
      } else {
        next = tok.step_all(frame.states, byte);
      }
      reached_states += next.size();
      auto& node = nodes[child];
      std::vector<bool> class_seen(classes.size(), false);
      for (uint32_t s : next) {
        for (uint64_t a : tok.matched_terminal_bitset(s).iter()) {
          ++finalizer_terminals_scanned;
          if (!active.contains(a) || std::find(node.completed.begin(), node.completed.end(), a) != node.completed.end()) {
            continue;
          }
          node.completed.push_back(static_cast<uint32_t>(a));
          const uint32_t c = class_of[a];
          if (class_seen[c]) continue;
          class_seen[c] = true;
          if (!node.allowed) {
            node.allowed = classes[c];
          } else {
            node.allowed->union_with(classes[c]);
          }
        }
      }
      if (!next.empty()) stack.push_back({child, std::move(next)});
    }
  }
  const double populate_ms = util::elapsed_ms(populate_start);

  // Evaluate: a token is a boundary token at its first prefix whose
  // completed terminals admit a follower that the rest begins or completes.
  const auto evaluate_start = std::chrono::steady_clock::now();
  size_t prefix_checks = 0, suffixes_with_terminals = 0;
  for (size_t j = 0; j < selected.size(); ++j) {
    const auto token = tokens[selected[j]];
    for (size_t k = 1; k < token.size(); ++k) {
      const auto& node = nodes[paths[path_offsets[j] + k - 1]];
      if (!node.allowed) continue;
      ++prefix_checks;
      if (suffix_has_allowed_l2p_follow_from_reset(tok, token.subspan(k), *node.allowed)) {
        ++suffixes_with_terminals;
        result[selected[j]] = true;
        break;
      }
    }
  }
  const double evaluate_ms = util::elapsed_ms(evaluate_start);
  if (compile_profile_enabled()) {
    util::ProfileLine("exact_boundary_batch")
        .kv("tokens", selected.size())
        .kv("scanner_states", n)
        .kv("start_states", starts.size())
        .kv("nodes", nodes.size())
        .kv("follow_classes", classes.size())
        .kv("states_scanned", states_scanned)
        .kv("reached_states", reached_states)
        .kv("finalizer_terminals_scanned", finalizer_terminals_scanned)
        .kv("prefix_allowed_checks", prefix_checks)
        .kv("suffixes_evaluated", prefix_checks)
        .kv("suffixes_with_terminals", suffixes_with_terminals)
        .ms("trie_ms", trie_ms)
        .ms("populate_ms", populate_ms)
        .ms("evaluate_ms", evaluate_ms)
        .ms("total_ms", util::elapsed_ms(start))
        .emit();
  }
  std::vector<std::span<const uint8_t>> selected_tokens;
  std::vector<bool> selected_flags;
  for (size_t i : selected) {
    selected_tokens.push_back(tokens[i]);
    selected_flags.push_back(result[i]);
  }
  assert_exact_boundary_batch_matches_scalar_reference(tok, selected_tokens, active, disallowed, starts,
                                                       selected_flags);
  if (stats != nullptr) {
    stats->prefilter_ms = prefilter_ms;
    stats->selected = selected.size();
    stats->batch_ms = util::elapsed_ms(start);
  }
  return result;
}

}  // namespace zorvane::terminal_dwa::classify
