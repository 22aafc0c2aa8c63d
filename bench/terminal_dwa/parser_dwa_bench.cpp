// The parser DWA build and the parser-family merge with the Llama-3
// vocabulary (128256 tokens) over the JSON grammar and a 50-property JSON
// Schema (llama3_subjects.hpp).
//
// Per subject and per argument pair (threads, transforms): the grammar as
// built or after the static road's transform chain; from it the tokenizer,
// analysis, GLR table (LALR for the schema, the core-merged construction for
// the JSON grammar, as the compile entries choose; the
// ZORVANE_GLR_TABLE_CONSTRUCTION override applies), the terminal templates
// and the terminal DWA families (families driver, default scheme and
// schedule, as families_bench does). These steps are set-up, reported as
// counters but not timed as the benchmark. Timed (the benchmark's time is
// the builds plus the plain merge): the parser DWA build driver once per
// family (immediate certificates on when the tokenizer has no epsilon edges)
// and the parser-family merge of the results onto one id map (the plain
// merge and the top-accept variant, each on its own copies). Then, untimed,
// the builds and the merge once more with the in-build reference checks on.
// Everything runs in a task arena of the first argument's thread count.
//
// Standard error gets one line per family (the terminal automaton's size,
// the parser DWA's build time, allocation peak and size) and one per merge.
// "edges" are labelled transitions. Counters: set-up times, parser_ms (sum
// over families), merge_ms, top_accept_merge_ms, the most allocated at once
// over the timed phases (`peak_mib`), peak RSS, and the merged DWA's size.
//
// Measured on the shared 8-core development host under load (load average
// 8-12), RelWithDebInfo, one run each, 1 thread; times in ms. "raw" is the
// grammar as built (what families_bench runs on), "static" the same after
// the static-road transforms. Sizes are the same at 2 threads; the times
// there were equal or up to 2x worse (noise of the shared host: the second
// thread gains nothing at these sizes).
//
//                    terminal automaton    parser DWA (NWA states)      build
//   json raw     l1  DWA  2 st  11 e  63 ids    8 st  40 e  (87)          0.5
//                l2p NWA 17 st  81 e 210 ids   78 st 165 e  (634)         3.4
//                merge                         91 st 165 e  274 ids       4.4
//   json static  l1  DWA  2 st  11 e  63 ids    7 st  33 e  (85)          0.6
//                l2p NWA 17 st  81 e 210 ids   76 st 157 e  (626)         3.8
//                merge                         88 st 157 e  274 ids       4.5
//   schema50 raw l1  DWA  2 st  69 e 582 ids  468 st 578 e  (702)         2.7
//                l2p NWA 13 st 189 e  91 ids  505 st 624 e  (2352)        8.2
//                merge                        589 st 708 e  673 ids  8-11
//   schema50     l1  DWA  2 st  63 e 423 ids  258 st 274 e  (455)         2.0
//   static       l2p NWA 10 st 129 e  28 ids  246 st 280 e  (949)     5.3-7.4
//                merge                        311 st 347 e  456 ids   6.6-8.2
//
//   Subjects: json 12 terminals, 36 lexer states, 28 parser states (26
//   static); schema50 69 terminals, 845 lexer states, 317 parser states (63,
//   823, 209 static). Families set-up 40-300 ms (not timed as the benchmark).
//   In the l2p builds, negative-code resolution is the largest phase (1.4 to
//   2.9 ms), then support determinisation (1.0 to 2.2) and the parser NWA
//   (0.5 to 2.2); fallback, defaults and final subtraction stay below 0.5.
//   The merge takes the exact raw union road (the direct two-DWA union is
//   experimental and off); about 80% of it is reconciling the two id maps
//   (3.6 to 8.3 ms) and the union itself is 0.6 to 4.3 ms. The top-accept
//   merge gives the same DWA and no overlay (no family is immediate).
//   Peak allocated over the timed steps: 1.9-2.0 MiB, in the merge; the
//   parser DWA builds at most 1.0 MiB. Peak RSS 68-96 MiB (mostly the
//   vocabulary). Minimisation was skipped in every family (the results have
//   default edges). The in-build reference checks passed on every subject.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alloc_counter.hpp"
#include "terminal_dwa/llama3_subjects.hpp"
#include "test_support/constraint_fixture.hpp"
#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/compiler/transforms/transform_chains.hpp"
#include "zorvane/dwa_merge/parser_merge.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/parser_dwa/driver/parser_dwa_driver.hpp"
#include "zorvane/parser_dwa/templates/characterize/drivers.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_automata.hpp"
#include "zorvane/terminal_dwa/classify/follow_sets.hpp"
#include "zorvane/terminal_dwa/families/families_driver.hpp"
#include "zorvane/terminal_dwa/families/global_max_length.hpp"
#include "zorvane/terminal_dwa/l1/flat_transition_table.hpp"

