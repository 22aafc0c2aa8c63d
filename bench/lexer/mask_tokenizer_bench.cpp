// The residual mask tokenizer of a giant JSON-like string: its build time and
// the bytes its transitions take, with the components' transitions held in
// class-row segments (as built) and as byte rows (the same tokenizer after
// `materialized_dfa`, the layout the components had before segments), and
// the cost of reading every state's 256-entry row in both layouts.
#include <benchmark/benchmark.h>

#include <optional>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/runtime_residual/residual_components.hpp"

namespace zorvane::lexer {
namespace {

// A quoted run of at most N letters that also avoids "zz".
Expr quoted(uint64_t n) {
  return Expr::intersect(
      Expr::seq({Expr::u8seq("\""), Expr::repeat(parse_regex("[a-z]", false), 0, n), Expr::u8seq("\"")}),
      parse_regex("([^z]|z[^z])*z?", false));
}

// One terminal, one residual component behind state 0.
const Tokenizer& source() {
  static const Tokenizer t = [] {
    DFA dfa = DFA::new_(1);
    dfa.ensure_group_capacity(1);
    Tokenizer out = Tokenizer::from_parts(std::move(dfa), 1, nullptr);
    const std::pair<Expr, uint32_t> one[] = {{quoted(1000000), 0}};
    if (!install_virtual_residual_components_preserving_oracle_coordinates(out, one)) std::abort();
    return out;
  }();
  return t;
}

// Heap bytes of the transition tables: byte rows of the owned automaton (8
// bytes a pair) plus the segments' class rows.
double transition_bytes(const Tokenizer& t) {
  double bytes = 0;
  for (const DFAState& s : t.dfa().states()) bytes += 8.0 * static_cast<double>(s.transitions.size());
  for (const auto& seg : t.compressed_transition_segments()) {
    bytes += 5.0 * static_cast<double>(seg.entries.size()) + 4.0 * (seg.state_count + 1) + 256;
    for (const auto& m : *seg.class_members) bytes += static_cast<double>(m->size());
  }
  return bytes;
}

void BM_BuildWithSegments(benchmark::State& state) {
  std::optional<Tokenizer> mask;
  for (auto _ : state) {
    auto built = virtual_residuals_mask_tokenizer(source(), static_cast<uint64_t>(state.range(0)));
    if (!built) state.SkipWithError("no mask tokenizer");
    benchmark::DoNotOptimize(built);
    if (built && !mask) mask = std::move(built->first);
  }
  if (mask) {
    state.counters["states"] = mask->num_states();
    state.counters["transition_bytes"] = transition_bytes(*mask);
  }
}
BENCHMARK(BM_BuildWithSegments)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

// The build followed by writing every component state's byte row: what the
// builder did before segments.
void BM_BuildWithByteRows(benchmark::State& state) {
  std::optional<Tokenizer> mask;
  for (auto _ : state) {
    auto built = virtual_residuals_mask_tokenizer(source(), static_cast<uint64_t>(state.range(0)));
    if (!built) state.SkipWithError("no mask tokenizer");
    Tokenizer rows = Tokenizer::from_parts(built->first.materialized_dfa(), 1, nullptr);
    benchmark::DoNotOptimize(rows);
    if (!mask) mask = std::move(rows);
  }
  if (mask) {
    state.counters["states"] = mask->num_states();
    state.counters["transition_bytes"] = transition_bytes(*mask);
  }
}
BENCHMARK(BM_BuildWithByteRows)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

void read_rows(benchmark::State& state, const Tokenizer& t) {
  TransitionRow row;
  for (auto _ : state) {
    for (uint32_t s = 0; s < t.num_states(); ++s) {
      t.fill_transition_row(s, row);
      benchmark::DoNotOptimize(row);
    }
  }
  state.counters["states"] = t.num_states();
}

void BM_RowsFromSegments(benchmark::State& state) {
  const Tokenizer mask = virtual_residuals_mask_tokenizer(source(), static_cast<uint64_t>(state.range(0)))->first;
  read_rows(state, mask);
}
BENCHMARK(BM_RowsFromSegments)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_RowsFromByteRows(benchmark::State& state) {
  const Tokenizer mask = virtual_residuals_mask_tokenizer(source(), static_cast<uint64_t>(state.range(0)))->first;
  read_rows(state, Tokenizer::from_parts(mask.materialized_dfa(), 1, nullptr));
}
BENCHMARK(BM_RowsFromByteRows)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zorvane::lexer

BENCHMARK_MAIN();
