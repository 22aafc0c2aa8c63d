#include "zorvane/terminal_dwa/l1/implementations/common.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::terminal_dwa::l1::common {
namespace {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using weight::Weight;

// Per terminal, the (TSID, token classes) pairs of the automaton, in TSID order.
using TerminalLists = std::vector<std::vector<std::pair<uint32_t, weight::TokenSet>>>;

// Raw state 0 always gets a TSID of its own: the runtime starts every
// constraint there, so its class must not absorb other states' ids.
template <class Row>
void isolate_state_zero(std::vector<uint32_t>& state_map, std::vector<Row>& rows) {
  if (state_map.empty() || state_map[0] == kUnmapped) return;
  const uint32_t r = state_map[0];
  const bool shared = std::any_of(state_map.begin() + 1, state_map.end(), [&](uint32_t x) { return x == r; });
  if (!shared) return;
  rows.push_back(rows[r]);
  state_map[0] = static_cast<uint32_t>(rows.size() - 1);
}

ManyToOneIdMap tokenizer_state_map(const std::vector<uint32_t>& state_map, size_t num_rows) {
  std::vector<uint32_t> reps(num_rows, kUnmapped);
  for (uint32_t s = 0; s < state_map.size(); ++s) {
    const uint32_t r = state_map[s];
    if (r != kUnmapped && reps[r] == kUnmapped) reps[r] = s;
  }
  return ManyToOneIdMap::from_original_to_internal_with_representatives(state_map, static_cast<uint32_t>(num_rows),
                                                                         std::move(reps));
}

uint32_t class_count(std::span<const uint32_t> class_of_group) {
  if (class_of_group.empty()) return 0;
  return *std::max_element(class_of_group.begin(), class_of_group.end()) + 1;
}

ManyToOneIdMap vocab_map(const L1BuildInput& input, const TokenGroups& groups, std::span<const uint32_t> classes,
                         uint32_t k, const TokenGroupPairs* pairs) {
  const uint32_t max_id = input.vocab->max_token_id();
  if (direct_vocab_map_enabled(input)) return direct_vocab_id_map(max_id, groups, classes, k, pairs);
  std::vector<uint32_t> o2i(size_t{max_id} + 1, kUnmapped);
  for (size_t g = 0; g < groups.size(); ++g) {
    for (uint32_t t : groups[g]) {
      ZORVANE_ASSERT(t <= max_id, "token {} above the largest token id {}", t, max_id);
      o2i[t] = classes[g];
    }
  }
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(o2i), k);
}

// The automaton from the per-terminal lists; absent without transitions.
std::optional<weighted_automata::DWA> build_dwa(uint32_t num_terminals, TerminalLists& lists) {
  weighted_automata::DWA dwa;
  const auto accept = dwa.add_state();
  dwa.set_final_weight(accept, Weight::all());
  for (uint32_t t = 0; t < num_terminals; ++t) {
    if (lists[t].empty()) continue;
    Weight w = Weight::from_per_tsid_token_sets(std::span<const std::pair<uint32_t, weight::TokenSet>>(lists[t]));
    if (!w.is_empty()) dwa.add_transition(0, static_cast<int32_t>(t), accept, std::move(w));
  }
  if (dwa.num_transitions() == 0) return std::nullopt;
  return dwa;
}

// Step 7 over dense per-class rows: per row, the token classes of each
// terminal its cells' signatures list, in first-touch order.
TerminalLists lists_from_dense(const L1BuildInput& input, const SignatureTable& signatures, const Rows& rows,
                               uint32_t k) {
  TerminalLists lists(input.num_terminals);
  std::vector<std::vector<uint32_t>> collect(input.num_terminals);
  std::vector<uint32_t> touched;
  for (uint32_t tsid = 0; tsid < rows.size(); ++tsid) {
    const auto& row = rows[tsid];
    ZORVANE_ASSERT(row.size() >= k, "L1 row of {} cells for {} token classes", row.size(), k);
    for (uint32_t c = 0; c < k; ++c) {
      const uint32_t s = row[c];
      ZORVANE_ASSERT(s < signatures.size(), "signature {} outside {} signatures", s, signatures.size());
      for (uint32_t t : signatures[s]) {
        ZORVANE_ASSERT(t < input.num_terminals, "terminal {} outside {} terminals", t, input.num_terminals);
        if (collect[t].empty()) touched.push_back(t);
        collect[t].push_back(c);
      }
    }
    for (uint32_t t : touched) {
      lists[t].emplace_back(tsid, weight::TokenSet::from_values(collect[t]));
      collect[t].clear();
    }
    touched.clear();
  }
  return lists;
}