namespace {

using namespace zorvane;
namespace fam = terminal_dwa::families;
using weighted_automata::DWA;
using MappedDwa = artifact::MappedArtifact<DWA>;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Everything written to standard error while `work` runs.
template <class F>
std::string capture_stderr(F&& work) {
  std::fflush(stderr);
  char path[] = "/tmp/parser_dwa_bench_XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(2);
  dup2(fd, 2);
  struct Restore {
    int saved, fd;
    ~Restore() {
      std::fflush(stderr);
      dup2(saved, 2);
      close(saved);
      close(fd);
    }
  };
  {
    Restore restore{saved, fd};
    work();
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path);
  return text.str();
}

// The first profile line of `topic` in `log`, without its tag; empty when
// there is none.
std::string profile_line(const std::string& log, const std::string& topic) {
  std::istringstream lines(log);
  const std::string tag = "[zorvane/profile][" + topic + "] ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(tag, 0) == 0) return line.substr(tag.size());
  }
  return {};
}

// The value of `key` in a profile line's "key=value" fields, 0 when absent.
double field(const std::string& line, const std::string& key) {
  const auto at = (" " + line).find(" " + key + "=");
  return at == std::string::npos ? 0 : std::strtod(line.c_str() + at + key.size() + 1, nullptr);
}

// The driver's phases, from its detail profile line.
std::string driver_phases(const std::string& detail) {
  if (detail.empty()) return "no phase profile";
  return fmt::format("nwa {:.1f} (states {:.0f}), negatives {:.1f}, support det {:.1f}, certificates {:.1f}, "
                     "outgoing {:.1f}, defaults {:.1f}, final subtraction {:.1f}, fallback {:.1f}, minimise {:.1f}{} ms",
                     field(detail, "parser_nwa_build_ms"), field(detail, "parser_nwa_states"),
                     field(detail, "resolve_negative_ms"), field(detail, "support_determinize_ms"),
                     field(detail, "guaranteed_read_ms"), field(detail, "possible_outgoing_ms"),
                     field(detail, "default_opt_ms"), field(detail, "subtract_final_ms"),
                     field(detail, "fallback_determinize_ms"), field(detail, "minimize_ms"),
                     detail.find("minimize_skipped=true") != std::string::npos ? " (skipped)" : "");
}

