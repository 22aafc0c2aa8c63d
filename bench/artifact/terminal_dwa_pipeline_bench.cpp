// The static compile chain on a terminal-DWA-sized automaton: the JSON
// grammar's lexer against the Llama-3 vocabulary (128256 tokens).
//
// Stages, each timed and measured on its own:
//   walk         for every (tokenizer state s, token t) walk t's bytes
//                through the lexer from s, longest match first: when the
//                current states have no move on the next byte, each terminal
//                they match is completed (a label) and lexing restarts from
//                the initial states; a token on which the lexer dies is
//                dropped. The label word of (s, t) is the completed
//                terminals followed by one terminal active (matched or still
//                reachable) in the states the walk ends in, so a token has
//                one word per active terminal. See `walk` for the NWA.
//   nwa_minimize the token-deterministic NWA minimisation of that NWA (a side
//                stage: the chain below determinises the NWA as built).
//   determinize  weighted subset determinisation.
//   minimize     acyclic DWA minimisation.
//   compact      wrap as MappedArtifact<DWA> over identity id maps and
//                compact ids into contiguous token ranges
//                (arg 0: fast plan; arg 1: with the layout search).
//   runtime      the packed runtime DWA view of the compacted DWA.
//
// After each stage a line on stderr gives states, transitions, edges
// (distinct targets per state, summed), distinct weights (by identity), TSID
// runs over those weights and token ranges over their distinct token sets.
// Counters give each stage's wall time (`*_ms`) and the most it had
// allocated at once above what was live when it began (`*_peak_mib`, counted
// by this binary's operator new), plus the process peak RSS.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "test_support/constraint_fixture.hpp"
#include "zorvane/artifact/mapped_artifact_compaction.hpp"
#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/weighted_automata/determinize.hpp"
#include "zorvane/weighted_automata/minimize.hpp"
#include "zorvane/weighted_automata/nwa_minimize.hpp"
#include "zorvane/weighted_automata/runtime_dwa.hpp"

namespace {

using namespace zorvane;
using artifact::InternalIdMap;
using artifact::ManyToOneIdMap;
using artifact::MappedArtifact;
using weight::RangeSet;
using weight::Run;
using weight::Weight;
using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::PackedRuntimeDwa;

// Wall time and peak allocation of one stage.
class Stage {
 public:
  Stage() : start_(std::chrono::steady_clock::now()), live_(bench_alloc::live.load()) { bench_alloc::peak.store(live_); }
  void finish(benchmark::State& state, const char* name) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    const double peak_mib = static_cast<double>(bench_alloc::peak.load() - live_) / (1024.0 * 1024.0);
    state.counters[std::string(name) + "_ms"] = ms;
    state.counters[std::string(name) + "_peak_mib"] = peak_mib;
    std::fprintf(stderr, "%-13s %10.1f ms  peak +%8.1f MiB\n", name, ms, peak_mib);
  }

 private:
  std::chrono::steady_clock::time_point start_;
  int64_t live_;
};

struct Sizes {
  uint64_t states = 0, transitions = 0, edges = 0;
  uint64_t weights = 0, runs = 0, token_ranges = 0;
};

void add_weight_storage(const artifact::WeightRefList& refs, Sizes& out) {
  std::vector<const Weight*> distinct;
  std::map<uintptr_t, bool> seen;
  for (const Weight* w : refs) {
    if (seen.emplace(w->identity(), true).second) distinct.push_back(w);
  }
  out.weights = distinct.size();
  const auto counts = artifact::compaction::count_unique_storage_for_weight_refs(distinct);
  out.runs = counts.entries;
  out.token_ranges = counts.token_ranges;
}

Sizes sizes_of(const NWA& nwa) {
  const auto stats = weighted_automata::nwa_stats(nwa);
  Sizes s{stats.states, stats.transitions, stats.distinct_targets};
  add_weight_storage(artifact::weight_refs(nwa), s);
  return s;
}

Sizes sizes_of(const DWA& dwa) {
  const auto stats = dwa.stats();
  Sizes s{stats.states, stats.transitions, stats.edges};
  add_weight_storage(artifact::weight_refs(dwa), s);
  return s;
}

