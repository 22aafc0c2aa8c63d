// Char-type regular partition: ten ordered byte-level rules that send every
// vocabulary token to one of nine cells p0 to p8 (ASCII words, numbers,
// other words, short and long punctuation runs, signs, JSON-structure
// fragments, mixed tokens), compiled together into one lexer so a token is
// classified in one pass over its bytes. The first rule that matches the
// whole token wins; rule 9 matches every byte string.
//
// Specs are cached process-wide per structural-boundary flag (thresholds in
// the key are ignored: the partitioner applies them itself). The rules and
// the automaton are built once per spec on first use; afterwards
// `partition_index` takes no lock. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/util/once_cell.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::lexer {
class Tokenizer;
}

namespace zorvane::terminal_dwa::classify {

struct RegularPartitionCell {
  std::string label;  // "p{}"
  size_t index = 0;
};

struct RegularPartitionRule {
  lexer::Expr expr;
  size_t partition = 0;
};

struct CharTypeRegularPartitionKey {
  std::optional<size_t> p0_threshold, p1_threshold, p2_threshold, p4_threshold;
  bool structural_boundary_lexical_partition = true;
};

class RegularPartitionSpec {
 public:
  explicit RegularPartitionSpec(bool structural_boundary);

  const std::vector<RegularPartitionCell>& cells() const { return cells_; }
  size_t partition_count() const { return cells_.size(); }
  const char* name() const { return "char_type_regular"; }
  bool structural_boundary_lexical_partition() const { return structural_boundary_; }

  const std::vector<RegularPartitionRule>& rules() const;
  const std::shared_ptr<const lexer::Tokenizer>& automaton() const;
  // The partition of the first matching rule. Unwinds (internal invariant)
  // with "regular partition {} lost coverage for bytes={}" or "regular
  // partition {} does not cover bytes={}" on a broken automaton.
  size_t partition_index(std::span<const uint8_t> token) const;

 private:
  std::vector<RegularPartitionCell> cells_;
  bool structural_boundary_;
  util::OnceCell<std::vector<RegularPartitionRule>> rules_;
  util::OnceCell<std::shared_ptr<const lexer::Tokenizer>> automaton_;
};

std::shared_ptr<const RegularPartitionSpec> char_type_regular_partition(const CharTypeRegularPartitionKey& key);

bool is_word_scalar(uint32_t c);
bool is_alpha_scalar(uint32_t c);
// Exactly the UTF-8 encodings of one scalar value (surrogates excluded) for
// which the predicate holds.
lexer::Expr unicode_scalar_predicate_expr(const std::function<bool(uint32_t)>& predicate);
// No alternative: the empty byte class; one: itself; more: a Choice.
lexer::Expr choice(std::vector<lexer::Expr> alternatives);
// The ten rule languages, rule 0 first.
std::vector<lexer::Expr> build_char_type_raw_languages(bool structural_boundary);
std::vector<RegularPartitionRule> build_char_type_regular_rules(bool structural_boundary);

// One list of token ids (ascending) per partition: the nine cells, then one
// overflow partition for each of p0, p1, p2 and p4 that has a long-token
// threshold, in that order (a token of that cell longer than the threshold,
// in bytes, goes there). Thresholds come from
// ZORVANE_P{0,1,2,4}_LONG_TOKEN_OVERFLOW_THRESHOLD, read on every call.
struct LongTokenThresholds {
  std::optional<size_t> p0, p1, p2, p4;
};
// Unset (or not valid text): p0 16, p1 20, p4 32 with `overflow`, none
// without; p2 the caller's default. Set: an unsigned decimal (one leading
// "+", no trimming); 0, empty or unparsable mean no threshold.
LongTokenThresholds long_token_overflow_thresholds(bool overflow, std::optional<size_t> p2_default);
std::vector<std::vector<uint32_t>> partition_vocab_char_type_tokens(const vocab::Vocab& vocab, bool overflow,
                                                                    std::optional<size_t> p2_default);

}  // namespace zorvane::terminal_dwa::classify