// Sets a switch for the life of the value.
struct ScopedEnv {
  const char* name;
  ScopedEnv(const char* n, const char* value) : name(n) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

// Runs `work` and returns the MiB it held at most beyond what was live when
// it started.
template <class F>
double peak_mib_of(F&& work) {
  const int64_t live = bench_alloc::live.load();
  bench_alloc::peak.store(live);
  work();
  return static_cast<double>(bench_alloc::peak.load() - live) / (1024.0 * 1024.0);
}

struct Subject {
  grammar::GrammarDef def;
  std::optional<lexer::Tokenizer> tokenizer;
  glr::AnalyzedGrammar analyzed;
  glr::GLRTable table;
  parser_dwa::templates::compile_dfa::Templates templates;
  fam::TerminalDwaFamilies families;
  double transform_ms = 0, tokenizer_ms = 0, table_ms = 0, templates_ms = 0, families_ms = 0;
};

// The set-up of one subject; the error text when a step refuses.
std::expected<Subject, std::string> prepare(grammar::GrammarDef raw, glr::GlrTableConstruction construction,
                                            bool transform) {
  Subject s;
  auto t = Clock::now();
  auto transformed = transform ? compiler::prepare_grammar_transforms_only(std::move(raw))
                               : Result<grammar::GrammarDef>(std::move(raw));
  if (!transformed) return std::unexpected("transforms: " + transformed.error().display());
  s.def = std::move(*transformed);
  s.transform_ms = ms_since(t);

  t = Clock::now();
  s.tokenizer.emplace(compiler::build_tokenizer(s.def));
  s.tokenizer_ms = ms_since(t);

  t = Clock::now();
  s.analyzed = glr::AnalyzedGrammar::from_grammar_def(s.def);
  auto table = glr::build_table_with_direct_regular_policy(s.analyzed, construction, false);
  if (!table) return std::unexpected("table: " + table.error().display());
  s.table = std::move(*table);
  s.table_ms = ms_since(t);

  t = Clock::now();
  const auto terminals = static_cast<uint32_t>(s.def.terminals.size());
  auto characterized = parser_dwa::templates::characterize::try_characterize_terminals_profiled(s.table, terminals);
  if (!characterized) return std::unexpected("templates: " + characterized.error().display());
  s.templates = parser_dwa::templates::compile_dfa::Templates::from_characterizations(characterized->characterizations);
  s.templates_ms = ms_since(t);

  t = Clock::now();
  const vocab::Vocab& vocab = testing::llama3_vocab();
  const auto [ever, always] = terminal_dwa::compute_allowed_follow_sets(s.analyzed);
  const auto follows = terminal_dwa::disallowed_follows_from_ever_allowed(ever, terminals);
  const auto flat =
      std::make_shared<const std::vector<uint32_t>>(terminal_dwa::l1::build_flat_transition_table(*s.tokenizer));
  const auto state_map = fam::build_global_max_length_state_map_with_initial(*s.tokenizer, vocab, nullptr);
  fam::FamiliesRequest rq;
  rq.tokenizer = &*s.tokenizer;
  rq.vocab = &vocab;
  rq.coloring = fam::TerminalColoring::identity(terminals);
  rq.ignore_terminal = s.def.ignore_terminal;
  rq.grammar = &s.def;
  rq.disallowed_follows = &follows;
  rq.always_allowed_follows = &always;
  rq.flat_transition_table = flat;
  rq.state_map = &state_map;
  s.families = fam::build_terminal_dwa_families_with_precomputed_global_max_length(rq);
  s.families_ms = ms_since(t);
  return s;
}

// This benchmark library keeps the pointer SkipWithError gets, not a copy:
// the messages live as long as the process.
const char* kept(std::string message) {
  static std::deque<std::string> messages;
  return messages.emplace_back(std::move(message)).c_str();
}

struct ParserTopAcceptSizes {
  weighted_automata::DwaStats primary;
  size_t overlay_labels = 0;
};

std::string size_of(const DWA& dwa) {
  const auto st = dwa.stats();
  return fmt::format("{} states, {} edges", st.states, st.transitions);
}

void run(benchmark::State& state, std::optional<grammar::GrammarDef> raw, glr::GlrTableConstruction construction,
         const char* name) {
  if (!raw) return state.SkipWithError("the grammar did not build");
  if (testing::llama3_vocab().entries().size() == 0) {
    return state.SkipWithError("tests/data/llama3-128k.json.gz is missing");
  }
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  // Broken invariants and resource limits of any step unwind; the benchmark
  // reports their message instead of stopping the binary.
  std::string failure;
  const auto guarded = [&](const char* step, auto&& work) {
    try {
      arena.execute(work);
      return true;
    } catch (const invariant::InternalInvariantViolation& e) {
      failure = fmt::format("{}: {}: invariant violation: {}", name, step, e.message);
    } catch (const invariant::CompilationResourceLimit& e) {
      failure = fmt::format("{}: {}: resource limit: {}", name, step, e.message);
    } catch (const std::exception& e) {
      failure = fmt::format("{}: {}: {}", name, step, e.what());
    }
    std::fprintf(stderr, "%s\n", failure.c_str());
    return false;
  };

  std::optional<Subject> subject;
  if (!guarded("set-up", [&] {
        auto s = prepare(std::move(*raw), construction, state.range(1) != 0);
        if (!s) invariant::fail_internal_invariant(std::move(s.error()));
        subject.emplace(std::move(*s));
      })) {
    return state.SkipWithError(kept(failure));
  }
  Subject& s = *subject;
  std::fprintf(stderr,
               "%-8s %d threads, %s: %zu terminals, %u lexer states, %u parser states, %zu templates; set-up: transforms "
               "%.1f, tokenizer %.1f, table %.1f, templates %.1f, families %.1f ms\n",
               name, static_cast<int>(state.range(0)), state.range(1) ? "static-road transforms" : "grammar as built",
               s.def.terminals.size(), s.tokenizer->num_states(),
               s.table.num_states, s.templates.dfas.size(), s.transform_ms, s.tokenizer_ms, s.table_ms,
               s.templates_ms, s.families_ms);
  const bool certificates = !s.tokenizer->has_epsilon_transitions();
  const uint64_t tokenizer_states = s.tokenizer->num_states();
  const uint32_t largest_token = s.families.max_original_token_id().value_or(0);
  const std::vector<std::pair<const char*, const fam::MappedTerminalAutomaton*>> families = {
      {"l1", s.families.l1_family ? &*s.families.l1_family : nullptr},
      {"l2p", s.families.l2p_family ? &*s.families.l2p_family : nullptr},
      {"extra", s.families.extra_family ? &*s.families.extra_family : nullptr},
  };

  double parser_ms = 0, merge_ms = 0, top_ms = 0, peak_mib = 0;
  std::optional<MappedDwa> merged;
  std::optional<ParserTopAcceptSizes> top;
  // One timed step: its wall time, allocation peak and profile lines.
  struct Step {
    double ms = 0, mib = 0;
    std::string log;
  };
  const auto step = [&](const char* what, auto&& work) -> std::optional<Step> {
    Step out;
    bool ok = false;
    out.mib = peak_mib_of([&] {
      ok = guarded(what, [&] {
        out.log = capture_stderr([&] {
          const auto t0 = Clock::now();
          work();
          out.ms = ms_since(t0);
        });
      });
    });
    if (!ok) return std::nullopt;
    return out;
  };

  for (auto _ : state) {
    parser_ms = merge_ms = top_ms = peak_mib = 0;
    std::vector<MappedDwa> built;
    ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "1");
    for (const auto& [family, mapped] : families) {
      if (!mapped) continue;
      const auto ta = mapped->artifact.stats();
      DWA dwa;
      const auto done = step(family, [&] {
        dwa = parser_dwa::build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
            s.table, s.analyzed, mapped->artifact, s.templates, certificates);
      });
      if (!done) return state.SkipWithError(kept(failure));
      parser_ms += done->ms;
      peak_mib = std::max(peak_mib, done->mib);
      std::fprintf(stderr,
                   "%-8s %-5s terminal %s: %llu states, %llu edges, %zu ids -> parser DWA %.1f ms, peak %.1f MiB, %s\n"
                   "%-8s %-5s   phases: %s\n",
                   name, family, mapped->artifact.is_dwa() ? "DWA" : "NWA",
                   static_cast<unsigned long long>(ta.states), static_cast<unsigned long long>(ta.transitions),
                   mapped->id_map.num_internal_tokens(), done->ms, done->mib, size_of(dwa).c_str(), name, family,
                   driver_phases(profile_line(done->log, "parser_dwa_detail")).c_str());
      built.push_back(MappedDwa{std::move(dwa), mapped->id_map});
    }
    if (built.empty()) return state.SkipWithError("no terminal family was built");
    const size_t count = built.size();
    std::vector<MappedDwa> copies = built;
    std::vector<MappedDwa> checked = built;

