#include "zorvane/glr/table/lr1.hpp"

#include <chrono>
#include <deque>
#include <unordered_map>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <fmt/format.h>

#include "zorvane/glr/table/table_env.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/ds/dense_set_budget.hpp"
#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<uint32_t>& rules_of(const AnalyzedGrammar& g, uint32_t nt) {
  static const std::vector<uint32_t> kNone;
  return nt < g.rules_by_lhs.size() ? g.rules_by_lhs[nt] : kNone;
}

uint32_t rule_len(const AnalyzedGrammar& g, uint32_t r) {
  return static_cast<uint32_t>(g.rules[r].rhs.size());
}

// Inserts or unites `la` into the entry of `key`.
void unite_into(LR1ItemSet& set, const LR1ItemCore& key, const BitSet& la) {
  auto [it, fresh] = set.try_emplace(key, la);
  if (!fresh) it->second.union_with(la);
}

struct LR1Successor {
  Symbol symbol;
  std::optional<uint32_t> preclosed_target;
  std::shared_ptr<LR1ItemSet> closed_items;
  uint64_t fingerprint = 0;
  uint64_t kernel_fingerprint = 0;
  bool replace_top = false;
};

// Shared between the states vector and successors while building; moved out
// at the end when each has a single holder.
using SharedSet = std::shared_ptr<LR1ItemSet>;
using IndexMap = std::unordered_map<uint64_t, std::vector<uint32_t>>;

std::vector<LR1Successor> expand_lr1_state(const LR1ItemSet& state, const AnalyzedGrammar& g,
                                           const std::vector<RuleSuffixFirst>& suffix,
                                           const std::vector<SharedSet>& states,
                                           const IndexMap& kernel_index, bool reuse, bool cache) {
  std::map<Symbol, LR1ItemSet> groups;
  for (const auto& [item, la] : state) {
    const auto& rhs = g.rules[item.rule].rhs;
    if (item.dot >= rhs.size()) continue;
    unite_into(groups[rhs[item.dot]], LR1ItemCore{item.rule, item.dot + 1, item.stack_depth, false}, la);
  }
  std::vector<LR1Successor> out;
  out.reserve(groups.size());
  for (auto& [sym, kernel] : groups) {
    LR1Successor succ;
    succ.symbol = sym;
    bool has_dot_one = false;
    for (const auto& [item, la] : kernel) has_dot_one |= item.dot == 1;
    succ.replace_top = !has_dot_one;
    if (succ.replace_top) {
      LR1ItemSet lowered;
      for (auto& [item, la] : kernel) {
        LR1ItemCore k = item;
        k.stack_depth = k.stack_depth > 0 ? k.stack_depth - 1 : 0;
        unite_into(lowered, k, la);
      }
      kernel = std::move(lowered);
    }
    if (reuse) {
      succ.kernel_fingerprint = lr1_item_set_fingerprint(kernel);
      if (auto it = kernel_index.find(succ.kernel_fingerprint); it != kernel_index.end()) {
        for (uint32_t s : it->second) {
          if (lr1_kernel_matches_closed_state(kernel, *states[s])) {
            succ.preclosed_target = s;
            break;
          }
        }
      }
    }
    if (!succ.preclosed_target) {
      auto closed = std::make_shared<LR1ItemSet>(lr1_closure(std::move(kernel), g, suffix, cache));
      succ.fingerprint = lr1_item_set_fingerprint(*closed);
      succ.closed_items = std::move(closed);
    }
    out.push_back(std::move(succ));
  }
  return out;
}

}  // namespace

