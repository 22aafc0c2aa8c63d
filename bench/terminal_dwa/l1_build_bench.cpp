// The projected L1 build (the default L1 implementation) with the Llama-3
// vocabulary (128256 tokens) over two tokenizers, as the combined
// equivalence benchmark makes them:
//   json      the JSON grammar of the test fixture;
//   schema50  a closed 50-property object schema lowered to a grammar.
// The compiled lexer is used as it is (epsilon edges included): the L1
// scanner steps epsilon-closed configurations.
//
// Arg 0: the whole vocabulary as one partition (label "all").
// Arg 1: the char-type partitions (labels "p0" .. "p8"), built one after
//        the other; each partition prints its own line.
// All terminals are active. Counters: wall time of the builds (`build_ms`,
// also the benchmark time), the most allocated at once above what was live
// when they began (`peak_mib`, this binary's operator new), the process peak
// RSS, and the sizes of the results summed over the partitions: TSIDs, token
// classes, DWA transitions and the DWA's weight storage.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "terminal_dwa/llama3_subjects.hpp"
#include "test_support/constraint_fixture.hpp"
#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/char_type_partition.hpp"
#include "zorvane/terminal_dwa/l1/flat_transition_table.hpp"
#include "zorvane/terminal_dwa/l1/l1_branch.hpp"

namespace {

using namespace zorvane;

struct Subject {
  std::optional<lexer::Tokenizer> tokenizer;
  std::string error;
};

Subject subject_of(std::optional<grammar::GrammarDef> def, const char* name) {
  Subject s;
  if (!def) {
    s.error = std::string(name) + ": the grammar did not build";
    return s;
  }
  s.tokenizer = compiler::build_tokenizer(*def);
  std::fprintf(stderr, "-- %s: %zu terminals, compiled lexer %u states%s\n", name, def->terminals.size(),
               s.tokenizer->num_states(), s.tokenizer->has_epsilon_transitions() ? " with epsilon edges" : "");
  return s;
}

const Subject& json_subject() {
  static const Subject s = subject_of(bench_subjects::json_grammar(), "json");
  return s;
}

const Subject& schema_subject() {
  static const Subject s = subject_of(bench_subjects::schema50_grammar(), "schema50");
  return s;
}

// The vocabulary's partitions: one ("all"), or by char type ("p0" ..).
std::vector<std::pair<std::string, vocab::Vocab>> partitions_of(const vocab::Vocab& vocab, bool by_char_type) {
  if (!by_char_type) return {{"all", vocab}};
  std::map<int, std::vector<vocab::TokenBytes>> parts;
  for (const auto e : vocab.entries()) {
    const int p = terminal_dwa::fast_eval_char_type_regular_partition(e.bytes);
    parts[p].push_back({e.id, std::vector<uint8_t>(e.bytes.begin(), e.bytes.end())});
  }
  std::vector<std::pair<std::string, vocab::Vocab>> out;
  for (auto& [p, pairs] : parts) out.emplace_back(fmt::format("p{}", p), vocab::Vocab::new_(std::move(pairs)));
  return out;
}

using bench_subjects::peak_rss_mib;

void run(benchmark::State& state, const Subject& subject, const char* name) {
  if (!subject.error.empty()) return state.SkipWithError(subject.error.c_str());
  const vocab::Vocab& vocab = testing::llama3_vocab();
  if (vocab.entries().size() == 0) return state.SkipWithError("tests/data/llama3-128k.json.gz is missing");
  const lexer::Tokenizer& tok = *subject.tokenizer;
  const std::vector<uint32_t> table = terminal_dwa::l1::build_flat_transition_table(tok);
  const std::vector<uint8_t> active(tok.num_terminals(), 1);
  const bool by_char_type = state.range(0) != 0;
  double ms = 0, peak_mib = 0;
  uint64_t tsids = 0, token_classes = 0, transitions = 0, storage = 0;
  for (auto _ : state) {
    // Fresh vocabularies each round, so cached projections do not carry over.
    auto parts = partitions_of(vocab, by_char_type);
    const int64_t live = bench_alloc::live.load();
    bench_alloc::peak.store(live);
    const auto start = std::chrono::steady_clock::now();
    tsids = token_classes = transitions = storage = 0;
    for (const auto& [label, part] : parts) {
      terminal_dwa::l1::L1BuildInput in;
      in.partition = label;
      in.tokenizer = &tok;
      in.vocab = &part;
      in.num_terminals = tok.num_terminals();
      in.active_terminal_flags = active;
      in.transition_table = table;
      const auto t = std::chrono::steady_clock::now();
      const auto r = terminal_dwa::l1::build_l1_id_map_and_terminal_dwa_mode(in, false);
      const double part_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
      if (!r) {
        std::fprintf(stderr, "%-8s %-4s %6zu tokens: %8.1f ms, no L1 DWA\n", name, label.c_str(),
                     part.entries().size(), part_ms);
        continue;
      }
      const auto stats = r->dwa.stats();
      tsids += r->id_map.tokenizer_states.num_internal();
      token_classes += r->id_map.vocab_tokens.num_internal();
      transitions += stats.transitions;
      storage += stats.weight_storage;
      std::fprintf(stderr, "%-8s %-4s %6zu tokens: %8.1f ms, %u TSIDs, %u token classes, %llu transitions\n", name,
                   label.c_str(), part.entries().size(), part_ms, r->id_map.tokenizer_states.num_internal(),
                   r->id_map.vocab_tokens.num_internal(), static_cast<unsigned long long>(stats.transitions));
    }
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    peak_mib = static_cast<double>(bench_alloc::peak.load() - live) / (1024.0 * 1024.0);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["build_ms"] = ms;
  state.counters["peak_mib"] = peak_mib;
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["lexer_states"] = static_cast<double>(tok.num_states());
  state.counters["tsids"] = static_cast<double>(tsids);
  state.counters["token_classes"] = static_cast<double>(token_classes);
  state.counters["dwa_transitions"] = static_cast<double>(transitions);
  state.counters["dwa_weight_storage"] = static_cast<double>(storage);
}

void BM_L1JsonLlama3(benchmark::State& state) { run(state, json_subject(), "json"); }
void BM_L1Schema50Llama3(benchmark::State& state) { run(state, schema_subject(), "schema50"); }

BENCHMARK(BM_L1JsonLlama3)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_L1Schema50Llama3)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