    auto done = step("merge", [&] {
      merged = dwa_merge::merge_mapped_parser_dwas(std::move(built), tokenizer_states, largest_token);
    });
    if (!done) return state.SkipWithError(kept(failure));
    merge_ms = done->ms;
    peak_mib = std::max(peak_mib, done->mib);
    std::fprintf(stderr, "%-8s merge of %zu families: %.1f ms, peak %.1f MiB, %s, %zu ids [%s]\n", name, count,
                 merge_ms, done->mib, size_of(merged->artifact).c_str(), merged->id_map.num_internal_tokens(),
                 profile_line(done->log, "parser_dwa_merge").c_str());

    done = step("top-accept merge", [&] {
      auto [primary, overlay] =
          dwa_merge::merge_mapped_parser_dwas_with_top_accept(std::move(copies), tokenizer_states, largest_token);
      top = ParserTopAcceptSizes{primary.artifact.stats(), overlay ? overlay->size() : 0};
    });
    if (!done) return state.SkipWithError(kept(failure));
    top_ms = done->ms;
    peak_mib = std::max(peak_mib, done->mib);
    std::fprintf(stderr, "%-8s top-accept merge: %.1f ms, peak %.1f MiB, primary %llu states, %llu edges, "
                 "overlay %zu labels [%s]\n",
                 name, top_ms, done->mib, static_cast<unsigned long long>(top->primary.states),
                 static_cast<unsigned long long>(top->primary.transitions), top->overlay_labels,
                 profile_line(done->log, "parser_dwa_merge").c_str());
    state.SetIterationTime((parser_ms + merge_ms) / 1000.0);

