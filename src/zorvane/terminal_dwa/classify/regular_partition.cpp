#include "zorvane/terminal_dwa/classify/regular_partition.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/ast/utf8_ranges.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/char_type_partition.hpp"
#include "zorvane/terminal_dwa/classify/unicode_word_chars.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::classify {

namespace {

using lexer::Expr;
using lexer::U8Set;

bool profile_build() { return util::switches::profile_regular_partition_build(); }

Expr lit(std::string_view s) { return Expr::u8seq(s); }
Expr star(Expr e) { return Expr::repeat(std::move(e), 0, std::nullopt); }
Expr plus(Expr e) { return Expr::repeat(std::move(e), 1, std::nullopt); }
Expr dfa_of(Expr e) { return Expr::dfa(std::make_shared<const lexer::DFA>(lexer::compile_terminal_expr_dfa(std::move(e)))); }

U8Set bytes_of(std::string_view s) {
  U8Set out;
  for (char c : s) out.insert(static_cast<uint8_t>(c));
  return out;
}
U8Set ascii_ident() { return U8Set::from_range('A', 'Z').union_(U8Set::from_range('a', 'z')).union_(bytes_of("_")); }
U8Set ascii_alnum() { return U8Set::from_range('0', '9').union_(U8Set::from_range('A', 'Z')).union_(U8Set::from_range('a', 'z')); }
U8Set complement(const U8Set& s) { return U8Set::full().difference(s); }

std::string bytes_list(std::span<const uint8_t> token) { return fmt::format("[{}]", fmt::join(token, ", ")); }

// Unset or not valid text: `unset`; a positive unsigned decimal (one
// leading "+", nothing else around it): that value; anything else: none.
std::optional<size_t> threshold(const std::optional<std::string>& raw, std::optional<size_t> unset) {
  if (!raw) return unset;
  std::string_view v = *raw;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (out > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  if (out == 0) return std::nullopt;
  return static_cast<size_t>(out);
}

}  // namespace

bool is_word_scalar(uint32_t c) { return c == '_' || is_unicode_alphabetic(c) || is_unicode_numeric(c); }
bool is_alpha_scalar(uint32_t c) { return c == '_' || is_unicode_alphabetic(c); }

Expr choice(std::vector<Expr> alternatives) {
  if (alternatives.empty()) return Expr::u8class(U8Set());
  if (alternatives.size() == 1) return std::move(alternatives.front());
  return Expr::choice(std::move(alternatives));
}

Expr unicode_scalar_predicate_expr(const std::function<bool(uint32_t)>& predicate) {
  std::vector<Expr> runs;
  std::optional<uint32_t> run_start;
  uint32_t last = 0;
  auto close = [&] {
    if (!run_start) return;
    std::vector<Expr> seqs;
    for (const auto& seq : lexer::utf8_sequences(*run_start, last)) {
      std::vector<Expr> parts;
      for (uint8_t i = 0; i < seq.len; ++i) parts.push_back(Expr::u8class(U8Set::from_range(seq.ranges[i].lo, seq.ranges[i].hi)));
      seqs.push_back(Expr::seq(std::move(parts)));
    }
    runs.push_back(choice(std::move(seqs)));
    run_start.reset();
  };
  for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c == 0xD800) c = 0xE000;  // the surrogates do not interrupt a run
    if (predicate(c)) {
      if (!run_start) run_start = c;
      last = c;
    } else {
      close();
    }
  }
  close();
  return choice(std::move(runs));
}

