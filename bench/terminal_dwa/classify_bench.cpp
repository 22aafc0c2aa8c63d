// Vocabulary classification with the Llama-3 vocabulary (128256 tokens)
// over two grammars' tokenizers (as the compiler builds them, epsilon edges
// included):
//   json      the JSON grammar of the test fixture;
//   schema50  a closed 50-property object schema lowered to a grammar.
// One iteration: the char-type partitions of the vocabulary (with long-token
// overflow), the per-vocabulary caches, then per partition the terminal-path
// classification and the exact L2P boundary split of its class-2 terminals
// (auto mode). Arg 0: no follow restrictions; arg 1: the grammar's
// disallowed follows.
// Counters: wall time (`classify_ms`, also the benchmark time), peak bytes
// allocated above the start (`peak_mib`), process peak RSS, and the totals
// of terminals per class and tokens per group summed over partitions; one
// stderr line per partition with its own counts and time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "terminal_dwa/llama3_subjects.hpp"
#include "test_support/constraint_fixture.hpp"
#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/terminal_dwa/classify/follow_sets.hpp"
#include "zorvane/terminal_dwa/classify/l2p_boundary_filter.hpp"
#include "zorvane/terminal_dwa/classify/regular_partition.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path_classify.hpp"

namespace {

using namespace zorvane;
namespace cl = terminal_dwa::classify;

// A grammar and the tokenizer the analysis is given.
struct Subject {
  grammar::GrammarDef def;
  std::optional<lexer::Tokenizer> tokenizer;  // absent when the grammar did not build
  std::string error;
};

Subject subject_of(std::optional<grammar::GrammarDef> def, const char* name) {
  Subject s;
  if (!def) {
    s.error = std::string(name) + ": the grammar did not build";
    return s;
  }
  s.def = std::move(*def);
  s.tokenizer = compiler::build_tokenizer(s.def);
  std::fprintf(stderr, "-- %s: %zu terminals, compiled lexer %u states%s\n", name, s.def.terminals.size(),
               s.tokenizer->num_states(),
               s.tokenizer->has_epsilon_transitions() ? " with epsilon edges" : "");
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

using bench_subjects::peak_rss_mib;

vocab::Vocab sub_vocab(const vocab::Vocab& vocab, const std::vector<uint32_t>& ids) {
  std::vector<vocab::TokenBytes> pairs;
  for (uint32_t id : ids) {
    const auto b = *vocab.get(id);
    pairs.push_back({id, std::vector<uint8_t>(b.begin(), b.end())});
  }
  return vocab::Vocab::new_(std::move(pairs));
}

void run(benchmark::State& state, const Subject& subject, const char* name) {
  if (!subject.error.empty()) return state.SkipWithError(subject.error.c_str());
  const vocab::Vocab& vocab = testing::llama3_vocab();
  if (vocab.entries().size() == 0) return state.SkipWithError("tests/data/llama3-128k.json.gz is missing");
  const bool with_follows = state.range(0) != 0;
  const auto t_count = static_cast<uint32_t>(subject.def.terminals.size());
  auto follows = std::make_shared<cl::DisallowedFollowMap>();
  if (with_follows) {
    const auto analyzed = glr::AnalyzedGrammar::from_grammar_def(subject.def);
    const auto [ever, always] = terminal_dwa::compute_allowed_follow_sets(analyzed);
    *follows = terminal_dwa::disallowed_follows_from_ever_allowed(ever, t_count);
  }
  struct PartitionLine {
    size_t tokens = 0, untouched = 0, single = 0, two_plus = 0, boundary = 0, single_tokens = 0, irrelevant = 0;
    double ms = 0;
  };
  std::vector<PartitionLine> lines;
  double ms = 0, peak_mib = 0;
  for (auto _ : state) {
    lines.clear();
    const int64_t live = bench_alloc::live.load();
    bench_alloc::peak.store(live);
    const auto start = std::chrono::steady_clock::now();
    const vocab::Vocab fresh = vocab::Vocab::new_([&] {
      std::vector<vocab::TokenBytes> pairs;
      for (const auto& e : vocab.entries()) pairs.push_back({e.id, std::vector<uint8_t>(e.bytes.begin(), e.bytes.end())});
      return pairs;
    }());  // a vocabulary with empty caches, so every iteration pays for them
    const auto partitions = cl::partition_vocab_char_type_tokens(fresh, true, std::nullopt);
    cl::ClassifyBytesetsSlot slot;
    cl::prewarm_shared_classify_cache(*subject.tokenizer, t_count, slot);
    for (size_t p = 0; p < partitions.size(); ++p) {
      const auto part_start = std::chrono::steady_clock::now();
      const auto part = sub_vocab(fresh, partitions[p]);
      cl::prepare_vocab_for_terminal_classification(part);
      const auto classes = cl::classify_terminal_path_lengths_with_probe(fmt::format("p{}", p), *subject.tokenizer,
                                                                         part, follows.get(), t_count, &slot);
      const auto active = cl::terminal_path_flags(classes, cl::kTerminalPathTwoPlus);
      const auto split = cl::split_vocab_for_active_l2p_terminals_with_mode(
          *subject.tokenizer, part, follows, t_count, active, &slot, cl::ExactL2pBoundaryFilterMode::Auto);
      PartitionLine line;
      line.tokens = partitions[p].size();
      for (uint8_t c : classes) {
        (c == 0 ? line.untouched : c == 1 ? line.single : line.two_plus) += 1;
      }
      line.boundary = split.boundary_count;
      line.single_tokens = split.single_count;
      line.irrelevant = split.irrelevant_count;
      line.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - part_start).count();
      lines.push_back(line);
    }
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    peak_mib = static_cast<double>(bench_alloc::peak.load() - live) / (1024.0 * 1024.0);
    state.SetIterationTime(ms / 1000.0);
  }
  PartitionLine total;
  for (size_t p = 0; p < lines.size(); ++p) {
    const auto& l = lines[p];
    std::fprintf(stderr,
                 "%-8s %s p%zu: %zu tokens, terminals untouched/single/two-plus %zu/%zu/%zu, tokens "
                 "boundary/single/irrelevant %zu/%zu/%zu, %.1f ms\n",
                 name, with_follows ? "follows" : "no follows", p, l.tokens, l.untouched, l.single, l.two_plus,
                 l.boundary, l.single_tokens, l.irrelevant, l.ms);
    total.two_plus += l.two_plus;
    total.single += l.single;
    total.boundary += l.boundary;
    total.single_tokens += l.single_tokens;
    total.irrelevant += l.irrelevant;
  }
  std::fprintf(stderr, "%-8s %s: %.1f ms, peak +%.1f MiB, %u terminals, lexer %u states\n", name,
               with_follows ? "follows" : "no follows", ms, peak_mib, t_count, subject.tokenizer->num_states());
  state.counters["classify_ms"] = ms;
  state.counters["peak_mib"] = peak_mib;
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["partitions"] = static_cast<double>(lines.size());
  state.counters["two_plus_terminals"] = static_cast<double>(total.two_plus);
  state.counters["single_terminals"] = static_cast<double>(total.single);
  state.counters["boundary_tokens"] = static_cast<double>(total.boundary);
  state.counters["single_tokens"] = static_cast<double>(total.single_tokens);
  state.counters["irrelevant_tokens"] = static_cast<double>(total.irrelevant);
}

void BM_ClassifyJsonLlama3(benchmark::State& state) { run(state, json_subject(), "json"); }
void BM_ClassifySchema50Llama3(benchmark::State& state) { run(state, schema_subject(), "schema50"); }

BENCHMARK(BM_ClassifyJsonLlama3)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassifySchema50Llama3)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
