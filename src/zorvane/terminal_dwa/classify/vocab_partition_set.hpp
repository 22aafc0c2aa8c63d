// The vocabulary partition set: the process-wide, ordered list of rules (one
// byte regex per partition, first match decides). Without configuration it
// holds the nine default rules "p0".."p8" (whose classification the fast
// char-type classifier carries out); ZORVANE_VOCAB_PARTITION_REGEXES replaces
// them with up to 31 user rules (a JSON array of strings or {"regex", "name"}
// objects, or one regex per line) plus an implicit "rest" rule matching
// everything.
//
// Per partition the set also yields its effective DFA: the byte strings the
// rule matches and no earlier rule matches, built lazily once per partition.
//
// Errors: a bad variable or a rule that does not compile is an Error from
// `vocab_partition_set` (not cached: a later call tries again); nothing
// aborts. Thread-safety: the set is built once under a mutex and then read
// without locks; effective DFAs are built once per slot under a mutex and
// shared by reference counting.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvane/error/error.hpp"
#include "zorvane/regex/derivative.hpp"
#include "zorvane/terminal_dwa/classify/vocab_partition_dfa.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa {

inline constexpr const char* kVocabPartitionRegexesVar = util::switches::names::vocab_partition_regexes;
inline constexpr size_t kMaxExplicitVocabPartitionRules = 31;

struct VocabPartitionRule {
  std::string name;
  std::string regex;
  uint8_t id = 0;
  bool operator==(const VocabPartitionRule&) const = default;
};

struct VocabPartitionLanguage {
  std::string name;
  std::string regex;
  std::vector<std::string> earlier_regexes;

  // The rule's regex, minus everything an earlier rule matches, in byte mode.
  [[nodiscard]] Result<regex::RegexExpr> compile_effective_regex() const;
};

struct VocabPartitionRules {
  std::vector<VocabPartitionRule> rules;
  bool from_environment = false;
};

// The nine default rules, ids 0..8 in rule order p8, p7, p2, p3, p4, p6, p5, p0, p1.
std::vector<VocabPartitionRule> default_vocab_partition_rules();
// Reads a variable value (nullopt: unset) into rules.
[[nodiscard]] Result<VocabPartitionRules> parse_vocab_partition_rules(
    std::optional<std::string_view> value);
// Reads ZORVANE_VOCAB_PARTITION_REGEXES.
[[nodiscard]] Result<VocabPartitionRules> custom_vocab_partition_rules();

class VocabPartitionSet {
 public:
  const std::vector<VocabPartitionLanguage>& languages() const { return languages_; }
  const std::vector<std::pair<uint8_t, VocabPartitionDfa>>& rule_dfas() const {
    return rule_dfas_;
  }
  bool from_environment() const { return from_environment_; }

  // The id of the first rule accepting `token` (nullopt: none does, which
  // cannot happen for an environment set thanks to its rest rule).
  std::optional<uint8_t> classify_by_rules(std::span<const uint8_t> token) const;

  // The shared effective DFA of `id`; nullptr when `id` is not a partition.
  [[nodiscard]] Result<std::shared_ptr<const VocabPartitionDfa>> effective_dfa(size_t id) const;

 private:
  friend Result<std::shared_ptr<const VocabPartitionSet>> compile_vocab_partition_set(
      const VocabPartitionRules& rules);

  std::vector<VocabPartitionLanguage> languages_;
  std::vector<std::pair<uint8_t, VocabPartitionDfa>> rule_dfas_;
  bool from_environment_ = false;
  mutable std::mutex effective_mutex_;
  mutable std::vector<std::shared_ptr<const VocabPartitionDfa>> effective_;
};

[[nodiscard]] Result<std::shared_ptr<const VocabPartitionSet>> compile_vocab_partition_set(
    const VocabPartitionRules& rules);

// The process-wide set; the first successful call builds it. A failure is
// "failed to initialize regex vocabulary partitions: {}".
[[nodiscard]] Result<std::shared_ptr<const VocabPartitionSet>> vocab_partition_set();

// The effective DFA of a partition of the process-wide set (nullptr: not a
// partition id).
[[nodiscard]] Result<std::shared_ptr<const VocabPartitionDfa>> vocab_partition_effective_dfa(
    size_t id);

}  // namespace zorvane::terminal_dwa