std::vector<Expr> build_char_type_raw_languages(bool flag) {
  const auto start = std::chrono::steady_clock::now();
  const Expr any_byte = Expr::u8class(U8Set::full());
  const Expr any_bytes = Expr::shared(star(any_byte));
  auto t0 = std::chrono::steady_clock::now();
  const Expr scalar = dfa_of(unicode_scalar_predicate_expr([](uint32_t) { return true; }));
  const double any_scalar_ms = util::elapsed_ms(t0);
  const Expr valid_text = Expr::shared(star(scalar));
  t0 = std::chrono::steady_clock::now();
  const Expr word = dfa_of(unicode_scalar_predicate_expr(is_word_scalar));
  const double word_ms = util::elapsed_ms(t0);
  t0 = std::chrono::steady_clock::now();
  const Expr alpha = dfa_of(unicode_scalar_predicate_expr(is_alpha_scalar));
  const double alpha_ms = util::elapsed_ms(t0);
  const Expr opt_space = Expr::repeat(lit(" "), 0, 1);
  auto word_token = [&](Expr middle) {
    return Expr::seq({opt_space, Expr::seq({star(word), std::move(middle), star(word)})});
  };
  Expr rule3 = word_token(Expr::u8class(ascii_ident()));
  Expr rule4 = word_token(alpha);
  Expr rule5 = Expr::seq({opt_space, plus(word)});
  std::vector<Expr> literal_words;
  for (std::string_view w : {"true", "false", "null"}) {
    for (size_t k = 1; k < w.size(); ++k) literal_words.push_back(lit(w.substr(0, k)));
    literal_words.push_back(Expr::seq({lit(w), star(Expr::u8class(ascii_alnum()))}));
  }
  const Expr json_literal_word = Expr::shared(choice(std::move(literal_words)));
  Expr rule1 = flag ? choice({Expr::seq({lit(" "), json_literal_word}), Expr::seq({lit("["), json_literal_word}), lit(" -")})
                    : choice({});
  Expr rule0 = flag ? Expr::seq({lit("\""), Expr::u8class(ascii_ident()), any_bytes}) : choice({});
  Expr rule2 = Expr::seq({opt_space, Expr::u8class(bytes_of("+-"))});
  const Expr nonword_byte = Expr::u8class(complement(ascii_ident().union_(U8Set::from_range('0', '9'))));
  const Expr nonword_scalar = Expr::shared(Expr::exclude(scalar, word));
  const Expr nonword_run = Expr::shared(
      choice({plus(nonword_scalar), Expr::intersect(plus(nonword_byte), Expr::exclude(any_bytes, valid_text))}));
  std::vector<Expr> runs_of_one;
  for (char c : std::string_view("\n:{ ,")) runs_of_one.push_back(Expr::repeat(lit(std::string_view(&c, 1)), 2, std::nullopt));
  const Expr structural_safe = Expr::shared(choice({Expr::repeat(any_byte, 1, 1),
                                                    plus(Expr::u8class(complement(bytes_of("\":[]{},")))),
                                                    choice(std::move(runs_of_one))}));
  Expr rule6 = choice({Expr::epsilon(),
                       Expr::intersect(nonword_run, Expr::intersect(structural_safe, Expr::repeat(any_byte, 1, 8)))});
  Expr rule7 = Expr::intersect(nonword_run, Expr::intersect(structural_safe, Expr::repeat(any_byte, 9, std::nullopt)));
  std::vector<Expr> out;
  out.push_back(std::move(rule0));
  out.push_back(std::move(rule1));
  out.push_back(std::move(rule2));
  out.push_back(std::move(rule3));
  out.push_back(std::move(rule4));
  out.push_back(std::move(rule5));
  out.push_back(std::move(rule6));
  out.push_back(std::move(rule7));
  out.push_back(nonword_run);
  out.push_back(any_bytes);
  if (profile_build()) {
    util::ProfileLine("regular_partition_unicode_atoms")
        .ms("any_scalar_ms", any_scalar_ms)
        .ms("word_ms", word_ms)
        .ms("alpha_ms", alpha_ms)
        .ms("total_base_ms", util::elapsed_ms(start))
        .emit();
  }
  return out;
}

std::vector<RegularPartitionRule> build_char_type_regular_rules(bool flag) {
  const auto start = std::chrono::steady_clock::now();
  static constexpr size_t kPartitions[10] = {8, 7, 1, 2, 4, 3, 5, 6, 0, 1};
  auto languages = build_char_type_raw_languages(flag);
  std::vector<RegularPartitionRule> rules;
  for (size_t i = 0; i < languages.size(); ++i) rules.push_back({std::move(languages[i]), kPartitions[i]});
  if (profile_build()) {
    util::ProfileLine("regular_partition_rules")
        .kv("spec", "char_type_regular")
        .kv("rules", rules.size())
        .ms("total_ms", util::elapsed_ms(start))
        .emit();
  }
  return rules;
}

RegularPartitionSpec::RegularPartitionSpec(bool structural_boundary) : structural_boundary_(structural_boundary) {
  for (size_t i = 0; i < 9; ++i) cells_.push_back({fmt::format("p{}", i), i});
}