struct Tail {
  ManyToOneIdMap states;
  ManyToOneIdMap tokens;
  uint32_t k = 0;
  size_t num_rows = 0;
};

// Steps 1 to 6 of the shared tail; absent when no row is left.
template <class Row>
std::optional<Tail> tail_maps(const L1BuildInput& input, const TokenGroups& groups, std::vector<uint32_t>& state_map,
                              std::vector<Row>& rows, std::span<const uint32_t> class_of_group,
                              const TokenGroupPairs* pairs, double* state_ms, double* vocab_ms) {
  const auto t0 = Clock::now();
  restrict_state_domain(input.tokenizer_state_map, input.skip_unmapped_states, state_map, rows);
  if (rows.empty()) return std::nullopt;
  isolate_state_zero(state_map, rows);
  Tail tail;
  tail.states = tokenizer_state_map(state_map, rows.size());
  tail.num_rows = rows.size();
  if (state_ms != nullptr) *state_ms = util::ms_since(t0);
  const auto t1 = Clock::now();
  tail.k = class_count(class_of_group);
  tail.tokens = vocab_map(input, groups, class_of_group, tail.k, pairs);
  if (vocab_ms != nullptr) *vocab_ms = util::ms_since(t1);
  return tail;
}

std::optional<Finished> assemble(Tail tail, std::optional<weighted_automata::DWA> dwa, Clock::time_point start,
                                 double scan_ms, double compact_ms, double build_ms) {
  if (!dwa) return std::nullopt;
  Finished out;
  out.result.id_map.tokenizer_states = std::move(tail.states);
  out.result.id_map.vocab_tokens = std::move(tail.tokens);
  out.result.dwa = std::move(*dwa);
  out.result.profile = {scan_ms, build_ms, compact_ms, util::ms_since(start), 0, 0, 0};
  out.compact_ms = compact_ms;
  out.build_ms = build_ms;
  out.num_tsids = tail.num_rows;
  out.num_token_classes = tail.k;
  return out;
}

}  // namespace

CompactedColumns compact_columns(const Rows& rows, size_t n, size_t v) {
  CompactedColumns out;
  out.classes.assign(n, 0);
  if (n == 0) return out;
  size_t count = 1;
  // Key tables of v * count entries; a stamp per key marks the round that
  // saw it, so nothing is cleared between rounds.
  std::vector<uint32_t> number, stamp;
  std::vector<uint32_t> next(n);
  uint32_t round = 0;
  for (const auto& row : rows) {
    ++round;
    ZORVANE_ASSERT(row.size() >= n, "L1 row of {} cells for {} columns", row.size(), n);
    if (number.size() < v * count) {
      number.resize(v * count);
      stamp.resize(v * count, 0);
    }
    uint32_t seen = 0;
    for (size_t c = 0; c < n; ++c) {
      ZORVANE_ASSERT(row[c] < v, "cell value {} not below {}", row[c], v);
      const size_t key = size_t{out.classes[c]} * v + row[c];
      if (stamp[key] != round) {
        stamp[key] = round;
        number[key] = seen++;
      }
      next[c] = number[key];
    }
    out.classes.swap(next);
    count = seen;
  }
  // Classes are numbered by first column already (each round numbers keys in
  // column order); representatives are the first columns.
  out.representatives.assign(count, kUnmapped);
  for (size_t c = 0; c < n; ++c) {
    if (out.representatives[out.classes[c]] == kUnmapped) out.representatives[out.classes[c]] = static_cast<uint32_t>(c);
  }
  return out;
}