std::vector<RuleSuffixFirst> rule_suffix_first_sets(const AnalyzedGrammar& g) {
  const uint64_t bits = uint64_t{g.num_terminals} + 1;
  uint64_t positions = 0;
  for (const Rule& rule : g.rules) positions += rule.rhs.size() + 1;
  lexer::check_dense_set_family(positions, bits, "rule suffix FIRST sets");
  std::vector<RuleSuffixFirst> out;
  out.reserve(g.rules.size());
  for (const Rule& rule : g.rules) {
    const size_t n = rule.rhs.size();
    RuleSuffixFirst sf;
    sf.suffix_first.assign(n + 1, BitSet(bits));
    sf.suffix_nullable.assign(n + 1, false);
    sf.suffix_nullable[n] = true;
    for (size_t i = n; i-- > 0;) {
      const Symbol& s = rule.rhs[i];
      if (s.is_terminal()) {
        sf.suffix_first[i].set(s.id);
        sf.suffix_nullable[i] = false;
      } else {
        ZORVANE_ASSERT(s.id < g.first.size(), "LR table builder: nonterminal {} has no FIRST set", s.id);
        sf.suffix_first[i] = g.first[s.id];
        if (g.nullable.contains(s.id)) {
          sf.suffix_first[i].union_with(sf.suffix_first[i + 1]);
          sf.suffix_nullable[i] = sf.suffix_nullable[i + 1];
        }
      }
    }
    out.push_back(std::move(sf));
  }
  return out;
}

LR1ItemSet lr1_closure(LR1ItemSet items, const AnalyzedGrammar& g,
                       const std::vector<RuleSuffixFirst>& suffix, bool emission_cache) {
  std::deque<std::pair<LR1ItemCore, BitSet>> queue;
  for (const auto& [item, la] : items) queue.emplace_back(item, la);
  std::unordered_map<uint32_t, BitSet> emitted;
  while (!queue.empty()) {
    auto [item, la] = std::move(queue.front());
    queue.pop_front();
    const auto& rhs = g.rules[item.rule].rhs;
    if (item.dot >= rhs.size() || rhs[item.dot].is_terminal()) continue;
    const uint32_t b = rhs[item.dot].id;
    const RuleSuffixFirst& sf = suffix[item.rule];
    BitSet e = sf.suffix_first[item.dot + 1];
    if (sf.suffix_nullable[item.dot + 1]) e.union_with(la);
    const std::vector<uint32_t>& rules = rules_of(g, b);
    if (emission_cache && rules.size() >= 2) {
      auto it = emitted.find(b);
      if (it == emitted.end()) {
        emitted.emplace(b, e);
      } else if (!it->second.union_with_changed(e)) {
        continue;
      }
    }
    for (uint32_t r : rules) {
      LR1ItemCore key{r, 0, rule_len(g, r), false};
      auto [it, fresh] = items.try_emplace(key, BitSet(e.len()));
      BitSet delta = it->second.union_with_delta(e);
      if (!delta.is_empty()) queue.emplace_back(key, std::move(delta));
    }
  }
  return items;
}

uint64_t lr1_item_set_fingerprint(const LR1ItemSet& set) {
  util::FxHasher h;
  h.add(set.size());
  for (const auto& [item, la] : set) {
    h.add(item.rule);
    h.add(item.dot);
    h.add(item.stack_depth);
    h.add(item.transferred ? 1 : 0);
    h.add(la.word_count());
    for (uint64_t w : la.words()) h.add(w);
    h.add(la.len());
  }
  return h.finish();
}

bool lr1_kernel_matches_closed_state(const LR1ItemSet& kernel, const LR1ItemSet& closed) {
  auto c = closed.begin();
  for (const auto& [item, la] : kernel) {
    while (c != closed.end() && c->first.dot == 0) ++c;
    if (c == closed.end() || !(c->first == item) || !(c->second == la)) return false;
    ++c;
  }
  for (; c != closed.end(); ++c) {
    if (c->first.dot != 0) return false;
  }
  return true;
}

std::vector<Item> lr1_core_key(const LR1ItemSet& set) {
  std::vector<Item> out;
  out.reserve(set.size());
  for (const auto& [item, la] : set) {
    Item i{item.rule, item.dot, item.stack_depth};
    if (out.empty() || !(out.back() == i)) out.push_back(i);
  }
  return out;
}

