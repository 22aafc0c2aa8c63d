#include "zorvane/terminal_dwa/l1/implementations/projected/finite_kernel.hpp"

#include <limits>
#include <map>
#include <unordered_map>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l1/implementations/common.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/residual_handoff.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::terminal_dwa::l1::projected {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

struct RunsHash {
  size_t operator()(const std::vector<ProfileRun>& v) const noexcept {
    uint64_t h = 0xCBF29CE484222325ull ^ v.size();
    for (const auto& r : v) {
      h = (h ^ r.start) * 0x100000001B3ull;
      h = (h ^ r.end) * 0x100000001B3ull;
      h = (h ^ r.signature) * 0x100000001B3ull;
    }
    return static_cast<size_t>(h);
  }
};

void push_run(std::vector<ProfileRun>& runs, uint32_t start, uint32_t end, uint32_t signature) {
  if (!runs.empty() && runs.back().end == start && runs.back().signature == signature) {
    runs.back().end = end;
  } else {
    runs.push_back({start, end, signature});
  }
}

std::string lowered_trimmed(const std::string& v) {
  std::string w(util::trim_ascii(v));
  for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return w;
}

}  // namespace

std::optional<uint64_t> residual_finite_switch_states(const L1BuildInput& input) {
  if (input.identity_order != nullptr) return std::nullopt;
  const size_t tokens = input.vocab->entries().size();
  if (input.partition == "p1") return util::switches::p1_residual_finite_switch_states();
  if (input.partition == "p5" && tokens >= 4000) return util::switches::p5_residual_finite_switch_states();
  if (input.partition == "single_terminal_global") return std::nullopt;
  if (tokens < 50000) return std::nullopt;
  return util::switches::l1_residual_finite_switch_states();
}

bool small_prepared_vocab_enabled(const lexer::Tokenizer& tokenizer, const L1IdentityVocabOrder* identity_order) {
  if (identity_order != nullptr) return false;
  uint64_t limit = util::switches::l1_small_prepared_vocab_max_tokenizer_states();
  // A 32-bit reading: a value past u32 falls back to the default.
  if (limit > std::numeric_limits<uint32_t>::max()) limit = 4000;
  return tokenizer.num_states() <= limit;
}

bool preordered_vocab_map_enabled(const lexer::Tokenizer& tokenizer, const L1IdentityVocabOrder* identity_order) {
  if (const auto v = util::switches::l1_preordered_vocab_map()) {
    const std::string w = lowered_trimmed(*v);
    return !(w == "0" || w == "false");
  }
  return small_prepared_vocab_enabled(tokenizer, identity_order);
}

bool collect_finite_profile(support::Scanner& scanner, const FiniteVocabProjection& projection,
                            const std::vector<lexer::U8Set>& self_loop_bytes, uint32_t node, uint32_t config,
                            std::vector<ProfileRun>& runs, FiniteWalkCounters& counters, uint64_t max_runs,
                            uint64_t max_pair_visits) {
  // Depth first in token order with an explicit stack (a vocabulary nests as
  // deep as its longest token). An entry holds a node and the configuration
  // before its edge; the edge is read when the entry is taken, so the
  // scanner sees the same steps in the same order as a recursive walk.
  struct Entry {
    uint32_t node;
    uint32_t config;
    bool edge_read;
  };
  std::vector<Entry> stack{{node, config, true}};
  while (!stack.empty()) {
    Entry e = stack.back();
    stack.pop_back();
    const FiniteTrieNode& n = projection.trie.nodes[e.node];
    if (!e.edge_read) {
      e.config = scanner.step_bytes(e.config, projection.edge(n));
      if (e.config == support::kDead) continue;
    }
    ++counters.pair_visits;
    if (counters.pair_visits > max_pair_visits) return false;
    const uint32_t sig = scanner.signature_of(e.config);
    const auto& states = scanner.config_states(e.config);
    if (states.size() == 1 && states[0] < self_loop_bytes.size() &&
        n.bytes_below.is_subset(self_loop_bytes[states[0]])) {
      // Every byte below loops on the state: every token under the node
      // ends in this configuration.
      if (sig != 0 && n.range_start < n.range_end) push_run(runs, n.range_start, n.range_end, sig);
      ++counters.uniform_subtrees;
      counters.uniform_tokens += n.range_end - n.range_start;
      if (runs.size() > max_runs) return false;
      continue;
    }
    if (n.token != kNoToken) {
      if (sig != 0) push_run(runs, n.token, n.token + 1, sig);
      if (runs.size() > max_runs) return false;
    }
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.push_back({*it, e.config, false});
  }
  return true;
}