void report(benchmark::State& state, const char* name, const Sizes& s) {
  std::fprintf(stderr,
               "%-13s states %8lu  transitions %8lu  edges %8lu  weights %7lu  runs %8lu  "
               "token_ranges %9lu\n",
               name, static_cast<unsigned long>(s.states), static_cast<unsigned long>(s.transitions),
               static_cast<unsigned long>(s.edges), static_cast<unsigned long>(s.weights),
               static_cast<unsigned long>(s.runs), static_cast<unsigned long>(s.token_ranges));
  state.counters[std::string(name) + "_states"] = static_cast<double>(s.states);
  state.counters[std::string(name) + "_token_ranges"] = static_cast<double>(s.token_ranges);
}

// The JSON grammar's tokenizer, built once.
const lexer::Tokenizer& json_tokenizer() {
  static const lexer::Tokenizer t = [] {
    auto def = testing::grammar_def_from_zorv(testing::kZorvJsonGrammar);
    if (!def) std::abort();
    return compiler::build_tokenizer(*def);
  }();
  return t;
}

// One walk's outcome: the terminals it completed, then the states it ends in.
struct Lexed {
  std::vector<int32_t> completed;
  lexer::StateIdList states;
};

// Walks `bytes` from `start`, longest match first: where the current states
// have no move on the next byte, each terminal they match is completed and
// lexing restarts from the initial states. One outcome per matched terminal
// at each boundary (capped at 8 so a pathological lexer cannot blow up the
// benchmark); none when the lexer dies.
void lex(const lexer::Tokenizer& tok, const lexer::StateIdList& initial, uint32_t start,
         std::span<const uint8_t> bytes, std::vector<Lexed>& live, std::vector<Lexed>& next) {
  const uint32_t one[] = {start};
  live.clear();
  live.push_back({{}, tok.epsilon_closure_states(one)});
  for (uint8_t b : bytes) {
    next.clear();
    for (Lexed& br : live) {
      lexer::StateIdList moved = tok.step_all(br.states, b);
      if (!moved.empty()) {
        next.push_back({std::move(br.completed), std::move(moved)});
        continue;
      }
      lexer::StateIdList restarted = tok.step_all(initial, b);
      if (restarted.empty()) continue;
      std::vector<uint32_t> matched;
      for (uint32_t s : br.states)
        for (uint32_t term : tok.matched_terminals_slice(s)) matched.push_back(term);
      std::sort(matched.begin(), matched.end());
      matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
      for (uint32_t term : matched) {
        if (next.size() >= 8) break;
        std::vector<int32_t> completed = br.completed;
        completed.push_back(static_cast<int32_t>(term));
        next.push_back({std::move(completed), restarted});
      }
    }
    live.swap(next);
    if (live.empty()) return;
  }
}