LR1Automaton build_lr1_item_sets_with_preclosure_reuse(const AnalyzedGrammar& g, bool reuse,
                                                       const Lr1Budget& budget) {
  ZORVANE_ASSERT(!g.rules.empty(), "canonical LR(1) construction needs at least one rule");
  const bool cache = !util::switches::disable_lr1_emission_cache();
  const std::vector<RuleSuffixFirst> suffix = rule_suffix_first_sets(g);
  const bool profiling = profile_compile();

  BitSet start_la(uint64_t{g.num_terminals} + 1);
  start_la.set(g.num_terminals);
  LR1ItemSet seed;
  seed.emplace(LR1ItemCore{0, 0, rule_len(g, 0), false}, start_la);

  std::vector<SharedSet> states;
  std::vector<TransitionMap> transitions;
  IndexMap closed_index;
  IndexMap kernel_index;
  states.push_back(std::make_shared<LR1ItemSet>(lr1_closure(std::move(seed), g, suffix, cache)));
  transitions.emplace_back();
  closed_index[lr1_item_set_fingerprint(*states[0])].push_back(0);
  uint64_t total_items = states[0]->size();
  std::vector<uint32_t> frontier{0};

  uint64_t successors = 0, preclosure_reuses = 0, existing = 0, fresh = 0;
  double expand_ms = 0, intern_ms = 0;

  while (!frontier.empty()) {
    Clock::time_point t0;
    if (profiling) t0 = Clock::now();
    // Each item set holds one lookahead set per item, as wide as the
    // terminal list; the successors of a wave carry about as many items as
    // the wave itself, before any of them is interned.
    uint64_t wave_items = 0;
    for (uint32_t s : frontier) wave_items += states[s]->size();
    lexer::check_dense_set_family(total_items + wave_items, uint64_t{g.num_terminals} + 1,
                           "canonical LR(1) lookaheads");
    std::vector<std::vector<LR1Successor>> expanded(frontier.size());
    auto expand_one = [&](size_t i) {
      expanded[i] = expand_lr1_state(*states[frontier[i]], g, suffix, states, kernel_index, reuse, cache);
    };
    if (frontier.size() > 1 && tbb::this_task_arena::max_concurrency() > 1) {
      tbb::parallel_for(size_t{0}, frontier.size(), expand_one);
    } else {
      for (size_t i = 0; i < frontier.size(); ++i) expand_one(i);
    }
    if (profiling) {
      expand_ms += util::elapsed_ms(t0);
      t0 = Clock::now();
    }
    std::vector<uint32_t> next;
    for (size_t i = 0; i < frontier.size(); ++i) {
      const uint32_t p = frontier[i];
      for (LR1Successor& succ : expanded[i]) {
        ++successors;
        uint32_t target;
        if (succ.preclosed_target) {
          target = *succ.preclosed_target;
          ++preclosure_reuses;
          ++existing;
        } else {
          ZORVANE_ASSERT(succ.closed_items != nullptr,
                         "non-preclosed LR1 successor must retain closed items");
          std::vector<uint32_t>& bucket = closed_index[succ.fingerprint];
          std::optional<uint32_t> found;
          for (uint32_t s : bucket) {
            if (*states[s] == *succ.closed_items) {
              found = s;
              break;
            }
          }
          if (found) {
            target = *found;
            ++existing;
          } else {
            // Why: canonical LR(1) has no natural bound; a hostile grammar
            // must end in a resource-limit error, not exhaust memory.
            total_items += succ.closed_items->size();
            if (states.size() >= budget.max_states) {
              invariant::fail_compilation_resource_limit(
                  fmt::format("canonical LR(1) construction exceeded {} states", budget.max_states));
            }
            lexer::check_dense_set_family(total_items, uint64_t{g.num_terminals} + 1,
                                   "canonical LR(1) lookaheads");
            if (total_items > budget.max_items) {
              invariant::fail_compilation_resource_limit(
                  fmt::format("canonical LR(1) construction exceeded {} items", budget.max_items));
            }
            target = static_cast<uint32_t>(states.size());
            bucket.push_back(target);
            states.push_back(std::move(succ.closed_items));
            transitions.emplace_back();
            next.push_back(target);
            ++fresh;
          }
        }
        if (reuse) {
          std::vector<uint32_t>& list = kernel_index[succ.kernel_fingerprint];
          if (std::find(list.begin(), list.end(), target) == list.end()) list.push_back(target);
        }
        transitions[p][succ.symbol] = TransitionTarget{target, succ.replace_top, false};
      }
    }
    if (profiling) intern_ms += util::elapsed_ms(t0);
    frontier = std::move(next);
  }
  if (profiling) {
    util::ProfileLine("lr1_item_sets")
        .kv("states", states.size())
        .kv("successors", successors)
        .kv("preclosure_reuses", preclosure_reuses)
        .kv("existing_successors", existing)
        .kv("new_successors", fresh)
        .ms("expand_ms", expand_ms)
        .ms("intern_ms", intern_ms)
        .kv("cached_emissions", cache)
        .emit();
  }
  LR1Automaton out;
  out.item_sets.reserve(states.size());
  for (SharedSet& s : states) {
    ZORVANE_ASSERT(s.use_count() == 1, "canonical item set still shared");
    out.item_sets.push_back(std::move(*s));
    s.reset();
  }
  out.transitions = std::move(transitions);
  return out;
}