FiniteWalk finite_walk(const L1BuildInput& input, bool unbounded) {
  FiniteWalk w;
  std::tie(w.projection, w.cache_hit, w.prep_ms) = finite_vocab_projection(*input.vocab, input.identity_order);
  const auto scan_start = Clock::now();
  const FiniteVocabProjection& p = *w.projection;
  w.scanner = std::make_unique<support::Scanner>(input);
  support::Scanner& scanner = *w.scanner;
  const uint32_t n = input.num_states();

  // Start configurations, ascending by id, with the states they stand for.
  std::map<uint32_t, std::vector<uint32_t>> starts;
  if (input.tokenizer_state_map == nullptr) {
    for (uint32_t s = 0; s < n; ++s) starts[scanner.start(s)].push_back(s);
  } else {
    const auto& map = *input.tokenizer_state_map;
    for (size_t c = 0; c < map.representative_original_ids.size(); ++c) {
      const uint32_t rep = map.representative_original_ids[c];
      if (rep == artifact::kUnmapped) continue;
      auto& list = starts[scanner.start(rep)];
      list.insert(list.end(), map.internal_to_originals[c].begin(), map.internal_to_originals[c].end());
    }
    if (!input.skip_unmapped_states) {
      for (uint32_t s = 0; s < n; ++s) {
        if (s >= map.original_to_internal.size() || map.original_to_internal[s] == artifact::kUnmapped) {
          starts[scanner.start(s)].push_back(s);
        }
      }
    }
  }
  const auto self_loops = input.tokenizer->all_self_loop_bytes();

  w.max_runs = kUnlimited;
  w.max_pair_visits = kUnlimited;
  if (!unbounded && input.identity_order == nullptr && (input.partition == "p1" || input.partition == "p2")) {
    const bool p1 = input.partition == "p1";
    w.max_runs = p1 ? util::switches::p1_finite_max_profile_runs() : util::switches::p2_finite_max_profile_runs();
    w.max_pair_visits = p1 ? util::switches::p1_finite_max_pair_visits() : util::switches::p2_finite_max_pair_visits();
  }

  const auto& root = p.trie.nodes[0];
  if (root.token != kNoToken) w.root_token = root.token;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> profile_cache;
  std::unordered_map<std::vector<ProfileRun>, uint32_t, RunsHash> profile_index;
  std::unordered_map<std::vector<uint32_t>, uint32_t, support::U32ListHash> row_index;
  w.profiles.push_back(std::make_shared<const std::vector<ProfileRun>>());
  profile_index.emplace(std::vector<ProfileRun>{}, 0);
  w.state_rows.assign(n, 0);
  std::vector<ProfileRun> runs;

  for (const auto& [config, states] : starts) {
    std::vector<uint32_t> row;
    if (w.root_token) row.push_back(scanner.signature_of(config));
    for (uint32_t child : root.children) {
      const uint32_t next = scanner.step_bytes(config, p.edge(p.trie.nodes[child]));
      if (next == support::kDead) {
        row.push_back(0);
        continue;
      }
      const auto cached = profile_cache.find({child, next});
      if (cached != profile_cache.end()) {
        ++w.counters.cache_hits;
        row.push_back(cached->second);
        continue;
      }
      runs.clear();
      const uint64_t allowed = w.max_runs == kUnlimited ? kUnlimited
                               : w.max_runs > w.stored_runs ? w.max_runs - w.stored_runs
                                                            : 0;
      if (!collect_finite_profile(scanner, p, *self_loops, child, next, runs, w.counters, allowed,
                                  w.max_pair_visits)) {
        w.aborted = true;
        w.abort_runs = runs.size() + w.stored_runs;
        w.scan_ms = util::ms_since(scan_start);
        return w;
      }
      uint32_t id = 0;
      if (!runs.empty()) {
        const auto [it, fresh] = profile_index.try_emplace(runs, static_cast<uint32_t>(w.profiles.size()));
        if (fresh) {
          w.profiles.push_back(std::make_shared<const std::vector<ProfileRun>>(runs));
          w.stored_runs += runs.size();
        }
        id = it->second;
      }
      profile_cache.emplace(std::make_pair(child, next), id);
      row.push_back(id);
    }
    const auto [it, fresh] = row_index.try_emplace(row, static_cast<uint32_t>(w.rows.size()));
    if (fresh) w.rows.push_back(std::move(row));
    for (uint32_t s : states) {
      ZORVANE_ASSERT(s < n, "start state {} outside {} lexer states", s, n);
      w.state_rows[s] = it->second;
    }
  }
  w.profile_cache_entries = profile_cache.size();
  w.scan_ms = util::ms_since(scan_start);
  return w;
}

