#include "zorvane/glr/table/unit_inline_budget.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "zorvane/glr/table/table_env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::glr {

namespace {

// Optional single "+", then digits only, up to 128 bits; no trimming.
std::optional<unsigned __int128> parse_u128(const char* text) {
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

const char* unit_inline_abort_name(UnitInlineAbort reason) {
  switch (reason) {
    case UnitInlineAbort::None: return "none";
    case UnitInlineAbort::ElapsedMs: return "elapsed_ms";
    case UnitInlineAbort::Iterations: return "iterations";
    case UnitInlineAbort::Cells: return "cells";
    case UnitInlineAbort::SyntheticStates: return "synthetic_states";
    case UnitInlineAbort::StackEffectVisits: return "stack_effect_visits";
  }
  return "none";
}

UnitInlineBudget::UnitInlineBudget(const UnitInlineBudget& o)
    : start(o.start),
      max_ms(o.max_ms),
      max_iterations(o.max_iterations),
      max_cells(o.max_cells),
      max_synthetic_states(o.max_synthetic_states),
      max_stack_effect_visits(o.max_stack_effect_visits),
      iterations(o.iterations.load()),
      cells(o.cells.load()),
      synthetic_states(o.synthetic_states.load()),
      stack_effect_visits(o.stack_effect_visits.load()),
      abort_reason(o.abort_reason.load()) {}

UnitInlineBudget UnitInlineBudget::from_env() {
  UnitInlineBudget b;
  if (const auto v = util::switches::unit_reduction_inline_max_ms()) {
    if (auto ms = parse_u128(v->c_str()); ms && *ms != 0) b.max_ms = *ms;
  }
  b.max_iterations = util::switches::unit_reduction_inline_max_iterations();
  b.max_cells = util::switches::unit_reduction_inline_max_cells();
  b.max_synthetic_states = util::switches::unit_reduction_inline_max_synthetic_states();
  b.max_stack_effect_visits = util::switches::unit_reduction_inline_max_stack_visits();
  b.start = Clock::now();
  return b;
}

UnitInlineBudget UnitInlineBudget::fresh_copy() const {
  UnitInlineBudget b;
  b.start = start;
  b.max_ms = max_ms;
  b.max_iterations = max_iterations;
  b.max_cells = max_cells;
  b.max_synthetic_states = max_synthetic_states;
  b.max_stack_effect_visits = max_stack_effect_visits;
  return b;
}

void UnitInlineBudget::set_reason(UnitInlineAbort r) {
  uint8_t expected = 0;
  abort_reason.compare_exchange_strong(expected, static_cast<uint8_t>(r), std::memory_order_relaxed);
}

unsigned __int128 UnitInlineBudget::elapsed_whole_ms() const {
  const auto d = Clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<unsigned __int128>(secs.count()) * 1000 + static_cast<unsigned __int128>(nanos.count() / 1000000);
}

double UnitInlineBudget::elapsed_ms() const {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool UnitInlineBudget::time_exceeded() {
  if (elapsed_whole_ms() > max_ms) {
    set_reason(UnitInlineAbort::ElapsedMs);
    return true;
  }
  return false;
}

bool UnitInlineBudget::charge_iteration() {
  if (iterations.fetch_add(1, std::memory_order_relaxed) + 1 > max_iterations) {
    set_reason(UnitInlineAbort::Iterations);
    return false;
  }
  return true;
}

bool UnitInlineBudget::charge_cell() {
  if (cells.fetch_add(1, std::memory_order_relaxed) + 1 > max_cells) {
    set_reason(UnitInlineAbort::Cells);
    return false;
  }
  return true;
}

bool UnitInlineBudget::charge_synthetic_state() {
  if (synthetic_states.fetch_add(1, std::memory_order_relaxed) + 1 > max_synthetic_states) {
    set_reason(UnitInlineAbort::SyntheticStates);
    return false;
  }
  return true;
}

bool UnitInlineBudget::charge_stack_visit() {
  const uint64_t n = stack_effect_visits.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n > max_stack_effect_visits) {
    set_reason(UnitInlineAbort::StackEffectVisits);
    return false;
  }
  if (aborted()) return false;
  if (n % 1024 == 0 && time_exceeded()) return false;
  return true;
}

}  // namespace zorvane::glr
