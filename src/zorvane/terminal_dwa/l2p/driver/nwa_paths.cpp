#include "zorvane/terminal_dwa/l2p/driver/nwa_paths.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "zorvane/compiler/possible_matches/possible_matches_computer.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/driver/l2p_switches.hpp"
#include "zorvane/terminal_dwa/l2p/native/boundary_compile.hpp"
#include "zorvane/terminal_dwa/l2p/nwa_builder/trie_walk.hpp"
#include "zorvane/terminal_dwa/l2p/postprocess/postprocess.hpp"
#include "zorvane/terminal_dwa/scope/boundary_ownership.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/vocab/vocab.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"
#include "zorvane/weighted_automata/determinize.hpp"
#include "zorvane/weighted_automata/difference.hpp"
#include "zorvane/weighted_automata/epsilon_elimination.hpp"
#include "zorvane/weighted_automata/minimize.hpp"
#include "zorvane/weighted_automata/nwa_minimize.hpp"

namespace zorvane::terminal_dwa::l2p {

using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::Weight;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

template <class T>
T value_or_stop(Result<T> result, const char* message) {
  if (!result) invariant::fail_internal_invariant(fmt::format("{}: {}", message, result.error().display()));
  return std::move(*result);
}

// Determinises, with the depth-2 road for automata whose labels reach a
// final state within two steps, and minimises.
void determinize_and_minimize(NWA nwa, std::optional<size_t> depth, NwaBuildRecord& record) {
  const auto det_start = Clock::now();
  DWA dwa;
  if (depth && *depth <= 2) {
    dwa = value_or_stop(weighted_automata::determinize_depth2(nwa), "depth-2 terminal NWA determinization failed");
    if (util::switches::assert_l2p_depth2_determinize()) {
      DWA reference = value_or_stop(weighted_automata::determinize(nwa), "L2+ terminal NWA determinization failed");
      auto diff = value_or_stop(weighted_automata::find_difference(dwa, reference),
                                "depth-2 terminal DWA equivalence check failed");
      if (diff)
        invariant::fail_internal_invariant(
            fmt::format("assertion `left == right` failed: depth-2 terminal DWA differs from generic determinization: "
                        "word={}",
                        weighted_automata::format_label_word(*diff)));
    }
  } else {
    dwa = value_or_stop(weighted_automata::determinize(nwa), "L2+ terminal NWA determinization failed");
  }
  record.determinize_ms = ms_since(det_start);
  const auto min_start = Clock::now();
  if (!skip_l2p_minimize()) {
    if (record.preminimized && !util::switches::disable_path_conditioned_minimize())
      dwa = weighted_automata::minimize_owned_path_conditioned(std::move(dwa));
    else
      dwa = weighted_automata::minimize_owned(std::move(dwa));
  }
  record.minimize_ms = ms_since(min_start);
  record.dwa = std::move(dwa);
}

// Epsilon elimination and token-deterministic minimisation of the NWA; the
// NWA stays as it is when the eliminated copy is not token-deterministic.
void preminimize(NWA& nwa, std::string_view label, NwaBuildRecord& record) {
  const auto start = Clock::now();
  NWA copy = value_or_stop(weighted_automata::eliminate_acyclic_epsilons(nwa), "L2+ epsilon elimination failed");
  if (util::switches::profile_token_nwa_minimize())
    fmt::print(stderr, "[zorvane/profile][l2p_epsilon_eliminate] partition={} states={} transitions={} total_ms={:.3}\n",
               label, copy.num_states(), copy.num_transitions(), ms_since(start));
  if (!weighted_automata::is_token_deterministic_epsilon_free(copy)) return;
  NWA minimized = value_or_stop(weighted_automata::minimize_token_deterministic_nwa_owned(std::move(copy)),
                                "L2+ direct NWA minimization failed");
  if (util::switches::assert_l2p_preminimize_nwa()) {
    DWA reference = value_or_stop(weighted_automata::determinize(nwa), "L2+ reference determinization failed");
    DWA candidate =
        value_or_stop(weighted_automata::determinize(minimized), "L2+ minimized-NWA determinization failed");
    auto diff = value_or_stop(weighted_automata::find_difference(candidate, reference),
                              "pre-minimized NWA equivalence check failed");
    if (diff)
      invariant::fail_internal_invariant(
          fmt::format("assertion `left == right` failed: pre-minimized NWA differs from original: word={}",
                      weighted_automata::format_label_word(*diff)));
  }
  nwa = std::move(minimized);
  record.preminimized = true;
}

// The native determinisation and minimisation of the boundary identity
// refinement; false when the native road declines the NWA (the ordinary road
// then runs).
bool native_boundary_determinize(const NWA& nwa, NwaBuildRecord& record) {
  const auto start = Clock::now();
  auto native = native_boundary::compile_sparse(nwa);
  if (!native) return false;
  const double total_ms = ms_since(start);
  if (util::switches::validate_boundary_native_terminal_algebra()) {
    DWA reference = weighted_automata::minimize_owned(
        value_or_stop(weighted_automata::determinize(nwa), "reference boundary determinization failed"));
    auto same = native_boundary::graph_isomorphism(native->first, reference);
    if (!same)
      invariant::fail_internal_invariant(
          fmt::format("native terminal graph differs from the ordinary compiler: {}", same.error()));
    fmt::print(stderr, "[zorvane/validate][boundary_native_terminal] exact_graph=true states={}\n", *same);
  }
  if (l2p_timing_profile_enabled())
    fmt::print(stderr, "[zorvane/profile][boundary_native_terminal] input_states={} total_ms={:.3} stats={}\n",
               nwa.num_states(), total_ms, native->second.debug());
  record.determinize_ms = total_ms;
  record.minimize_ms = 0;
  record.dwa = std::move(native->first);
  return true;
}

}  // namespace

