#include "zorvane/terminal_dwa/families/global_max_length.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <numeric>

#include <fmt/format.h>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length_statistic.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/pipeline.hpp"
#include "zorvane/terminal_dwa/families/profile_join.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::families {
namespace {

namespace se = state_equivalence;
constexpr uint32_t kSmallStates = 50'000;

artifact::ManyToOneIdMap identity_map(uint32_t n) {
  std::vector<uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0u);
  return artifact::ManyToOneIdMap::from_singleton_original_to_internal_with_representatives(ids, ids);
}

bool has_max_length(const se::PassList& passes) {
  return std::find(passes.begin(), passes.end(), se::StateEquivalencePassKind::MaxLength) != passes.end();
}

}  // namespace

std::optional<bool> parse_global_max_length_override(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t(util::trim_ascii(*value));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !(t.empty() || t == "0" || t == "false");
}

std::optional<bool> global_max_length_env_override() {
  static const std::optional<bool> value = parse_global_max_length_override(util::switches::use_global_max_length());
  return value;
}

uint64_t global_max_length_stable_signature_cell_limit() {
  return util::switches::global_max_length_stable_signature_cell_limit();
}

artifact::ManyToOneIdMap build_global_max_length_state_map_with_initial(const lexer::Tokenizer& tokenizer,
                                                                        const vocab::Vocab& vocab,
                                                                        const artifact::ManyToOneIdMap* initial) {
  const auto t0 = std::chrono::steady_clock::now();
  const uint32_t n = tokenizer.num_states();
  const auto override_on = global_max_length_env_override();
  const uint64_t limit = global_max_length_stable_signature_cell_limit();
  const bool profile = compile_profile_enabled();
  auto print = [](const std::string& line) { std::fputs(line.c_str(), stderr); };

  if (n <= kSmallStates && override_on != std::optional<bool>(true) &&
      !util::switches::disable_small_global_equiv_fast_path() &&
      !has_max_length(se::resolve_pipeline_config(util::switches::global_state_equiv_passes(), {}))) {
    auto map = initial ? *initial : identity_map(n);
    if (profile) {
      print(fmt::format(
          "[zorvane/profile][global_max_length] mode=identity skipped=true states={} reps={} tokens_included=0 "
          "max_token_len=0 stable_signature_cells=0 stable_signature_cell_limit={} fast_small=true ms={:.3f}\n",
          n, map.num_internal(), limit, elapsed_ms(t0)));
    }
    return map;
  }

  const auto stat = se::max_length::cached_statistic(vocab);
  const uint64_t bytes_used = static_cast<uint64_t>(std::count(stat->presence.begin(), stat->presence.end(), true));
  const uint64_t cells = uint64_t{n} * (1 + bytes_used);
  se::PassList defaults;
  if (override_on == std::optional<bool>(true) || (!override_on && n > kSmallStates && cells <= limit)) {
    defaults.push_back(se::StateEquivalencePassKind::MaxLength);
  }
  se::PassList passes;
  for (auto p : se::resolve_pipeline_config(util::switches::global_state_equiv_passes(), defaults)) {
    if (p == se::StateEquivalencePassKind::MaxLength) passes.push_back(p);
  }
  auto outcome = se::run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
      tokenizer, vocab, initial, nullptr, false, passes, nullptr, nullptr, false);
  if (profile) {
    if (outcome.max_length_skipped) {
      print(fmt::format(
          "[zorvane/profile][global_max_length] mode=identity skipped=true states={} reps={} tokens_included=0 "
          "max_token_len=0 stable_signature_cells={} stable_signature_cell_limit={} ms={:.3f}\n",
          n, outcome.state_map.num_internal(), cells, limit, elapsed_ms(t0)));
    } else {
      print(fmt::format(
          "[zorvane/profile][global_max_length] mode=stable skipped=false states={} reps={} tokens_included={} "
          "max_token_len={} stable_signature_cells={} stable_signature_cell_limit={} ms={:.3f}\n",
          n, outcome.state_map.num_internal(), vocab.entries().size(), stat->max_token_len, cells, limit,
          outcome.max_length_ms));
    }
  }
  return std::move(outcome.state_map);
}

bool grammar_def_uses_global_single_terminal_l1(const grammar::GrammarDef& grammar) {
  if (grammar.terminals.size() != 1 || grammar.ignore_terminal) return false;
  if (grammar.terminals[0].kind() == grammar::TerminalKind::SpecialToken) return false;
  if (grammar.direct_regular_automaton) {
    return direct_regular_language_uses_at_most_one_terminal(*grammar.direct_regular_automaton);
  }
  return cfg_language_uses_at_most_one_terminal(grammar.rules, grammar.num_nonterminals(), grammar.start);
}

bool cfg_language_uses_at_most_one_terminal(std::span<const grammar::Rule> rules, uint32_t num_nonterminals,
                                            uint32_t start) {
  if (start >= num_nonterminals) return false;
  std::vector<uint8_t> value(num_nonterminals, 0);
  std::vector<std::vector<uint32_t>> mentioned_by(num_nonterminals);
  for (uint32_t r = 0; r < rules.size(); ++r) {
    if (rules[r].lhs >= num_nonterminals) return false;
    for (const auto& sym : rules[r].rhs) {
      if (!sym.is_nonterminal()) continue;
      if (sym.id >= num_nonterminals) return false;
      auto& list = mentioned_by[sym.id];
      if (list.empty() || list.back() != r) list.push_back(r);
    }
  }
  std::deque<uint32_t> queue;
  std::vector<bool> queued(rules.size(), true);
  for (uint32_t r = 0; r < rules.size(); ++r) queue.push_back(r);
  while (!queue.empty()) {
    const uint32_t r = queue.front();
    queue.pop_front();
    queued[r] = false;
    uint8_t c = 0;
    for (const auto& sym : rules[r].rhs) {
      c = static_cast<uint8_t>(c + (sym.is_nonterminal() ? value[sym.id] : 1));
      if (c > 1) {
        c = 2;
        break;
      }
    }
    const uint32_t lhs = rules[r].lhs;
    if (c <= value[lhs]) continue;
    value[lhs] = c;
    if (c == 2 && lhs == start) return false;
    for (uint32_t other : mentioned_by[lhs]) {
      if (!queued[other]) {
        queued[other] = true;
        queue.push_back(other);
      }
    }
  }
  return value[start] < 2;
}

bool direct_regular_language_uses_at_most_one_terminal(const grammar::DirectRegularAutomaton& automaton) {
  const size_t n = automaton.states.size();
  std::vector<std::array<bool, 3>> seen(n, {false, false, false});
  std::deque<std::pair<uint32_t, uint8_t>> queue;
  auto push = [&](uint32_t q, uint8_t c) {
    if (q >= n) return false;
    if (!seen[q][c]) {
      seen[q][c] = true;
      queue.emplace_back(q, c);
    }
    return true;
  };
  for (uint32_t s : automaton.start_states) {
    if (!push(s, 0)) return false;
  }
  while (!queue.empty()) {
    const auto [q, c] = queue.front();
    queue.pop_front();
    const auto& state = automaton.states[q];
    if (c >= 2 && state.is_accepting) return false;
    for (uint32_t t : state.epsilons) {
      if (!push(t, c)) return false;
    }
    const uint8_t next = static_cast<uint8_t>(std::min(c + 1, 2));
    for (const auto& [label, targets] : state.transitions) {
      for (uint32_t t : targets) {
        if (!push(t, next)) return false;
      }
    }
  }
  return true;
}

}  // namespace zorvane::terminal_dwa::families