    // Untimed: the build and the merge once more with their in-build
    // reference checks on (parallel against sequential final subtraction,
    // normalised against legacy fallback rows, the direct two-family union
    // against the generic one); a disagreement unwinds and is reported.
    ScopedEnv v1("ZORVANE_VALIDATE_PARALLEL_FINAL_SUBTRACTION", "1");
    ScopedEnv v2("ZORVANE_VALIDATE_FALLBACK_SINGLETON_NORMALIZATION", "1");
    ScopedEnv v3("ZORVANE_VALIDATE_DIRECT_TWO_PARSER_UNION", "1");
    const auto validated = step("validated build and merge", [&] {
      size_t i = 0;
      for (const auto& [family, mapped] : families) {
        if (!mapped) continue;
        (void)family;
        checked[i++].artifact = parser_dwa::build_parser_dwa_from_terminal_dwa_with_precomputed_templates(
            s.table, s.analyzed, mapped->artifact, s.templates, certificates);
      }
      benchmark::DoNotOptimize(dwa_merge::merge_mapped_parser_dwas(std::move(checked), tokenizer_states, largest_token));
    });
    if (!validated) return state.SkipWithError(kept(failure));
    std::fprintf(stderr, "%-8s reference checks of build and merge passed\n", name);
  }
  const auto st = merged->artifact.stats();
  state.counters["transform_ms"] = s.transform_ms;
  state.counters["tokenizer_ms"] = s.tokenizer_ms;
  state.counters["table_ms"] = s.table_ms;
  state.counters["templates_ms"] = s.templates_ms;
  state.counters["families_ms"] = s.families_ms;
  state.counters["parser_ms"] = parser_ms;
  state.counters["merge_ms"] = merge_ms;
  state.counters["top_accept_merge_ms"] = top_ms;
  state.counters["peak_mib"] = peak_mib;
  state.counters["peak_rss_mib"] = bench_subjects::peak_rss_mib();
  state.counters["parser_states"] = static_cast<double>(s.table.num_states);
  state.counters["terminals"] = static_cast<double>(s.def.terminals.size());
  state.counters["merged_states"] = static_cast<double>(st.states);
  state.counters["merged_edges"] = static_cast<double>(st.transitions);
}

void BM_ParserDwaJsonLlama3(benchmark::State& state) {
  run(state, bench_subjects::json_grammar(), glr::GlrTableConstruction::ExperimentalCoreMerged, "json");
}
void BM_ParserDwaSchema50Llama3(benchmark::State& state) {
  run(state, bench_subjects::schema50_grammar(), glr::GlrTableConstruction::Lalr, "schema50");
}

BENCHMARK(BM_ParserDwaJsonLlama3)->ArgsProduct({{1, 2}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ParserDwaSchema50Llama3)->ArgsProduct({{1, 2}, {0, 1}})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
