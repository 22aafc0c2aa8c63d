// The helpers of the residual kernel's exploration of the lexer.
//
// `Projected` walks projected configurations: a terminal group (active
// terminals with equal member sets of lexer states) together with the lexer
// states that still matter for it. A one-state configuration is stored
// inline and stepped through the state-major transition table and the
// precomputed root rows (`SparseRoots`); only many-state configurations call
// the lexer's step-all. Configuration ids are dense in interning order; one
// id space for both kinds; kNoTarget is the dead configuration.
//
// `ReverseSubsets` determinises the reverse of a machine lazily over subsets
// of its states: `prepend_symbol(S, a)` is the set of states whose edge on a
// lands in S, memoised per (subset, symbol), computed from predecessor lists
// (or, in source-scan mode, by scanning the column's domain).
//
// All three belong to one kernel call; nothing is shared between threads.
// `Many` lists and subsets are reference-counted so that a list can be read
// while the tables grow. Out-of-range indexes are internal invariant
// failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/minimise_seeded.hpp"

namespace zorvane::terminal_dwa::l1::projected {

// The states of a configuration: one state inline (`many` null), or a
// shared ascending list of two or more.
struct ConfigStates {
  uint32_t single = 0;
  std::shared_ptr<const std::vector<uint32_t>> many;
  bool is_single() const { return many == nullptr; }
};

struct ProjectedConfig {
  uint32_t group = 0;
  ConfigStates states;
};

// Rows of (group, configuration) pairs, ascending by group, at most one pair
// per group; row r is pairs[offsets[r] .. offsets[r + 1]).
struct SparseRoots {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  std::vector<uint32_t> offsets = {0};

  static SparseRoots from_rows(std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rows);
  size_t row_count() const { return offsets.size() - 1; }
  std::span<const std::pair<uint32_t, uint32_t>> row(size_t r) const {
    return std::span(pairs).subspan(offsets[r], offsets[r + 1] - offsets[r]);
  }
  // The configuration of `group` in row r, or kNoTarget.
  uint32_t lookup(size_t r, uint32_t group) const;
};

class Projected {
 public:
  // The scanner over one partition: the lexer, one flag per terminal id (a
  // terminal past the list is inactive) and the state-major table (256
  // entries per lexer state).
  Projected(const lexer::Tokenizer& tokenizer, std::span<const uint8_t> active_terminal_flags,
            std::span<const uint32_t> transition_table);
  // An assembled machine (the direct construction): tables given whole.
  Projected(const lexer::Tokenizer& tokenizer, std::span<const uint8_t> active_terminal_flags,
            std::span<const uint32_t> transition_table, std::vector<uint32_t> active_terminals,
            std::vector<size_t> active_terminal_groups, std::vector<size_t> terminal_group,
            std::vector<ProjectedConfig> configs, ProjectedEdges expansions, size_t group_count);

  uint32_t intern_singleton(uint32_t group, uint32_t state);
  uint32_t intern_filtered(uint32_t group, std::vector<uint32_t> states);
  uint32_t intern(uint32_t group, std::span<const uint32_t> states);
  uint32_t step(uint32_t config, uint8_t byte, const SparseRoots& roots);
  std::vector<std::pair<uint32_t, uint32_t>> root_sparse_row(uint32_t state);

  size_t config_count() const { return configs_.size(); }
  const std::vector<ProjectedConfig>& configs() const { return configs_; }
  ProjectedEdges& expansions() { return expansions_; }
  const ProjectedEdges& expansions() const { return expansions_; }
  const std::vector<std::vector<uint32_t>>& signatures() const { return signatures_; }
  const std::vector<uint32_t>& active_terminals() const { return active_terminals_; }
  const std::vector<size_t>& active_terminal_groups() const { return active_terminal_groups_; }
  const std::vector<size_t>& terminal_group() const { return terminal_group_; }
  size_t group_count() const { return group_members_.size(); }
  bool is_member(uint32_t group, uint32_t state) const {
    return (group_members_[group][state / 64] >> (state % 64) & 1) != 0;
  }
  size_t root_closure_states = 0;
  size_t root_memberships = 0;

