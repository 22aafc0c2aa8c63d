// The terminal DWA families with the Llama-3 vocabulary (128256 tokens) over
// the JSON grammar's and a 50-property JSON Schema's tokenizers
// (llama3_subjects.hpp), default partition scheme and schedule.
//
// One run per subject. The stages are read from the families' own compile
// profile lines (captured from standard error): classification (terminal
// path classes and the boundary split, summed over partitions), the L1
// branches (whole-partition and single-terminal L1 builds, summed), the L2P
// branches (summed; NWA build, determinisation and minimisation from the
// L2P builder's phase profile), and the family merge (wall). Counters: the
// whole build's wall time, the most allocated at once (`peak_mib`), peak RSS,
// and the tokens on each road: boundary tokens (L2P), single-terminal
// tokens (split L1) and the rest (L1 only).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "alloc_counter.hpp"
#include "terminal_dwa/llama3_subjects.hpp"
#include "test_support/constraint_fixture.hpp"
#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/terminal_dwa/classify/follow_sets.hpp"
#include "zorvane/terminal_dwa/families/families_driver.hpp"
#include "zorvane/terminal_dwa/families/global_max_length.hpp"
#include "zorvane/terminal_dwa/l1/flat_transition_table.hpp"

namespace {

using namespace zorvane;
namespace fam = terminal_dwa::families;

// Everything the families build writes to standard error while `work` runs.
template <class F>
std::string capture_stderr(F&& work) {
  std::fflush(stderr);
  char path[] = "/tmp/families_bench_XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(2);
  dup2(fd, 2);
  work();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  return text.str();
}

// Sum of `key` over the lines of `topic`.
double sum_of(const std::string& log, const std::string& topic, const std::string& key) {
  double total = 0;
  std::istringstream lines(log);
  const std::string tag = "[zorvane/profile][" + topic + "] ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(tag, 0) != 0) continue;
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) continue;
    total += std::strtod(line.c_str() + at + key.size() + 2, nullptr);
  }
  return total;
}

void run(benchmark::State& state, const std::optional<grammar::GrammarDef>& def, const char* name) {
  if (!def) return state.SkipWithError("the grammar did not build");
  const vocab::Vocab& vocab = testing::llama3_vocab();
  if (vocab.entries().size() == 0) return state.SkipWithError("tests/data/llama3-128k.json.gz is missing");
  const lexer::Tokenizer tok = compiler::build_tokenizer(*def);
  const auto analyzed = glr::AnalyzedGrammar::from_grammar_def(*def);
  const auto [ever, always] = terminal_dwa::compute_allowed_follow_sets(analyzed);
  const auto follows = terminal_dwa::disallowed_follows_from_ever_allowed(ever, static_cast<uint32_t>(def->terminals.size()));
  const auto table = std::make_shared<const std::vector<uint32_t>>(terminal_dwa::l1::build_flat_transition_table(tok));
  const auto state_map = fam::build_global_max_length_state_map_with_initial(tok, vocab, nullptr);
  // The L2P branches, timed through their phase profiles.
  double l2p_ms = 0, l2p_dwa_ms = 0, determinise_ms = 0, minimise_ms = 0;
  const fam::L2pBranchBuilder inner = fam::default_l2p_builder();
  const fam::L2pBranchBuilder timed = [&](const fam::L2pBranchRequest& rq) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = inner ? inner(rq) : std::nullopt;
    l2p_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (r) {
      l2p_dwa_ms += r->profile[1];
      determinise_ms += r->profile[5];
      minimise_ms += r->profile[6];
    }
    return r;
  };
  fam::FamiliesRequest rq;
  rq.tokenizer = &tok;
  rq.vocab = &vocab;
  rq.coloring = fam::TerminalColoring::identity(static_cast<uint32_t>(def->terminals.size()));
  rq.ignore_terminal = def->ignore_terminal;
  rq.grammar = def.operator->();
  rq.disallowed_follows = &follows;
  rq.always_allowed_follows = &always;
  rq.flat_transition_table = table;
  rq.state_map = &state_map;
  rq.l2p_builder = &timed;
  setenv("ZORVANE_PROFILE_COMPILE", "1", 1);
  double ms = 0, peak_mib = 0;
  std::string log;
  for (auto _ : state) {
    l2p_ms = l2p_dwa_ms = determinise_ms = minimise_ms = 0;
    const int64_t live = bench_alloc::live.load();
    bench_alloc::peak.store(live);
    const auto start = std::chrono::steady_clock::now();
    log = capture_stderr([&] { benchmark::DoNotOptimize(fam::build_terminal_dwa_families_with_precomputed_global_max_length(rq)); });
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    peak_mib = static_cast<double>(bench_alloc::peak.load() - live) / (1024.0 * 1024.0);
    state.SetIterationTime(ms / 1000.0);
  }
  unsetenv("ZORVANE_PROFILE_COMPILE");
  const double tokens = sum_of(log, "partition", "vocab_tokens");
  const double boundary = sum_of(log, "l2p_vocab_split", "boundary_tokens");
  const double single = sum_of(log, "l2p_vocab_split", "single_tokens");
  state.counters["total_ms"] = ms;
  state.counters["classify_ms"] = sum_of(log, "partition", "classify_ms") + sum_of(log, "partition", "routing_ms");
  state.counters["l1_ms"] = sum_of(log, "partition", "l1_branch_wall_ms") + sum_of(log, "partition", "l2p_single_l1_wall_ms");
  state.counters["l2p_ms"] = l2p_ms;
  state.counters["l2p_dwa_ms"] = l2p_dwa_ms;
  state.counters["determinise_ms"] = determinise_ms;
  state.counters["minimise_ms"] = minimise_ms;
  state.counters["merge_ms"] = sum_of(log, "split_terminal_dwa_wall", "family_merge_wall_ms");
  state.counters["peak_mib"] = peak_mib;
  state.counters["peak_rss_mib"] = bench_subjects::peak_rss_mib();
  state.counters["tokens_l2p"] = boundary;
  state.counters["tokens_split_l1"] = single;
  state.counters["tokens_l1_only"] = tokens - boundary - single;
  std::fprintf(stderr, "%-8s %u lexer states, %zu terminals, %.0f tokens in partitions: %.1f%% L2P, %.1f%% split L1, "
               "%.1f%% L1 only%s\n",
               name, tok.num_states(), def->terminals.size(), tokens, 100 * boundary / tokens, 100 * single / tokens,
               100 * (tokens - boundary - single) / tokens, inner ? "" : " (no L2P branch builder linked)");
}

void BM_FamiliesJsonLlama3(benchmark::State& state) { run(state, bench_subjects::json_grammar(), "json"); }
void BM_FamiliesSchema50Llama3(benchmark::State& state) { run(state, bench_subjects::schema50_grammar(), "schema50"); }

BENCHMARK(BM_FamiliesJsonLlama3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FamiliesSchema50Llama3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