const std::vector<RegularPartitionRule>& RegularPartitionSpec::rules() const {
  return rules_.get_or_init([&] { return build_char_type_regular_rules(structural_boundary_); });
}

const std::shared_ptr<const lexer::Tokenizer>& RegularPartitionSpec::automaton() const {
  return automaton_.get_or_init([&] {
    const auto start = std::chrono::steady_clock::now();
    auto exprs = std::make_shared<std::vector<Expr>>();
    for (const auto& r : rules()) exprs->push_back(r.expr);
    const auto count = static_cast<uint32_t>(exprs->size());
    auto tok = std::make_shared<const lexer::Tokenizer>(
        lexer::build_regex_monolithic(*exprs).into_tokenizer(count, std::move(exprs)));
    if (profile_build()) {
      util::ProfileLine("regular_partition_automaton")
          .kv("spec", name())
          .kv("states", tok->num_states())
          .ms("compile_ms", util::elapsed_ms(start))
          .emit();
    }
    return std::shared_ptr<const lexer::Tokenizer>(std::move(tok));
  });
}

size_t RegularPartitionSpec::partition_index(std::span<const uint8_t> token) const {
  const auto& tok = *automaton();
  uint32_t s = 0;
  for (uint8_t b : token) {
    const auto next = tok.step(s, b);
    ZORVANE_ASSERT(next.has_value(), "regular partition {} lost coverage for bytes={}", name(), bytes_list(token));
    s = *next;
  }
  const auto matched = tok.matched_terminals_slice(s);
  ZORVANE_ASSERT(!matched.empty(), "regular partition {} does not cover bytes={}", name(), bytes_list(token));
  return rules()[matched.front()].partition;
}

std::shared_ptr<const RegularPartitionSpec> char_type_regular_partition(const CharTypeRegularPartitionKey& key) {
  static std::mutex mutex;
  static std::map<bool, std::shared_ptr<const RegularPartitionSpec>> cache;
  const bool flag = key.structural_boundary_lexical_partition;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = cache.find(flag); it != cache.end()) return it->second;
  }
  auto spec = std::make_shared<const RegularPartitionSpec>(flag);
  std::lock_guard<std::mutex> lock(mutex);
  return cache.emplace(flag, std::move(spec)).first->second;
}

LongTokenThresholds long_token_overflow_thresholds(bool overflow, std::optional<size_t> p2_default) {
  auto unset = [&](size_t d) { return overflow ? std::optional<size_t>(d) : std::nullopt; };
  return {threshold(util::switches::p0_long_token_overflow_threshold(), unset(16)),
          threshold(util::switches::p1_long_token_overflow_threshold(), unset(20)),
          threshold(util::switches::p2_long_token_overflow_threshold(), p2_default),
          threshold(util::switches::p4_long_token_overflow_threshold(), unset(32))};
}

std::vector<std::vector<uint32_t>> partition_vocab_char_type_tokens(const vocab::Vocab& vocab, bool overflow,
                                                                    std::optional<size_t> p2_default) {
  const auto th = long_token_overflow_thresholds(overflow, p2_default);
  CharTypeRegularPartitionKey key{th.p0, th.p1, th.p2, th.p4, structural_boundary_lexical_partition_enabled()};
  const auto spec = char_type_regular_partition(key);
  // Overflow partitions follow the nine cells, one per cell with a threshold.
  std::array<std::optional<size_t>, 9> limit{};
  std::array<size_t, 9> overflow_index{};
  size_t count = spec->partition_count();
  const std::pair<size_t, std::optional<size_t>> per_cell[] = {{0, th.p0}, {1, th.p1}, {2, th.p2}, {4, th.p4}};
  for (const auto& [cell, t] : per_cell) {
    if (!t) continue;
    limit[cell] = t;
    overflow_index[cell] = count++;
  }
  std::vector<std::vector<uint32_t>> out(count);
  for (const auto& e : vocab.entries()) {
    size_t p = spec->partition_index(e.bytes);
    ZORVANE_ASSERT(p < spec->partition_count(), "char-type partition {} outside {} partitions", p,
                   spec->partition_count());
    if (limit[p] && e.bytes.size() > *limit[p]) p = overflow_index[p];
    out[p].push_back(e.id);
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::classify
