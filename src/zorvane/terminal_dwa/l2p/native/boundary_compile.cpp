#include "zorvane/terminal_dwa/l2p/native/boundary_compile.hpp"

#include <absl/container/flat_hash_map.h>

#include "zorvane/terminal_dwa/l2p/native/native_determinize.hpp"
#include "zorvane/terminal_dwa/l2p/native/native_sink.hpp"

namespace zorvane::terminal_dwa::l2p::native_boundary {

std::optional<std::pair<weighted_automata::DWA, Profile>> compile_sparse(
    const weighted_automata::NWA& nwa) {
  using namespace native_detail;
  if (!native_pipeline::policy_supported()) return std::nullopt;
  const auto& states = nwa.states();
  const size_t n = states.size();
  if (n == 0 || n >= 16384 || nwa.start_states().empty()) return std::nullopt;
  for (uint32_t s : nwa.start_states()) {
    if (s >= n) return std::nullopt;
  }
  size_t edges = 0;
  for (const auto& st : states) {
    for (const auto& [label, list] : st.transitions) {
      if (label < 0) return std::nullopt;
      for (const auto& e : list) {
        if (e.target >= n) return std::nullopt;
      }
      edges += list.size();
    }
    for (const auto& e : st.epsilons) {
      if (e.target >= n) return std::nullopt;
    }
    edges += st.epsilons.size();
  }
  if (edges > 100000) return std::nullopt;
  if (!nwa.is_acyclic()) return std::nullopt;
  for (const auto& st : states) {
    for (const auto& [label, list] : st.transitions) {
      for (const auto& e : list) {
        if (!states[e.target].epsilons.empty()) return std::nullopt;
      }
    }
  }

  Profile profile;
  const uint64_t t0 = now_ns();
  Pool pool;
  std::vector<State> imported(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& st = states[i];
    State& out = imported[i];
    if (st.final_weight) {
      const auto id = pool.import_weight(*st.final_weight);
      if (!id) return std::nullopt;
      out.final_weight = *id;
    }
    // Groups are keyed by the identity of the shared weight value.
    absl::flat_hash_map<uintptr_t, size_t> group_of;
    for (const auto& [label, list] : st.transitions) {
      for (const auto& e : list) {
        const auto id = pool.import_weight(e.weight);
        if (!id) return std::nullopt;
        auto [it, fresh] = group_of.try_emplace(e.weight.identity(), out.groups.size());
        if (fresh) out.groups.push_back(SourceGroup{{}, *id});
        out.groups[it->second].entries.push_back(SourceEntry{label, e.target, list.size() == 1});
      }
    }
    for (const auto& e : st.epsilons) {
      const auto id = pool.import_weight(e.weight);
      if (!id) return std::nullopt;
      out.epsilons.emplace_back(e.target, *id);
    }
  }
  if (pool.overflowed()) return std::nullopt;
  profile.import_ms = elapsed_ms(t0);

  const uint64_t t1 = now_ns();
  DeterminizeOptions options;
  options.direct_policy = parallel_direct_waves_policy(n);
  auto det = determinize_sparse(imported, nwa.start_states(), pool, options);
  if (!det || pool.overflowed()) return std::nullopt;
  profile.compute_ms = elapsed_ms(t1);

  const uint64_t t2 = now_ns();
  auto min = minimize_sparse_graph(std::move(det->graph), pool);
  if (!min || pool.overflowed()) return std::nullopt;
  profile.min_ms = elapsed_ms(t2);

  const uint64_t t3 = now_ns();
  weighted_automata::DWA dwa = export_graph(min->first, min->second, pool);
  profile.export_ms = elapsed_ms(t3);
  profile.states = dwa.num_states();
  profile.weights = pool.weight_count();
  profile.token_sets = pool.token_set_count();
  profile.runs = pool.total_runs();
  return std::make_pair(std::move(dwa), profile);
}

}  // namespace zorvane::terminal_dwa::l2p::native_boundary
