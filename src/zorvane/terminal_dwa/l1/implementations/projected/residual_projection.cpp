#include "zorvane/terminal_dwa/l1/implementations/projected/residual_projection.hpp"

#include <chrono>
#include <deque>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/minimise_union.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/residual_direct_machine.hpp"
#include "zorvane/util/profile.hpp"

namespace zorvane::terminal_dwa::l1::projected {

namespace {

using Clock = std::chrono::steady_clock;

void switch_line(const ResidualProjectionInput& in, size_t states, bool roots_phase) {
  if (!in.profile || in.vocab_only) return;
  util::ProfileLine line("l1_residual_finite_switch");
  line.kv("partition", in.partition).kv("projected_states", states).kv("threshold", in.switch_threshold);
  if (roots_phase) line.kv("phase", "roots");
  line.kv("action", "finite").emit();
}

void abort_line(const ResidualProjectionInput& in, size_t states) {
  if (!in.profile) return;
  util::ProfileLine("l1_single_projected_abort")
      .kv("partition", in.partition)
      .kv("projected_states", states)
      .kv("limit", in.max_states)
      .kv("action", "reject")
      .emit();
}

// The switch and the limit right after the roots; true when the run stops.
bool after_roots_limits(const ResidualProjectionInput& in, size_t count, ResidualProjection& out) {
  if (count > in.switch_threshold) {
    switch_line(in, count, true);
    out.outcome = ResidualProjectionOutcome::SwitchToFinite;
  } else if (count > in.max_states) {
    abort_line(in, count);
    out.outcome =
        in.vocab_only ? ResidualProjectionOutcome::SwitchToFinite : ResidualProjectionOutcome::ResourceLimit;
  } else {
    return false;
  }
  out.configurations = count;
  return true;
}

}  // namespace

ResidualProjection project_residual_machine(const ResidualProjectionInput& in) {
  ResidualProjection out;
  const auto t_project = Clock::now();
  const lexer::Tokenizer& tok = *in.tokenizer;
  const uint32_t n = tok.num_states();
  std::vector<uint32_t> start_of;  // with a state quotient: the raw state whose row starts s, or none

  if (in.try_direct) {
    if (auto direct = build_direct_terminal_residual_machine(in.partition, tok, in.active_terminal_flags,
                                                             in.transition_table, in.representative_bytes)) {
      out.direct = true;
      out.scanner.emplace(std::move(direct->scanner));
      out.roots = std::move(direct->roots);
      out.expanded = out.scanner->config_count();
      out.roots_configurations = out.expanded;
      if (in.vocab_only && after_roots_limits(in, out.expanded, out)) return out;
    }
  }
  if (!out.direct) {
    out.scanner.emplace(tok, in.active_terminal_flags, in.transition_table);
    out.new_ms = util::elapsed_ms(t_project);
    Projected& sc = *out.scanner;

    // Roots. Stepping reads every raw state's own row: a class of a state
    // quotient stands for its representative only where a token starts, so
    // a step into a class member goes on from that member (a quotient that
    // is not exact would otherwise answer for the wrong state, and a step
    // into a skipped state would die). The start rows are set after the
    // expansion: the representative's row for a mapped state, the state's
    // own row for an unmapped one, nothing when unmapped states are skipped.
    const auto t_roots = Clock::now();
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rows(n);
    for (uint32_t s = 0; s < n; ++s) rows[s] = sc.root_sparse_row(s);
    if (const auto* map = in.tokenizer_state_map) {
      start_of.assign(n, kNoTarget);
      for (uint32_t s = 0; s < n; ++s) {
        const uint32_t c = s < map->original_to_internal.size() ? map->original_to_internal[s] : artifact::kUnmapped;
        if (c == artifact::kUnmapped) {
          start_of[s] = in.skip_unmapped_states ? kNoTarget : s;
          continue;
        }
        ZORVANE_ASSERT(c < map->representative_original_ids.size(), "index out of range: state class {} of {}", c,
                       map->representative_original_ids.size());
        const uint32_t rep = map->representative_original_ids[c];
        ZORVANE_ASSERT(rep != artifact::kUnmapped, "L1 state quotient has an unmapped representative");
        ZORVANE_ASSERT(rep < n, "index out of range: representative {} of {} states", rep, n);
        start_of[s] = rep;
      }
    }
    out.roots = SparseRoots::from_rows(std::move(rows));
    out.roots_ms = util::elapsed_ms(t_roots);
    out.roots_configurations = sc.config_count();

    if (after_roots_limits(in, sc.config_count(), out)) return out;

    // Breadth-first expansion over the byte classes.
    const auto t_expand = Clock::now();
    std::deque<uint32_t> queue;
    for (uint32_t c = 0; c < sc.config_count(); ++c) queue.push_back(c);
    std::vector<ProjectedEdge> list;
    while (!queue.empty()) {
      const uint32_t c = queue.front();
      queue.pop_front();
      ++out.expanded;
      list.clear();
      for (size_t k = 0; k < in.representative_bytes.size(); ++k) {
        const size_t before = sc.config_count();
        const uint32_t t = sc.step(c, in.representative_bytes[k], out.roots);
        if (t != kNoTarget) list.emplace_back(static_cast<uint8_t>(k), t);
        const size_t after = sc.config_count();
        if (after > before) {
          for (size_t id = before; id < after; ++id) queue.push_back(static_cast<uint32_t>(id));
          // Expansion past the threshold or the maximum goes to the finite
          // kernel (no failure here; only the roots alone can fail).
          if (after > in.switch_threshold) {
            switch_line(in, after, false);
            out.outcome = ResidualProjectionOutcome::SwitchToFinite;
            out.configurations = after;
            return out;
          }
          if (after > in.max_states) {
            abort_line(in, after);
            out.outcome = ResidualProjectionOutcome::SwitchToFinite;
            out.configurations = after;
            return out;
          }
        }
      }
      sc.expansions()[c] = list;
    }
    out.expand_ms = util::elapsed_ms(t_expand);
    if (!start_of.empty()) {
      std::vector<std::vector<std::pair<uint32_t, uint32_t>>> starts(n);
      for (uint32_t s = 0; s < n; ++s) {
        if (start_of[s] == kNoTarget) continue;
        const auto r = out.roots.row(start_of[s]);
        starts[s].assign(r.begin(), r.end());
      }
      out.roots = SparseRoots::from_rows(std::move(starts));
    }
  }
  out.project_ms = util::elapsed_ms(t_project);
  if (in.profile) {
    util::ProfileLine("l1_projected_residual_breakdown")
        .kv("partition", in.partition)
        .kv("direct_terminal_residuals", out.direct)
        .ms("new_ms", out.new_ms)
        .ms("roots_ms", out.roots_ms)
        .ms("expand_ms", out.expand_ms)
        .ms("total_project_ms", out.project_ms)
        .emit();
  }

  // Minimisation.
  const auto t_min = Clock::now();
  Projected& sc = *out.scanner;
  if (out.direct) {
    out.minimized = minimize_direct_residual_union(sc.expansions(), in.representative_bytes);
  } else if (in.grouped_minimize) {
    std::vector<uint32_t> groups(sc.config_count());
    for (size_t c = 0; c < groups.size(); ++c) groups[c] = sc.configs()[c].group;
    out.grouped = minimize_grouped(sc.expansions(), groups, in.representative_bytes);
    out.minimized = std::move(out.grouped.minimized);
    out.grouped.minimized = Minimized{};
  } else {
    out.minimized = minimize_seeded(sc.expansions(), in.representative_bytes, std::nullopt);
  }
  // Every relevant byte reads as its class's symbol.
  for (uint8_t b : in.relevant_bytes) {
    out.minimized.symbol_of_byte[b] = out.minimized.symbol_of_byte[in.byte_representative[b]];
  }
  for (auto& [g, c] : out.roots.pairs) {
    ZORVANE_ASSERT(c < out.minimized.state_map.size(), "index out of range: configuration {} of {}", c,
                   out.minimized.state_map.size());
    c = out.minimized.state_map[c];
  }
  out.minimize_ms = util::elapsed_ms(t_min);
  return out;
}

}  // namespace zorvane::terminal_dwa::l1::projected
