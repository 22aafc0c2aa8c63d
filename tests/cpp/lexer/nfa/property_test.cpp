// Randomised checks against brute-force semantics: determinisation and
// minimisation preserve the language (accepted groups of every string up to
// a small length), minimisation yields pairwise distinguishable states, and
// the numbering does not depend on runs or thread counts.
#include <gtest/gtest.h>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "nfa_test_util.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/lexer/nfa/minimize.hpp"

namespace zorvane::lexer {
namespace {

using namespace testing;

constexpr std::string_view kAlphabet = "abc";
// 'd' is never on a label: it must be rejected everywhere.
const std::vector<std::string> kWords = all_strings("abcd", 5);

// distinct[p][q]: some string tells p and q apart (one dies, or their
// finalizer sets differ); exact, by a fixpoint over pairs (n = dead state).
std::vector<std::vector<bool>> distinguishable(const DFA& dfa) {
  const size_t n = dfa.states().size();
  std::vector<std::vector<bool>> d(n + 1, std::vector<bool>(n + 1, false));
  auto fin = [&](size_t s) -> const BitSet* { return s == n ? nullptr : &dfa.states()[s].finalizers; };
  for (size_t p = 0; p <= n; ++p) {
    for (size_t q = 0; q <= n; ++q) {
      const BitSet* a = fin(p);
      const BitSet* b = fin(q);
      d[p][q] = (a == nullptr) != (b == nullptr) || (a && *a != *b);
    }
  }
  auto step = [&](size_t s, uint8_t c) -> size_t {
    if (s == n) return n;
    auto t = dfa.step(static_cast<uint32_t>(s), c);
    return t ? *t : n;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t p = 0; p <= n; ++p) {
      for (size_t q = 0; q <= n; ++q) {
        if (d[p][q]) continue;
        for (char c : kAlphabet) {
          if (d[step(p, c)][step(q, c)]) {
            d[p][q] = d[q][p] = true;
            changed = true;
            break;
          }
        }
      }
    }
  }
  return d;
}

bool reachable_part_has_cycle_without_self_loop(const DFA& dfa) {
  if (dfa.derived_stats().has_self_loop) return false;
  const size_t n = dfa.states().size();
  std::vector<int> color(n, 0);  // 0 new, 1 on path, 2 done
  std::vector<std::pair<uint32_t, size_t>> stack{{0, 0}};
  color[0] = 1;
  while (!stack.empty()) {
    auto& [v, i] = stack.back();
    auto row = dfa.states()[v].transitions.entries();
    if (i < row.size()) {
      uint32_t w = row[i++].second;
      if (color[w] == 1) return true;
      if (color[w] == 0) {
        color[w] = 1;
        stack.push_back({w, 0});
      }
    } else {
      color[v] = 2;
      stack.pop_back();
    }
  }
  return false;
}

DFA expand(DFA dfa, const std::optional<ByteClassTable>& classes) {
  if (!classes) return dfa;
  auto rows = expand_byte_class_transitions(dfa.states(), *classes);
  auto& states = dfa.states_mut();
  for (size_t s = 0; s < states.size(); ++s) states[s].transitions = std::move(rows[s]);
  return dfa;
}

bool has_empty_label(const NFA& nfa) {
  for (const auto& st : nfa.states) {
    for (const auto& [label, t] : st.transitions) {
      if (label.is_empty()) return true;
    }
  }
  return false;
}

TEST(LexerNfaProperty, DeterminiseAndMinimisePreserveTheLanguage) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 400; ++round) {
    const uint32_t n = std::uniform_int_distribution<uint32_t>(1, 7)(rng);
    const uint32_t groups = std::uniform_int_distribution<uint32_t>(0, 3)(rng);
    NFA nfa = random_nfa(rng, n, kAlphabet, groups, round % 3 == 0 ? 0.0 : 0.4);
    NFA condensed = nfa;
    condensed.condense_epsilon_sccs();
    SCOPED_TRACE(::testing::Message() << "round " << round);

    auto [det_classes, classes] = condensed.determinize_impl();
    DFA det = expand(det_classes, classes);
    DFA min = condensed.to_minimized_dfa();
    EXPECT_EQ(min, nfa.to_minimized_dfa());  // condensation changes nothing visible

    for (const std::string& w : kWords) {
      const auto want = nfa_accepts(nfa, w);
      ASSERT_EQ(dfa_accepts_from(det, 0, w), want) << w;
      ASSERT_EQ(dfa_accepts_from(min, 0, w), want) << w;
    }
    // Subset futures: everything acceptable in zero or more steps.
    if (!has_empty_label(nfa)) {
      for (uint32_t s = 0; s < det.states().size(); ++s) {
        auto want = dfa_futures(det, s);
        for (uint32_t g : to_set(det.states()[s].finalizers)) want.insert(g);
        ASSERT_EQ(to_set(det.states()[s].possible_future_group_ids), want) << s;
      }
    }
    // The minimal automaton: futures after at least one byte.
    for (uint32_t s = 0; s < min.states().size(); ++s) {
      ASSERT_EQ(to_set(min.states()[s].possible_future_group_ids), dfa_futures(min, s)) << s;
    }

    // Minimal state count. The topology pass may leave cycle-equivalent
    // states apart when the determinised automaton has a cycle but no
    // self-loop; everywhere else every pair must be distinguishable.
    const bool exact = !reachable_part_has_cycle_without_self_loop(det_classes);
    auto d = distinguishable(min);
    size_t merged_pairs = 0;
    for (size_t p = 0; p < min.states().size(); ++p) {
      for (size_t q = p + 1; q < min.states().size(); ++q) merged_pairs += d[p][q] ? 0 : 1;
    }
    if (exact) {
      ASSERT_EQ(merged_pairs, 0u);
    }
  }
}