GLRTable build_lr1_table(const AnalyzedGrammar& g, const std::vector<LR1ItemSet>& item_sets,
                         const std::vector<TransitionMap>& transitions) {
  const bool profiling = profile_compile();
  Clock::time_point t0;
  if (profiling) t0 = Clock::now();
  PendingTable pending = initialize_pending_and_goto(transitions);
  double init_ms = profiling ? util::elapsed_ms(t0) : 0;
  if (profiling) t0 = Clock::now();
  ZORVANE_ASSERT(item_sets.size() == pending.pending.size(),
                 "canonical LR(1) table: {} item sets for {} transition maps", item_sets.size(),
                 pending.pending.size());
  auto reduce_state = [&](size_t s) {
    PendingMap& cells = pending.pending[s];
    for (const auto& [item, la] : item_sets[s]) {
      if (item.dot != rule_len(g, item.rule)) continue;
      for (uint64_t b : la.iter_ones()) {
        const uint32_t t = b == g.num_terminals ? kEndOfInput : static_cast<uint32_t>(b);
        PendingAction& cell = cells[t];
        if (item.rule == 0) {
          cell.accept = true;
        } else {
          cell.reduces.push_back(ReduceEntry{g.rules[item.rule].lhs, item.stack_depth});
        }
      }
    }
  };
  if (item_sets.size() > 1 && tbb::this_task_arena::max_concurrency() > 1) {
    tbb::parallel_for(size_t{0}, item_sets.size(), reduce_state);
  } else {
    for (size_t s = 0; s < item_sets.size(); ++s) reduce_state(s);
  }
  double reductions_ms = profiling ? util::elapsed_ms(t0) : 0;
  if (profiling) t0 = Clock::now();
  GLRTable table = finish_table(g, std::move(pending), GlrTableConstruction::LegacyRowBisim,
                                AdmissionPolicy::RowPresenceExact);
  if (profiling) {
    util::ProfileLine("lr1_table")
        .ms("init_ms", init_ms)
        .ms("reductions_ms", reductions_ms)
        .ms("finish_ms", util::elapsed_ms(t0))
        .kv("states", table.num_states)
        .emit();
  }
  return table;
}

}  // namespace zorvane::glr
