// Configurations of a lexer with epsilon edges and the machinery the NFA
// analyses share: a configuration is a set of raw lexer states, held as an
// ascending duplicate-free u32 list (the empty one included) and given a
// dense id in order of first interning. Here live the two interners, the
// byte trie of a token list, the cached transition of a configuration on a
// byte, the three walks that push configurations along a byte trie, and the
// terminal-group lists of a configuration.
//
// Budgets that run out are ordinary results (`TokenBoundedAnalysisWork`);
// broken invariants (ids outside their tables) unwind as internal invariant
// failures. Everything here mutates its context and is single-threaded; a
// context, interner or visited set is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::terminal_dwa::state_equivalence::nfa {

inline constexpr uint32_t kNoConfig = 0xFFFFFFFFu;

using Config = std::vector<uint32_t>;
using ConfigList = std::vector<Config>;

// Fast non-cryptographic hash over the member count, then the members.
uint64_t config_hash(std::span<const uint32_t> config);
struct ConfigHash {
  size_t operator()(const Config& c) const { return static_cast<size_t>(config_hash(c)); }
};
using ConfigIds = std::unordered_map<Config, uint32_t, ConfigHash>;

// Returns the id of `config`, appending it to `list` when new.
uint32_t intern_config(Config config, ConfigIds& ids, ConfigList& list);

// Keeps only hashes and ids: each configuration is stored once, in the list
// the caller passes to every call.
class RelevantConfigInterner {
 public:
  uint32_t intern(Config config, ConfigList& list);

 private:
  std::unordered_map<uint64_t, std::vector<uint32_t>> buckets_;
};

// One node per distinct token prefix; node 0 is the empty prefix and every
// child's index exceeds its parent's. No end-of-token marks.
struct ByteTrieNode {
  std::vector<std::pair<uint8_t, uint32_t>> edges;
  bool operator==(const ByteTrieNode&) const = default;
};
using ByteTrie = std::vector<ByteTrieNode>;

// Any order; a node's edges in order of first occurrence of their byte.
ByteTrie build_byte_trie(std::span<const std::string> tokens);
// Tokens ascending (duplicates allowed); edges come out ascending.
ByteTrie build_byte_trie_sorted(std::span<const std::string> tokens);

struct TokenBoundedAnalysisBudget {
  uint64_t max_configurations = 0;
  uint64_t max_trie_visits = 0;
};

struct TokenBoundedAnalysisWork {
  uint64_t configurations = 0;
  uint64_t trie_visits = 0;
  bool operator==(const TokenBoundedAnalysisWork&) const = default;
  // "TokenBoundedAnalysisWork { configurations: 3, trie_visits: 7 }"
  std::string debug() const;
};

// State shared by the transition cache and the walks; the caller owns it and
// keeps it across calls so ids and cached transitions carry over.
struct ConfigExpansionContext {
  const lexer::Tokenizer* tokenizer = nullptr;
  // raw state * 256 + byte -> raw target or kNoConfig; absent: ask the tokenizer.
  std::shared_ptr<const std::vector<uint32_t>> flat_transitions;
  ConfigList config_list;
  ConfigIds config_ids;
  std::vector<uint32_t> transition_targets;  // config * 256 + byte
  std::vector<uint8_t> transition_known;
  // Per raw state: the configuration standing for it (its closure). When
  // set, a one-state configuration steps straight to its target's entry.
  const std::vector<uint32_t>* raw_start_configs = nullptr;
  std::shared_ptr<const lexer::SingletonEpsilonClosures> closures;
  // Per raw state; when set, only states marked true enter a configuration.
  const std::vector<bool>* raw_filter = nullptr;
  std::vector<uint32_t> raw_marks;
  uint32_t raw_generation = 0;

  // Empty context over `tokenizer`, with its closure table and raw stamps.
  static ConfigExpansionContext for_tokenizer(const lexer::Tokenizer& tokenizer,
                                              std::shared_ptr<const std::vector<uint32_t>> flat_transitions);
  uint32_t raw_transition(uint32_t state, uint8_t byte) const;
  // Grows the transition slots to cover every interned configuration.
  void cover_configs();
};

// The configuration reached from `config` on `byte` (kNoConfig when no
// member moves, or every target is filtered out); computed once per slot.
uint32_t ensure_config_transition(ConfigExpansionContext& ctx, uint32_t config, uint8_t byte);

// Breadth-first by trie node from `roots`: the number of trie visits made,
// or the work counters when the budget ran out.
std::variant<uint64_t, TokenBoundedAnalysisWork> expand_trie_frontiers(
    ConfigExpansionContext& ctx, std::span<const uint32_t> roots, const ByteTrie& trie,
    const std::optional<TokenBoundedAnalysisBudget>& budget, uint64_t base_visits);

struct PairHash {
  size_t operator()(const std::pair<uint32_t, size_t>& p) const {
    return static_cast<size_t>((uint64_t{p.first} * 0x9E3779B97F4A7C15ull) ^ (p.second * 0x517CC1B727220A95ull));
  }
};
using VisitedPairs = std::unordered_set<std::pair<uint32_t, size_t>, PairHash>;

// Depth-first over (configuration, node) pairs; pairs already in `visited`
// are not walked again.
void expand_trie_from_config(ConfigExpansionContext& ctx, uint32_t start, const ByteTrie& trie, VisitedPairs& visited);
// As above under a budget: absent when done, else the work counters.
std::optional<TokenBoundedAnalysisWork> expand_trie_from_config_budgeted(ConfigExpansionContext& ctx, uint32_t start,
                                                                         const ByteTrie& trie, VisitedPairs& visited,
                                                                         uint64_t max_configurations,
                                                                         uint64_t max_trie_visits,
                                                                         uint64_t base_visits);

// Matched (or possible-future) group ids of the states, kept to the filter
// when given, ascending without duplicates.
std::vector<uint64_t> filtered_config_groups(const lexer::Tokenizer& tokenizer, std::span<const uint32_t> states,
                                             const std::vector<bool>* group_filter, bool matched);

// Per raw state: some matched or possible-future terminal is active.
std::vector<bool> raw_active_language_states(const lexer::Tokenizer& tokenizer,
                                             const std::vector<bool>& active_terminals);

// The closure entry of a raw state; unwinds with "singleton epsilon closure
// state out of range" past the table.
std::span<const uint32_t> closure_of(const lexer::SingletonEpsilonClosures& closures, uint32_t state);

}  // namespace zorvane::terminal_dwa::state_equivalence::nfa