std::optional<LocalIdMapTerminalDwa> build_finite_projected_impl(const L1BuildInput& input, bool unbounded) {
  const auto start = Clock::now();
  if (input.vocab->entries().empty()) return std::nullopt;
  FiniteWalk w = finite_walk(input, unbounded);
  const bool profile = util::switches::profile_l1_implementations();
  if (w.aborted) {
    if (profile) {
      util::ProfileLine("l1_finite_budget_abort")
          .kv("partition", input.partition)
          .kv("profile_runs", w.abort_runs)
          .kv("pair_visits", w.counters.pair_visits)
          .kv("max_profile_runs", w.max_runs)
          .kv("max_pair_visits", w.max_pair_visits)
          .kv("action", "residual")
          .emit();
    }
    ResidualRequest request;
    request.allow_finite_switch = false;
    ResidualOutcome outcome = residual_kernel_entry(input, request);
    if (!outcome.declined) return std::move(outcome.dwa);
    // Without the residual kernel the partition is finished here, without
    // budgets: the same automaton, at the finite kernel's cost.
    return build_finite_projected_impl(input, /*unbounded=*/true);
  }
  const FiniteVocabProjection& p = *w.projection;
  const auto n_unique = static_cast<uint32_t>(p.unique_tokens.size());
  const double scan_total = w.prep_ms + w.scan_ms;
  const auto after_scan = Clock::now();
  std::optional<common::Finished> finished;
  const bool sweep = !util::switches::disable_l1_finite_run_sweep();
  uint64_t run_events = 0, referenced_runs = 0;
  if (sweep) {
    const auto t = Clock::now();
    CompactedRuns compacted = finite_compact_runs(w.root_token, w.rows, w.profiles, n_unique, true);
    const double compact_ms = util::ms_since(t);
    run_events = compacted.run_events;
    referenced_runs = compacted.referenced_runs;
    const common::TokenGroupPairs* pairs = nullptr;
    if (p.token_to_unique && preordered_vocab_map_enabled(*input.tokenizer, input.identity_order)) {
      pairs = &*p.token_to_unique;
    }
    finished = common::finish_compacted(input, p.token_groups, w.scanner->signatures(), std::move(w.state_rows),
                                        std::move(*compacted.class_rows), std::move(compacted.token_classes), start,
                                        scan_total, compact_ms, pairs);
  } else {
    common::Rows dense(w.rows.size(), std::vector<uint32_t>(n_unique, 0));
    for (size_t r = 0; r < w.rows.size(); ++r) {
      const auto& row = w.rows[r];
      size_t i = 0;
      if (w.root_token) dense[r][*w.root_token] = row[i++];
      for (; i < row.size(); ++i) {
        for (const ProfileRun& run : *w.profiles[row[i]]) {
          std::fill(dense[r].begin() + run.start, dense[r].begin() + run.end, run.signature);
        }
      }
    }
    finished = common::finish(input, p.token_groups, w.scanner->signatures(), std::move(w.state_rows),
                              std::move(dense), start, scan_total);
  }
  if (!finished) return std::nullopt;
  if (profile) {
    uint64_t profile_runs = 0;
    for (const auto& pr : w.profiles) profile_runs += pr->size();
    util::ProfileLine("l1_projected")
        .kv("partition", input.partition)
        .kv("raw_states", input.num_states())
        .kv("tokens", n_unique)
        .kv("trie_nodes", p.trie.nodes.size())
        .kv("configs", w.scanner->num_configs())
        .kv("signatures", w.scanner->num_signatures())
        .kv("bucket_cache", w.profile_cache_entries)
        .kv("cache_hits", w.counters.cache_hits)
        .kv("pair_visits", w.counters.pair_visits)
        .kv("uniform_subtrees", w.counters.uniform_subtrees)
        .kv("uniform_tokens", w.counters.uniform_tokens)
        .kv("profile_runs", profile_runs)
        .kv("profiles", w.profiles.size())
        .kv("state_classes", finished->num_tsids)
        .kv("token_classes", finished->num_token_classes)
        .kv("run_sweep", sweep)
        .kv("run_events", run_events)
        .kv("referenced_runs", referenced_runs)
        .kv("vocab_cache_hit", w.cache_hit)
        .ms("prep_ms", w.prep_ms)
        .ms("scan_ms", w.scan_ms)
        .ms("materialize_ms", util::ms_since(after_scan))
        .ms("compact_ms", finished->compact_ms)
        .ms("build_ms", finished->build_ms)
        .ms("total_ms", util::ms_since(start))
        .emit();
  }
  return std::move(finished->result);
}

}  // namespace zorvane::terminal_dwa::l1::projected