namespace {

// The class members and representatives of the tokens of each group (or of
// the token/group pairs, where a class's first token represents it; else
// its smallest); with `max_token_id`, also the dense original-to-internal
// table over ids up to it.
ManyToOneIdMap vocab_id_map(std::optional<uint32_t> max_token_id, const TokenGroups& groups,
                            std::span<const uint32_t> classes, uint32_t k, const TokenGroupPairs* pairs) {
  ManyToOneIdMap map;
  if (max_token_id) map.original_to_internal.assign(size_t{*max_token_id} + 1, kUnmapped);
  map.internal_to_originals.assign(k, {});
  map.representative_original_ids.assign(k, kUnmapped);
  auto place = [&](uint32_t token, uint32_t group, bool first_wins) {
    ZORVANE_ASSERT(group < classes.size(), "group {} outside {} groups", group, classes.size());
    const uint32_t c = classes[group];
    ZORVANE_ASSERT(c < k, "class {} not below {}", c, k);
    if (max_token_id) {
      ZORVANE_ASSERT(token <= *max_token_id, "token {} above the largest token id {}", token, *max_token_id);
      map.original_to_internal[token] = c;
    }
    uint32_t& rep = map.representative_original_ids[c];
    if (rep == kUnmapped || (!first_wins && token < rep)) rep = token;
    map.internal_to_originals[c].push_back(token);
  };
  if (pairs != nullptr) {
    for (const auto& [token, group] : *pairs) place(token, group, true);
  } else {
    for (uint32_t g = 0; g < groups.size(); ++g) {
      for (uint32_t t : groups[g]) place(t, g, false);
    }
    for (auto& members : map.internal_to_originals) std::sort(members.begin(), members.end());
  }
  return map;
}

}  // namespace

ManyToOneIdMap direct_vocab_id_map(uint32_t max_token_id, const TokenGroups& groups, std::span<const uint32_t> classes,
                                   uint32_t k, const TokenGroupPairs* pairs) {
  return vocab_id_map(max_token_id, groups, classes, k, pairs);
}

ManyToOneIdMap grouped_vocab_id_map(const TokenGroups& groups, std::span<const uint32_t> classes, uint32_t k,
                                    const TokenGroupPairs* pairs) {
  return vocab_id_map(std::nullopt, groups, classes, k, pairs);
}

bool direct_vocab_map_enabled(const L1BuildInput& input) {
  if (const auto v = util::switches::l1_direct_vocab_map()) {
    std::string w(util::trim_ascii(*v));
    if (w.size() == 1) return w != "0";
    if (w.size() == 5) {
      for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return w != "false";
    }
    return true;
  }
  return (input.partition == "p1" || input.partition == "p2") && input.identity_order == nullptr;
}

template <class Row>
void restrict_state_domain(const ManyToOneIdMap* domain, bool skip_unmapped_states, std::vector<uint32_t>& state_map,
                           std::vector<Row>& rows) {
  if (!skip_unmapped_states) return;
  ZORVANE_ASSERT(domain != nullptr, "an exact L1 initial-state domain requires a state map");
  ZORVANE_ASSERT(domain->original_to_internal.size() == state_map.size(),
                 "assertion `left == right` failed: exact L1 initial-state domain must cover the raw tokenizer "
                 "coordinate\n  left: {}\n right: {}",
                 domain->original_to_internal.size(), state_map.size());
  std::vector<uint32_t> renumber(rows.size(), kUnmapped);
  std::vector<Row> kept;
  for (size_t s = 0; s < state_map.size(); ++s) {
    if (domain->original_to_internal[s] == kUnmapped) state_map[s] = kUnmapped;
    const uint32_t r = state_map[s];
    if (r == kUnmapped) continue;
    ZORVANE_ASSERT(r < rows.size(), "L1 state class lies outside row domain");
    if (renumber[r] == kUnmapped) {
      renumber[r] = static_cast<uint32_t>(kept.size());
      kept.push_back(rows[r]);
    }
    state_map[s] = renumber[r];
  }
  rows = std::move(kept);
}