// Terminals a state set has matched or can still reach.
std::vector<int32_t> active_terminals(const lexer::Tokenizer& tok, const lexer::StateIdList& states) {
  std::vector<int32_t> out;
  for (uint32_t s : states) {
    for (uint64_t t : tok.state_finalizers(s).iter()) out.push_back(static_cast<int32_t>(t));
    for (uint64_t t : tok.state_futures(s).iter()) out.push_back(static_cast<int32_t>(t));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct Walked {
  NWA nwa;
  uint32_t tsids = 0;
  uint32_t tokens = 0;
  // Every label word the NWA accepts, for the sanity checks.
  std::vector<std::vector<int32_t>> words;
};

// The terminal NWA: a token read from tokenizer state s spells the terminals
// it completes, then one terminal of the state it ends in (the one the next
// token goes on with). Per (s, completed prefix) a chain of labelled edges
// leaves the start state, its first edge carrying {s -> tokens with that
// prefix}; from its end one edge per active terminal a, with {s -> tokens
// with that prefix ending where a is active}, leads to the accepting state
// (full final weight). An empty prefix puts those last edges on the start
// state, one per label with every TSID's tokens together.
Walked walk(const lexer::Tokenizer& tok, const vocab::Vocab& vocab) {
  Walked w;
  w.tsids = tok.num_states();
  w.tokens = vocab.max_token_id() + 1;
  const uint32_t zero[] = {0};
  const lexer::StateIdList initial = tok.epsilon_closure_states(zero);
  w.nwa.add_state();
  const weighted_automata::StateId accept = w.nwa.add_state();
  w.nwa.set_final_weight(accept, Weight::all());
  std::map<int32_t, std::vector<Run>> direct_runs;
  std::vector<Lexed> live, next;
  auto point = [](uint32_t s, const std::vector<uint32_t>& tokens) {
    return Weight::from_token_set_for_tsid(s, RangeSet::from_values(tokens));
  };
  for (uint32_t s = 0; s < w.tsids; ++s) {
    // prefix -> (tokens, active terminal -> tokens)
    std::map<std::vector<int32_t>,
             std::pair<std::vector<uint32_t>, std::map<int32_t, std::vector<uint32_t>>>>
        by_prefix;
    for (const vocab::VocabEntry e : vocab.entries()) {
      if (e.bytes.empty()) continue;
      lex(tok, initial, s, e.bytes, live, next);
      for (Lexed& out : live) {
        auto& [tokens, by_label] = by_prefix[out.completed];
        if (tokens.empty() || tokens.back() != e.id) tokens.push_back(e.id);
        for (int32_t a : active_terminals(tok, out.states)) {
          auto& list = by_label[a];
          if (list.empty() || list.back() != e.id) list.push_back(e.id);
        }
      }
    }
    for (const auto& [prefix, entry] : by_prefix) {
      const auto& [tokens, by_label] = entry;
      for (const auto& [a, list] : by_label) {
        std::vector<int32_t> word = prefix;
        word.push_back(a);
        w.words.push_back(std::move(word));
      }
      if (prefix.empty()) {
        for (const auto& [a, list] : by_label)
          direct_runs[a].push_back({s, s, weight::shared_rangeset(RangeSet::from_values(list))});
        continue;
      }
      weighted_automata::StateId at = 0;
      for (size_t i = 0; i < prefix.size(); ++i) {
        const weighted_automata::StateId to = w.nwa.add_state();
        w.nwa.add_transition(at, prefix[i], to, i == 0 ? point(s, tokens) : Weight::all());
        at = to;
      }
      for (const auto& [a, list] : by_label) w.nwa.add_transition(at, a, accept, point(s, list));
    }
  }
  for (auto& [a, runs] : direct_runs)
    w.nwa.add_transition(0, a, accept, Weight::from_tsid_runs_shared(std::move(runs)));
  w.nwa.set_start_states({0});
  return w;
}

ManyToOneIdMap identity_classes(uint32_t n) {
  std::vector<uint32_t> o2i(n), reps(n);
  for (uint32_t i = 0; i < n; ++i) o2i[i] = reps[i] = i;
  return ManyToOneIdMap::from_original_to_internal_with_representatives(o2i, n, reps);
}

// Sanity checks outside the timed stages, so a broken stage cannot pass
// unnoticed as a fast one: minimisation keeps every word's weight, and the
// runtime view has the compacted DWA's transitions and final states.
bool same_word_weights(const DWA& a, const DWA& b, const std::vector<std::vector<int32_t>>& words) {
  for (const auto& word : words) {
    if (!(a.eval_word(word) == b.eval_word(word))) return false;
  }
  return true;
}

bool view_matches(const PackedRuntimeDwa& view, const DWA& dwa) {
  if (view.num_states() != dwa.num_states() || view.start_state != dwa.start_state()) return false;
  for (uint32_t s = 0; s < dwa.num_states(); ++s) {
    const auto& state = dwa.states()[s];
    if (view.final_weight(s).has_value() != state.final_weight.has_value()) return false;
    auto entries = state.transitions.entries();
    while (auto e = entries.next()) {
      const auto t = view.transition(s, e->label);
      if (!t || t->target != e->target) return false;
    }
  }
  return true;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_JsonLlama3TerminalPipeline(benchmark::State& state) {
  const vocab::Vocab& vocab = testing::llama3_vocab();
  if (vocab.entries().size() == 0) {
    state.SkipWithError("tests/data/llama3-128k.json.gz is missing");
    return;
  }
  const lexer::Tokenizer& tok = json_tokenizer();
  const bool layout_search = state.range(0) != 0;
  for (auto _ : state) {
    std::fprintf(stderr, "-- JSON lexer (%u states, %u terminals) x Llama-3 (%zu tokens), %s\n",
                 tok.num_states(), tok.num_terminals(), vocab.entries().size(),
                 layout_search ? "layout search" : "fast compaction");
    Stage walk_stage;
    Walked walked = walk(tok, vocab);
    walk_stage.finish(state, "walk");
    report(state, "walk", sizes_of(walked.nwa));

    {
      NWA copy = walked.nwa;
      Stage stage;
      auto minimized = weighted_automata::minimize_token_deterministic_nwa_owned(std::move(copy));
      stage.finish(state, "nwa_minimize");
      if (minimized) {
        report(state, "nwa_minimize", sizes_of(*minimized));
      } else {
        std::fprintf(stderr, "nwa_minimize  %s\n", minimized.error().display().c_str());
      }
    }

    Stage det_stage;
    auto determinized = weighted_automata::determinize(walked.nwa);
    det_stage.finish(state, "determinize");
    if (!determinized) {
      state.SkipWithError(determinized.error().display().c_str());
      return;
    }
    report(state, "determinize", sizes_of(*determinized));
    walked.nwa = NWA();

    const DWA determinized_copy = *determinized;
    Stage min_stage;
    DWA minimized = weighted_automata::minimize_owned(std::move(*determinized));
    min_stage.finish(state, "minimize");
    report(state, "minimize", sizes_of(minimized));
    if (!same_word_weights(determinized_copy, minimized, walked.words)) {
      state.SkipWithError("minimisation changed a word's weight");
      return;
    }

    Stage compact_stage;
    MappedArtifact<artifact::DwaWithTable> mapped{
        {std::move(minimized), {}},
        {identity_classes(walked.tsids), identity_classes(walked.tokens), nullptr}};
    if (layout_search) {
      benchmark::DoNotOptimize(artifact::compact_dimensions(mapped));
    } else {
      MappedArtifact<DWA> dwa_only{std::move(mapped.artifact.first), std::move(mapped.id_map)};
      benchmark::DoNotOptimize(artifact::compact_dimensions_fast(dwa_only));
      mapped.artifact.first = std::move(dwa_only.artifact);
      mapped.id_map = std::move(dwa_only.id_map);
    }
    compact_stage.finish(state, "compact");
    const DWA& compacted = mapped.artifact.first;
    report(state, "compact", sizes_of(compacted));
    std::fprintf(stderr, "compact       tsids %u -> %zu, tokens %u -> %zu (internal ids)\n",
                 walked.tsids, mapped.id_map.tokenizer_states.internal_to_originals.size(),
                 walked.tokens, mapped.id_map.num_internal_tokens());

    Stage runtime_stage;
    auto view = PackedRuntimeDwa::from_dwa(compacted);
    runtime_stage.finish(state, "runtime");
    if (!view) {
      state.SkipWithError(view.error().c_str());
      return;
    }
    if (!view_matches(*view, compacted)) {
      state.SkipWithError("the runtime view differs from the compacted DWA");
      return;
    }
    uint64_t view_ranges = 0;
    for (uint32_t id = 0; id < view->num_token_sets(); ++id) {
      if (auto set = view->token_set(id)) view_ranges += set->range_count();
    }
    std::fprintf(stderr,
                 "runtime       states %8lu  rows %8lu  weights %7lu  token_sets %7lu  "
                 "token_ranges %9lu\n",
                 static_cast<unsigned long>(view->num_states()),
                 static_cast<unsigned long>(view->num_rows()),
                 static_cast<unsigned long>(view->num_weights()),
                 static_cast<unsigned long>(view->num_token_sets()),
                 static_cast<unsigned long>(view_ranges));
    state.counters["runtime_rows"] = static_cast<double>(view->num_rows());
    state.counters["runtime_token_ranges"] = static_cast<double>(view_ranges);
    benchmark::DoNotOptimize(view);
  }
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_JsonLlama3TerminalPipeline)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