TEST(LexerNfaProperty, MinimisationOfRandomDfas) {
  std::mt19937 rng(99);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const uint32_t n = std::uniform_int_distribution<uint32_t>(1, 9)(rng);
    const uint64_t groups = 1 + rng() % 2;
    DfaSpec spec;
    spec.groups = groups;
    spec.rows.resize(n);
    spec.finals.resize(n);
    // Every other round forbids back edges, so the automaton is acyclic.
    const bool acyclic = round % 2 == 0;
    for (uint32_t s = 0; s < n; ++s) {
      for (char c : kAlphabet) {
        if (rng() % 3 == 0) continue;
        uint32_t t = acyclic ? (s + 1 < n ? s + 1 + rng() % (n - s - 1) : n) : rng() % n;
        if (t < n) spec.rows[s].push_back({c, t});
      }
      for (uint32_t g = 0; g < groups; ++g) {
        if (rng() % 3 == 0) spec.finals[s].push_back(g);
      }
    }
    const DFA dfa = make_dfa(spec);
    const auto d_in = distinguishable(dfa);

    auto [min, map] = minimize_with_state_mapping(dfa);
    ASSERT_EQ(map.size(), n);
    for (uint32_t s = 0; s < n; ++s) {
      if (map[s] == kDroppedState) continue;
      for (const std::string& w : kWords) {
        ASSERT_EQ(dfa_accepts_from(min, map[s], w), dfa_accepts_from(dfa, s, w)) << s << " " << w;
      }
    }
    EXPECT_EQ(map[0], 0u);

    // Keeping unreachable states: always the full refinement, so the result
    // has exactly one state per equivalence class of the input, numbered by
    // smallest member.
    for (const char* disable : {static_cast<const char*>(nullptr), ""}) {
      auto [pmin, pmap] = [&] {
        test_support::ScopedEnv env("ZORVANE_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE", disable);
        return minimize_with_state_mapping_preserve_unreachable(dfa);
      }();
      ASSERT_EQ(pmap.size(), n);
      uint32_t next_new = 0;
      for (uint32_t s = 0; s < n; ++s) {
        ASSERT_LE(pmap[s], next_new) << "canonical order";
        if (pmap[s] == next_new) ++next_new;
        for (uint32_t t = 0; t < n; ++t) {
          ASSERT_EQ(pmap[s] == pmap[t], !d_in[s][t]) << s << " " << t;
        }
      }
      ASSERT_EQ(pmin.states().size(), next_new);
      for (uint32_t s = 0; s < n; ++s) {
        for (const std::string& w : kWords) {
          ASSERT_EQ(dfa_accepts_from(pmin, pmap[s], w), dfa_accepts_from(dfa, s, w));
        }
      }
      if (groups == 1) {
        for (uint32_t s = 0; s < pmin.states().size(); ++s) {
          ASSERT_EQ(to_set(pmin.states()[s].possible_future_group_ids), dfa_futures(pmin, s));
        }
      }
    }
  }
}

TEST(LexerNfaProperty, NumberingIsTheSameAcrossRunsAndThreadCounts) {
  std::mt19937 rng(5);
  std::vector<NFA> inputs;
  for (int i = 0; i < 64; ++i) {
    NFA nfa = random_nfa(rng, 12, "abcdef", 3, 0.3);
    nfa.condense_epsilon_sccs();
    inputs.push_back(std::move(nfa));
  }
  std::vector<DFA> serial;
  for (const NFA& nfa : inputs) serial.push_back(nfa.to_minimized_dfa());
  for (int threads : {1, 4}) {
    for (int run = 0; run < 2; ++run) {
      std::vector<DFA> out(inputs.size());
      tbb::task_arena arena(threads);
      arena.execute([&] {
        tbb::parallel_for(size_t{0}, inputs.size(),
                          [&](size_t i) { out[i] = inputs[i].to_minimized_dfa(); });
      });
      for (size_t i = 0; i < inputs.size(); ++i) {
        ASSERT_EQ(out[i], serial[i]) << "threads " << threads << " input " << i;
        ASSERT_EQ(out[i].structural_hash(), serial[i].structural_hash());
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::lexer