template void restrict_state_domain<std::vector<uint32_t>>(const ManyToOneIdMap*, bool, std::vector<uint32_t>&,
                                                           std::vector<std::vector<uint32_t>>&);
template void restrict_state_domain<std::vector<std::pair<uint32_t, uint32_t>>>(
    const ManyToOneIdMap*, bool, std::vector<uint32_t>&, std::vector<std::vector<std::pair<uint32_t, uint32_t>>>&);

std::optional<Finished> finish_compacted(const L1BuildInput& input, const TokenGroups& groups,
                                         const SignatureTable& signatures, std::vector<uint32_t> state_map,
                                         Rows class_rows, std::vector<uint32_t> class_of_group,
                                         Clock::time_point start, double scan_ms, double compact_ms,
                                         const TokenGroupPairs* pairs) {
  auto tail = tail_maps(input, groups, state_map, class_rows, class_of_group, pairs, nullptr, nullptr);
  if (!tail) return std::nullopt;
  const auto t = Clock::now();
  TerminalLists lists = lists_from_dense(input, signatures, class_rows, tail->k);
  auto dwa = build_dwa(input.num_terminals, lists);
  return assemble(std::move(*tail), std::move(dwa), start, scan_ms, compact_ms, util::ms_since(t));
}

std::optional<Finished> finish(const L1BuildInput& input, const TokenGroups& groups, const SignatureTable& signatures,
                               std::vector<uint32_t> state_map, Rows rows, Clock::time_point start, double scan_ms) {
  const auto t = Clock::now();
  const CompactedColumns cc = compact_columns(rows, groups.size(), signatures.size());
  for (auto& row : rows) {
    std::vector<uint32_t> compact(cc.representatives.size());
    for (size_t c = 0; c < compact.size(); ++c) compact[c] = row[cc.representatives[c]];
    row = std::move(compact);
  }
  const double compact_ms = util::ms_since(t);
  return finish_compacted(input, groups, signatures, std::move(state_map), std::move(rows), cc.classes, start, scan_ms,
                          compact_ms, nullptr);
}

std::optional<Finished> finish_sparse_terminal_rows(const L1BuildInput& input, const TokenGroups& groups,
                                                    std::vector<uint32_t> state_map, SparseRows rows,
                                                    std::vector<uint32_t> class_of_group,
                                                    const TokenGroupPairs* pairs, double scan_ms, double compact_ms,
                                                    Clock::time_point start) {
  double state_ms = 0, vocab_ms = 0;
  auto tail = tail_maps(input, groups, state_map, rows, class_of_group, pairs, &state_ms, &vocab_ms);
  if (!tail) return std::nullopt;
  const auto t = Clock::now();
  TerminalLists lists(input.num_terminals);
  for (uint32_t tsid = 0; tsid < rows.size(); ++tsid) {
    const auto& row = rows[tsid];
    for (size_t i = 0; i < row.size();) {
      const uint32_t term = row[i].first;
      ZORVANE_ASSERT(term < input.num_terminals, "terminal {} outside {} terminals", term, input.num_terminals);
      std::vector<uint32_t> classes;
      for (; i < row.size() && row[i].first == term; ++i) classes.push_back(row[i].second);
      lists[term].emplace_back(tsid, weight::TokenSet::from_values(classes));
    }
  }
  auto dwa = build_dwa(input.num_terminals, lists);
  const double build_ms = util::ms_since(t);
  auto out = assemble(std::move(*tail), std::move(dwa), start, scan_ms, compact_ms, build_ms);
  if (out && util::switches::profile_l1_implementations()) {
    util::ProfileLine("l1_sparse_finish")
        .kv("partition", input.partition)
        .ms("state_map_ms", state_ms)
        .ms("vocab_map_ms", vocab_ms)
        .ms("build_ms", build_ms)
        .emit();
  }
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace zorvane::terminal_dwa::l1::common
