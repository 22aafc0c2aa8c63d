// Terminal observation classes of the dynamic-mask vocabulary: for at most
// two terminals, the lexer states grouped by what that terminal can still
// observe, so the mask engine's observation cache can share work between
// states of one class.
//
// Terminals are picked structurally. First pass: busy lexer states (100 or
// more transitions) that loop on 64 or more bytes and whose future set holds
// 2 to 8 terminals; per future set the state with the most loop bytes; the
// two best future sets each nominate the terminal that is alone in the most
// parser rows. Second pass, when the first nominates nothing: the busy
// states' most frequent future set (more than 7 occurrences) nominates the
// terminal present in the most small parser rows (1 to 8 terminals).
//
// The early filter reads at most 9 future terminals of a state before it
// counts transitions; the reference order counts first. Both accept the same
// states, which ZORVANE_ASSERT_EARLY_OBSERVATION_FILTER checks.
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include "zorvane/error/catch.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/quotient/observation_partition.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/constraint/runtime_switches.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime {
namespace {

using Classes = std::vector<std::pair<uint32_t, SharedU32s>>;
using Clock = std::chrono::steady_clock;

constexpr size_t kBusyTransitions = 100;
constexpr uint32_t kLoopingBytes = 64;
constexpr size_t kMinFuture = 2;
constexpr size_t kMaxFuture = 8;
constexpr size_t kMaxSmallRow = 8;
constexpr size_t kMinOccurrences = 8;  // "more than 7"
constexpr size_t kPartitionMaxStates = 100000;
constexpr size_t kPartitionMaxWork = 20000000;

constexpr const char* kNoLrTableForClasses =
    "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; route this "
    "operation through native parser programs";

// The admissible-terminal rows of the parser that count: the LR table's
// advance rows when there is one per state. A template parser exposes no
// rows in this build, so nothing is counted for it.
std::vector<std::vector<uint32_t>> admissible_rows(const Constraint& c) {
  std::vector<std::vector<uint32_t>> rows;
  if (c.template_parser) return rows;
  const glr::GLRTable& table = *c.table.table;
  if (table.advance.size() != table.num_states) return rows;
  rows.reserve(table.advance.size());
  for (const auto& row : table.advance) {
    std::vector<uint32_t> terms;
    for (uint64_t t : row.iter()) {
      if (t >= table.num_terminals) break;  // bits past the terminal count are ignored
      terms.push_back(static_cast<uint32_t>(t));
    }
    rows.push_back(std::move(terms));
  }
  return rows;
}

// Up to `limit` terminals of the state's future set (all when limit is 0).
std::vector<uint32_t> future_terminals(const lexer::Tokenizer& tok, uint32_t state, size_t limit) {
  std::vector<uint32_t> out;
  for (uint64_t t : tok.possible_future_terminals_iter(state)) {
    if (limit != 0 && out.size() >= limit) break;
    out.push_back(static_cast<uint32_t>(t));
  }
  return out;
}

struct StateTests {
  bool accepted = false;
  size_t transitions = 0;
  uint32_t loop_bytes = 0;
  std::vector<uint32_t> future;
};

// The state tests in the early-filter order or the reference order; both
// accept the same states. `need_loop` selects the first pass's looping test.
StateTests test_state(const lexer::Tokenizer& tok, uint32_t k, bool early, bool need_loop) {
  StateTests r;
  auto in_range = [](size_t n) { return n >= kMinFuture && n <= kMaxFuture; };
  if (early) {
    if (!in_range(future_terminals(tok, k, kMaxFuture + 1).size())) return r;
  }
  r.transitions = tok.transitions_from(k).count();
  if (r.transitions < kBusyTransitions) return r;
  if (need_loop) {
    r.loop_bytes = tok.self_loop_bytes(k).count();
    if (r.loop_bytes < kLoopingBytes) return r;
  }
  r.future = future_terminals(tok, k, 0);
  r.accepted = in_range(r.future.size());
  return r;
}

// The terminal of `future` with the largest non-zero count, smallest id on
// ties.
std::optional<uint32_t> best_terminal(const std::vector<uint32_t>& future, const std::vector<size_t>& count) {
  std::optional<uint32_t> best;
  size_t best_count = 0;
  for (uint32_t t : future) {
    const size_t c = t < count.size() ? count[t] : 0;
    if (c > best_count) {
      best = t;
      best_count = c;
    }
  }
  return best;
}

Result<Classes> build_classes(const Constraint& c, bool early) {
  if (!c.template_parser && !c.table.table) return std::unexpected(Error::internal_invariant(kNoLrTableForClasses));
  if (util::switches::disable_dynamic_terminal_observation_cache() || !c.tokenizer) return Classes{};
  // A tokenizer with run-time lexers would give the empty list here; this
  // tokenizer build has none.
  const lexer::Tokenizer& tok = *c.tokenizer;
  const uint32_t num_terminals = tok.num_terminals();
  const auto rows = admissible_rows(c);

  std::vector<size_t> singles(num_terminals, 0);
  for (const auto& row : rows) {
    if (row.size() == 1 && row[0] < num_terminals) ++singles[row[0]];
  }

  // First pass: per future set, (loop bytes, state) with the most loop bytes.
  std::map<std::vector<uint32_t>, std::pair<uint32_t, uint32_t>> loops;
  const uint32_t n = tok.num_states();
  for (uint32_t k = 0; k < n; ++k) {
    StateTests r = test_state(tok, k, early, true);
    if (!r.accepted) continue;
    auto [it, inserted] = loops.try_emplace(std::move(r.future), r.loop_bytes, k);
    if (!inserted && r.loop_bytes > it->second.first) it->second = {r.loop_bytes, k};
  }
  std::vector<std::tuple<uint32_t, uint32_t, const std::vector<uint32_t>*>> ranked;
  for (const auto& [future, best] : loops) ranked.emplace_back(best.first, best.second, &future);
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    return *std::get<2>(a) < *std::get<2>(b);
  });
  std::set<uint32_t> candidates;
  for (size_t i = 0; i < ranked.size() && i < 2; ++i) {
    if (auto t = best_terminal(*std::get<2>(ranked[i]), singles)) candidates.insert(*t);
  }

  std::optional<uint32_t> fallback;
  if (candidates.empty()) {
    std::vector<size_t> small(num_terminals, 0);
    for (const auto& row : rows) {
      if (row.empty() || row.size() > kMaxSmallRow) continue;
      for (uint32_t t : row) {
        if (t < num_terminals) ++small[t];
      }
    }
    struct Tally {
      size_t occurrences = 0;
      size_t transitions = 0;
      uint32_t state = 0;
    };
    std::map<std::vector<uint32_t>, Tally> tallies;
    for (uint32_t k = 0; k < n; ++k) {
      StateTests r = test_state(tok, k, early, false);
      if (!r.accepted) continue;
      if (!std::any_of(r.future.begin(), r.future.end(), [&](uint32_t t) { return t < small.size() && small[t] > 0; })) {
        continue;
      }
      auto [it, inserted] = tallies.try_emplace(std::move(r.future), Tally{0, r.transitions, k});
      ++it->second.occurrences;
      if (r.transitions > it->second.transitions) it->second = {it->second.occurrences, r.transitions, k};
    }
    const std::vector<uint32_t>* chosen = nullptr;
    Tally best;
    for (const auto& [future, tally] : tallies) {
      if (tally.occurrences < kMinOccurrences) continue;
      const bool better = chosen == nullptr || tally.occurrences > best.occurrences ||
                          (tally.occurrences == best.occurrences &&
                           (tally.transitions > best.transitions ||
                            (tally.transitions == best.transitions && tally.state < best.state)));
      if (better) {
        chosen = &future;
        best = tally;
      }
    }
    if (chosen != nullptr) {
      fallback = best_terminal(*chosen, small);
      if (fallback) candidates.insert(*fallback);
    }
  }

  const bool profile = util::switches::profile_compile() ||
                       util::switches::profile_dynamic_terminal_observation_cache();
  const std::vector<uint32_t> ordered(candidates.begin(), candidates.end());
  std::vector<SharedU32s> built(ordered.size());
  auto job = [&](size_t i) {
    const auto start = Clock::now();
    const uint32_t t = ordered[i];
    std::vector<uint32_t> classes;
    size_t configs = 0;
    size_t rounds = 0;
    if (auto residual = lexer::terminal_residual_coordinate_observation_partition(tok, t); residual && residual->merged) {
      classes = std::move(residual->classes);
      configs = residual->class_count;
    } else if (auto exact = lexer::exact_terminal_observation_partition(tok, t, kPartitionMaxStates, kPartitionMaxWork)) {
      classes = std::move(exact->classes);
      configs = exact->explored;
      rounds = exact->rounds;
    } else {
      return;
    }
    std::map<uint32_t, size_t> seen;
    bool useful = false;
    for (uint32_t cls : classes) {
      if (cls != 0 && ++seen[cls] >= 2) {
        useful = true;
        break;
      }
    }
    if (profile) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::fputs(fmt::format("[zorvane/profile][dynamic_terminal_observation_cache_build] terminal={} "
                             "singleton_rows={} fallback={} configs={} rounds={} useful={} elapsed_ms={:.3f}\n",
                             t, t < singles.size() ? singles[t] : 0, fallback == t, configs, rounds, useful, ms)
                     .c_str(),
                 stderr);
    }
    if (useful) built[i] = std::make_shared<const std::vector<uint32_t>>(std::move(classes));
  };
  if (ordered.size() > 1) {
    tbb::parallel_for(size_t{0}, ordered.size(), job);
  } else {
    for (size_t i = 0; i < ordered.size(); ++i) job(i);
  }
  Classes out;
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (built[i]) out.emplace_back(ordered[i], std::move(built[i]));
  }
  return out;
}

bool same_classes(const Classes& a, const Classes& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || *a[i].second != *b[i].second) return false;
  }
  return true;
}

}  // namespace

bool Constraint::dynamic_terminal_observation_classes_enabled(bool grammar_quotiented) {
  return util::switches::dynamic_terminal_observation_classes().value_or(!grammar_quotiented);
}

Result<Classes> Constraint::build_dynamic_terminal_observation_classes() const {
  return error::catch_internal_invariant([&]() -> Result<Classes> {
    const bool reference = util::switches::disable_early_observation_filter();
    auto result = build_classes(*this, !reference);
    if (!result || !util::switches::assert_early_observation_filter()) return result;
    auto check = build_classes(*this, false);
    if (!check) return check;
    if (!same_classes(*result, *check)) {
      return std::unexpected(
          Error::internal_invariant("early future filtering changed exact terminal-observation rows"));
    }
    return result;
  });
}

Result<Classes> Constraint::build_dynamic_terminal_observation_classes_filtered() const {
  return error::catch_internal_invariant([&] { return build_classes(*this, false); });
}

}  // namespace zorvane::runtime