std::vector<std::pair<uint32_t, std::vector<uint8_t>>> unique_tokens_of(const artifact::InternalIdMap& id_map,
                                                                        const vocab::Vocab& vocab) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
  const auto& reps = id_map.vocab_tokens.representative_original_ids;
  for (uint32_t c = 0; c < reps.size(); ++c) {
    const auto bytes = vocab.get(reps[c]);
    if (!bytes) continue;
    out.emplace_back(c, std::vector<uint8_t>(bytes->begin(), bytes->end()));
  }
  return out;
}

bool preminimize_applies(std::string_view label, std::optional<size_t> depth, size_t nwa_states, size_t active_count) {
  return label == "p0" && depth && *depth > 2 && nwa_states > 255 && active_count > 255;
}

std::optional<NwaBuildRecord> build_terminal_dwa_from_id_map(const NwaBuildContext& context) {
  const L2pBranchInputs& in = *context.inputs;
  const lexer::Tokenizer& tokenizer = *in.tokenizer;
  const artifact::InternalIdMap& id_map = *context.id_map;
  const uint32_t terminal_count = static_cast<uint32_t>(in.grammar->terminals.size());
  const ScopedL2pOptions* scoped = in.scoped_options;

  NwaBuildRecord record;
  auto unique = unique_tokens_of(id_map, *in.vocab);
  if (unique.empty()) return std::nullopt;
  record.unique_tokens = unique.size();

  auto t = Clock::now();
  std::vector<vocab::PrefixTreeEntry> entries;
  entries.reserve(unique.size());
  for (auto& [c, bytes] : unique) entries.emplace_back(c, std::move(bytes));
  const vocab::VocabPrefixTree tree = vocab::VocabPrefixTree::build_owned(std::move(entries));
  record.vocab_tree_ms = ms_since(t);

  compiler::possible_matches::PossibleMatchesComputer possible_matches(tokenizer);

  const auto seed_start = Clock::now();
  NWA nwa;
  const uint32_t final_state = nwa.add_state();
  nwa.set_final_weight(final_state, Weight::all());
  const uint32_t start_state = nwa.add_state();
  nwa.set_start_states({start_state});
  if (in.seed_filter) {
    ZORVANE_ASSERT(in.seed_filter->size() == tokenizer.num_states(),
                   "assertion `left == right` failed: seed filter must cover the raw tokenizer-state domain\n  left: "
                   "{}\n right: {}",
                   in.seed_filter->size(), tokenizer.num_states());
  }
  const auto roots = nwa_builder::seed_root_nodes_inner(tokenizer, nwa, start_state, id_map, in.seed_filter);
  record.seed_ms = ms_since(seed_start);

  std::optional<std::span<const uint32_t>> flat;
  if (in.flat_transition_table) flat = std::span<const uint32_t>(*in.flat_transition_table);
  record.walk = nwa_builder::build_nwa_via_trie_walk(tokenizer, *in.coloring, in.builder_option, in.ignore_terminal, nwa,
                                                     final_state, id_map.tokenizer_states.num_internal(), tree.root,
                                                     roots, possible_matches, flat, context.nwa_mask);
  record.terminal_nwa_build_ms = ms_since(seed_start);
  record.nwa_states.push_back(nwa.num_states());

  t = Clock::now();
  postprocess::collapse_always_allowed(nwa, in.always_allowed_follows, terminal_count);
  record.collapse_ms = ms_since(t);
  record.nwa_states.push_back(nwa.num_states());
  t = Clock::now();
  const lexer::BitSet* terminal_set = scoped && scoped->terminal_set ? &*scoped->terminal_set : nullptr;
  postprocess::apply_disallowed_follow_constraints(nwa, *context.effective_follows, terminal_count, in.ignore_terminal,
                                                   terminal_set);
  record.disallowed_ms = ms_since(t);
  record.nwa_states.push_back(nwa.num_states());
  t = Clock::now();
  postprocess::prune_non_coreachable_states(nwa);
  record.prune_ms = ms_since(t);
  record.nwa_states.push_back(nwa.num_states());
  t = Clock::now();
  postprocess::canonicalize_acyclic_nwa_impl(nwa, false);
  record.canonicalize_ms = ms_since(t);
  record.nwa_states.push_back(nwa.num_states());

  if (scoped && scoped->ownership) {
    t = Clock::now();
    const size_t before = nwa.num_states();
    nwa = postprocess::filter_nwa_to_crossing_paths(nwa, *scoped->ownership, scoped->start_component);
    postprocess::prune_non_coreachable_states(nwa);
    record.crossing_filter_ms = ms_since(t);
    if (l2p_timing_profile_enabled())
      fmt::print(stderr,
                 "[zorvane/profile][l2p_crossing_filter] partition={} start_component={} nwa_states_before={} "
                 "nwa_states_after={} total_ms={:.3}\n",
                 in.label, scoped->start_component, before, nwa.num_states(), record.crossing_filter_ms);
  }

  const std::optional<size_t> depth = postprocess::max_structural_label_depth_to_final(nwa);
  if (preminimize_applies(in.label, depth, nwa.num_states(), context.active_count) &&
      !util::switches::disable_l2p_preminimize_nwa())
    preminimize(nwa, in.label, record);

  // The native event pipeline (tokens straight into a native sink) is not
  // wired yet; the boundary identity refinement may still determinise and
  // minimise natively.
  if (native_boundary_road_applies(in.label, scoped != nullptr && scoped->ownership != nullptr, record.preminimized,
                                   depth) &&
      native_boundary_determinize(nwa, record))
    return record;
  determinize_and_minimize(std::move(nwa), depth, record);
  return record;
}

bool native_boundary_road_applies(std::string_view label, bool has_ownership, bool preminimized,
                                  std::optional<size_t> depth) {
  return util::switches::boundary_native_terminal_algebra() && label == "boundary_identity_refinement" &&
         has_ownership && !preminimized && depth && *depth > 2 && !util::switches::skip_l2p_minimize();
}

}  // namespace zorvane::terminal_dwa::l2p