 private:
  struct SetKey {
    uint32_t group;
    std::shared_ptr<const std::vector<uint32_t>> states;
  };
  struct SetHash {
    size_t operator()(const SetKey& k) const;
  };
  struct SetEq {
    bool operator()(const SetKey& a, const SetKey& b) const {
      return a.group == b.group && *a.states == *b.states;
    }
  };

  uint32_t append_config(uint32_t group, ConfigStates states);

  const lexer::Tokenizer* tokenizer_;
  std::span<const uint8_t> active_flags_;
  std::span<const uint32_t> transition_table_;
  std::vector<std::vector<uint32_t>> signatures_;
  std::vector<std::vector<uint64_t>> group_members_;
  std::vector<uint32_t> active_terminals_;
  std::vector<size_t> active_terminal_groups_;
  std::vector<size_t> terminal_group_;
  std::vector<ProjectedConfig> configs_;
  ProjectedEdges expansions_;
  absl::flat_hash_map<uint64_t, uint32_t> singleton_ids_;
  absl::flat_hash_map<SetKey, uint32_t, SetHash, SetEq> set_ids_;
  std::shared_ptr<const lexer::SingletonEpsilonClosures> closures_;
};

// Active terminal signature of a lexer state: the matched and possible-future
// terminals of the state whose flag is set, ascending and distinct.
std::vector<uint32_t> active_terminal_signature(const lexer::Tokenizer& tokenizer, uint32_t state,
                                                std::span<const uint8_t> active_terminal_flags);

// The inverse of one symbol's column (target per element, kNoTarget for none).
struct ReverseColumn {
  std::vector<uint32_t> offsets;       // element_count + 1 prefix sums of in-degrees
  std::vector<uint32_t> predecessors;  // grouped by target, ascending within each
  std::vector<uint64_t> domain;        // elements with a transition
  std::vector<uint64_t> targets;       // elements that are some element's target
  size_t target_count = 0;
};

class ReverseSubsets {
 public:
  // Not computed yet (kNoTarget - 1, since kNoTarget is a valid "none").
  static constexpr uint32_t kPending = 0xFFFFFFFEu;

  // One column per symbol over elements 0..element_count. The universe
  // subset is interned first and has id 0. `columns` must outlive this.
  ReverseSubsets(std::span<const std::vector<uint32_t>> columns, size_t element_count, bool source_scan);

  uint32_t intern(std::vector<uint64_t> bits);
  uint32_t prepend_symbol(uint32_t subset, size_t symbol);

  size_t subset_count() const { return subsets_.size(); }
  size_t symbol_count() const { return symbol_count_; }
  size_t element_count() const { return element_count_; }
  bool contains(uint32_t subset, size_t element) const {
    return ((*subsets_[subset])[element / 64] >> (element % 64) & 1) != 0;
  }
  const std::vector<uint64_t>& subset(uint32_t id) const { return *subsets_[id]; }
  const std::vector<uint32_t>& preimages() const { return preimages_; }
  const ReverseColumn& column(size_t symbol) const { return columns_[symbol]; }

  size_t preimages_computed = 0;
  size_t target_visits = 0;
  size_t predecessor_visits = 0;

 private:
  std::vector<ReverseColumn> columns_;
  std::vector<std::shared_ptr<const std::vector<uint64_t>>> subsets_;
  std::vector<uint32_t> preimages_;
  std::span<const std::vector<uint32_t>> source_columns_;
  absl::flat_hash_map<uint64_t, uint32_t> first_by_hash_;
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> more_by_hash_;
  size_t element_count_;
  size_t symbol_count_;
  size_t words_;
  bool source_scan_;
};

}  // namespace zorvane::terminal_dwa::l1::projected
