#include "zorvane/terminal_dwa/l1/implementations/projected/residual_kernel.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/residual_coordinates.hpp"
#include "zorvane/terminal_dwa/l1/implementations/common.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/byte_quotient.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/finite_kernel.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/finite_vocab_projection.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/one_byte.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/residual_handoff.hpp"
#include "zorvane/terminal_dwa/l1/implementations/projected/residual_projection.hpp"
#include "zorvane/terminal_dwa/l1/l1_switches.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::l1::projected {

namespace {

using Clock = std::chrono::steady_clock;

size_t active_terminal_count(const L1BuildInput& input) {
  return static_cast<size_t>(std::count_if(input.active_terminal_flags.begin(), input.active_terminal_flags.end(),
                                           [](uint8_t f) { return f != 0; }));
}

bool listed(const std::optional<std::string>& list, std::string_view label) {
  for (const auto& item : parse_l1_partition_list(list)) {
    if (item == label) return true;
  }
  return false;
}

// The distinct tokens and their groups: from the prepared projection when
// there is one, else from the vocabulary (and the caller's order).
struct TokenSide {
  std::shared_ptr<const FiniteVocabProjection> prepared;
  UniqueVocab own;
  const std::vector<std::vector<uint32_t>>* groups = nullptr;
  std::span<const std::span<const uint8_t>> unique;
  std::vector<uint8_t> relevant;
};

void take_tokens(TokenSide& side, const L1BuildInput& input) {
  if (side.prepared) {
    side.groups = &side.prepared->token_groups;
    side.unique = side.prepared->unique_tokens;
  } else {
    side.own = unique_vocab(*input.vocab, input.identity_order);
    side.groups = &side.own.token_groups;
    side.unique = side.own.unique_tokens;
  }
}

std::vector<uint8_t> bytes_of(std::span<const std::span<const uint8_t>> tokens) {
  std::array<bool, 256> seen{};
  for (const auto& t : tokens) {
    for (uint8_t b : t) seen[b] = true;
  }
  std::vector<uint8_t> out;
  for (size_t b = 0; b < 256; ++b) {
    if (seen[b]) out.push_back(static_cast<uint8_t>(b));
  }
  return out;
}

ResidualClassifyOptions classify_options(const L1BuildInput& input, bool allow_source_scan) {
  ResidualClassifyOptions o;
  if (allow_source_scan) {
    if (const auto v = util::switches::l1_residual_reverse_source_scan()) {
      std::string t = *v;
      t.erase(0, t.find_first_not_of(" \t\n\r\f\v"));
      t.erase(t.find_last_not_of(" \t\n\r\f\v") + 1);
      o.source_scan = t.empty() || t == "1" || listed(v, input.partition);
    }
  }
  o.dense_reverse = util::switches::l1_residual_dense_reverse_set()
                        ? util::switches::l1_residual_dense_reverse()
                        : input.partition == "p2" && input.identity_order == nullptr;
  o.dense_max_states = util::switches::l1_residual_dense_reverse_max_states();
  return o;
}

std::optional<ReverseTrieView> trie_view(const TokenSide& side) {
  if (!side.prepared || !side.prepared->reverse_trie || !util::switches::l1_residual_reverse_trie()) {
    return std::nullopt;
  }
  const ReverseVocabTrie& t = *side.prepared->reverse_trie;
  return ReverseTrieView{t.parent, t.byte, t.token_node};
}

// The projection request both residual builds share: the input's
// tokenizer, active terminals, transition table and state map, the byte
// classes, the token side's relevant bytes, and the state limit and
// minimiser the switches give.
ResidualProjectionInput projection_input(const L1BuildInput& input, const ByteQuotient& quotient,
                                         const TokenSide& side) {
  ResidualProjectionInput pin;
  pin.partition = input.partition;
  pin.tokenizer = input.tokenizer;
  pin.active_terminal_flags = input.active_terminal_flags;
  pin.transition_table = input.transition_table;
  pin.tokenizer_state_map = input.tokenizer_state_map;
  pin.representative_bytes = quotient.representative_bytes;
  pin.byte_representative = quotient.byte_representative;
  pin.relevant_bytes = side.relevant;
  pin.max_states = util::switches::l1_single_max_states();
  pin.grouped_minimize = util::switches::l1_projected_grouped_minimize();
  return pin;
}

std::string resource_limit_message(std::string_view partition, size_t states, size_t max) {
  return fmt::format("projected L1 partition {:?} has {} states, exceeding {}={}", partition, states,
                     util::switches::names::l1_single_max_states, max);
}

}  // namespace

std::optional<LocalIdMapTerminalDwa> build_binary_impl(const L1BuildInput& input, bool allow_finite_switch) {
  if (input.vocab->entries().size() == 0) return std::nullopt;
  const auto start = Clock::now();
  const bool profile = util::switches::profile_l1_implementations();
  const bool p2 = input.partition == "p2";
  size_t threshold = SIZE_MAX;
  if (allow_finite_switch) {
    if (const auto t = residual_finite_switch_states(input)) threshold = static_cast<size_t>(*t);
  }
  // Handing back to the finite kernel: when that kernel sent the partition
  // here (switch not allowed), it goes back without budgets, or the two
  // kernels could pass it to each other for ever.
  const auto to_finite = [&](bool unbounded) {
    return build_finite_projected_impl(input, unbounded || !allow_finite_switch);
  };

  // Membership precheck.
  const bool precheck_on =
      !util::switches::l1_residual_finite_precheck_set() || util::switches::l1_residual_finite_precheck();
  if (allow_finite_switch && threshold != SIZE_MAX && precheck_on) {
    const auto t_pre = Clock::now();
    const uint64_t m = util::switches::p2_residual_finite_unbounded_max_tokenizer_states();
    if (p2 && input.identity_order == nullptr && m < input.tokenizer->num_states()) {
      if (profile) {
        util::ProfileLine("l1_residual_finite_precheck")
            .kv("partition", "p2")
            .kv("tokenizer_states", input.tokenizer->num_states())
            .kv("max_unbounded_tokenizer_states", m)
            .kv("selected", "false")
            .kv("reason", "large_tokenizer_residual")
            .emit();
      }
    } else {
      const uint64_t u = p2 ? util::switches::p2_residual_finite_unbounded_memberships() : 0;
      const uint64_t probe = p2 ? std::max<uint64_t>(threshold, u) : threshold;
      const auto [count, over] = projected_root_membership_precheck(input, probe);
      const bool selected = over || threshold < count;
      const bool unbounded = p2 && (over || u < count);
      if (profile) {
        util::ProfileLine("l1_residual_finite_precheck")
            .kv("partition", input.partition)
            .kv("memberships", count)
            .kv("threshold", threshold)
            .kv("probe_threshold", probe)
            .kv("selected", selected)
            .kv("unbounded", unbounded)
            .ms("precheck_ms", util::elapsed_ms(t_pre))
            .emit();
      }
      if (selected) return to_finite(unbounded);
    }
  }

  // Prepared vocabulary.
  const auto t_vocab = Clock::now();
  TokenSide side;
  const uint64_t min_tokens = util::switches::l1_residual_prepared_vocab_min_tokens().value_or(
      small_prepared_vocab_enabled(*input.tokenizer, input.identity_order) ? 10000 : 50000);
  if (util::switches::l1_residual_reuse_prepared_vocab() && input.identity_order == nullptr &&
      input.vocab->entries().size() >= min_tokens) {
    side.prepared = build_finite_vocab_projection(*input.vocab);
  }
  take_tokens(side, input);
  const double vocab_projection_ms = util::elapsed_ms(t_vocab);

  if (std::all_of(side.unique.begin(), side.unique.end(), [](const auto& t) { return t.size() == 1; })) {
    return build_one_byte(input, *side.groups, side.unique, start);
  }

  const auto t_bytes = Clock::now();
  if (side.prepared) {
    side.relevant = *input.vocab->relevant_bytes();
    std::sort(side.relevant.begin(), side.relevant.end());
  } else {
    side.relevant = bytes_of(side.unique);
  }
  const ByteQuotient quotient = quotient_input_bytes(input, side.relevant);
  const double byte_setup_ms = util::elapsed_ms(t_bytes);
  const double setup_ms = util::elapsed_ms(start);

  bool direct = util::switches::l1_direct_terminal_residuals_set()
                    ? util::switches::l1_direct_terminal_residuals_on()
                    : input.vocab_only && input.partition.size() == 2 &&
                          (input.partition == "p1" || (p2 && active_terminal_count(input) > 63));
  if (!direct) direct = listed(util::switches::l1_direct_terminal_residuals_partitions(), input.partition);

  ResidualProjectionInput pin = projection_input(input, quotient, side);
  pin.skip_unmapped_states = input.skip_unmapped_states;
  pin.switch_threshold = threshold;
  pin.try_direct = direct;
  pin.profile = profile;
  ResidualProjection proj = project_residual_machine(pin);
  if (proj.outcome == ResidualProjectionOutcome::ResourceLimit) {
    invariant::fail_compilation_resource_limit(
        resource_limit_message(input.partition, proj.configurations, pin.max_states));
  }
  if (proj.outcome == ResidualProjectionOutcome::SwitchToFinite) return to_finite(false);

  // Token side.
  const auto t_tokens = Clock::now();
  ResidualTokenClasses classes =
      classify_residual_tokens(proj.minimized, side.unique, trie_view(side), classify_options(input, true));
  const Projected& sc = *proj.scanner;
  SparseTerminalRows rows = sparse_terminal_rows(proj.roots, classes, sc.active_terminals(),
                                                 sc.active_terminal_groups(), proj.minimized.class_count);
  const double traverse_ms = util::elapsed_ms(t_tokens);

  const auto t_finish = Clock::now();
  const common::TokenGroupPairs* pairs = nullptr;
  if (side.prepared && side.prepared->token_to_unique &&
      preordered_vocab_map_enabled(*input.tokenizer, input.identity_order)) {
    pairs = &*side.prepared->token_to_unique;
  }
  const double scan_ms = proj.project_ms + proj.minimize_ms + traverse_ms;
  const size_t sparse_rows = rows.terminal_rows.size();
  auto finished = common::finish_sparse_terminal_rows(input, *side.groups, std::move(rows.row_of_state),
                                                      std::move(rows.terminal_rows), classes.token_class, pairs,
                                                      scan_ms, 0.0, start);
  if (!finished) return std::nullopt;
  const double finish_ms = util::elapsed_ms(t_finish);

  if (profile) {
    size_t live_edges = 0, max_live_edges = 0, singles = 0, total_states = 0, max_states = 0;
    for (size_t c = 0; c < sc.config_count(); ++c) {
      live_edges += sc.expansions()[c].size();
      max_live_edges = std::max(max_live_edges, sc.expansions()[c].size());
      const auto& st = sc.configs()[c].states;
      const size_t k = st.is_single() ? 1 : st.many->size();
      singles += st.is_single() ? 1 : 0;
      total_states += k;
      max_states = std::max(max_states, k);
    }
    util::ProfileLine("l1_single")
        .kv("partition", input.partition)
        .kv("raw_states", input.tokenizer->num_states())
        .kv("terminals", sc.active_terminals().size())
        .kv("terminal_groups", sc.group_count())
        .kv("vocab_bytes", side.relevant.size())
        .kv("input_byte_classes", quotient.representative_bytes.size())
        .kv("minimized_bytes", proj.minimized.transitions.size())
        .kv("minimize_rounds", proj.minimized.pops)
        .kv("grouped_local_states", proj.grouped.grouped_local_states)
        .kv("grouped_local_rounds", proj.grouped.grouped_local_rounds)
        .ms("grouped_local_ms", proj.grouped.grouped_local_ms)
        .ms("grouped_local_max_group_ms", proj.grouped.grouped_local_max_group_ms)
        .ms("grouped_global_ms", proj.grouped.grouped_global_ms)
        .kv("dag_groups", proj.grouped.dag_groups)
        .kv("dag_states", proj.grouped.dag_states)
        .kv("hopcroft_groups", proj.grouped.hopcroft_groups)
        .kv("hopcroft_states", proj.grouped.hopcroft_states)
        .kv("projected_states", sc.config_count())
        .kv("live_edges", live_edges)
        .kv("max_live_edges", max_live_edges)
        .kv("singleton_configs", singles)
        .kv("total_config_states", total_states)
        .kv("max_config_states", max_states)
        .kv("expanded", proj.expanded)
        .kv("minimized_states", proj.minimized.class_count)
        .kv("root_closure_states", sc.root_closure_states)
        .kv("root_memberships", sc.root_memberships)
        .kv("root_classes", rows.root_classes)
        .kv("root_vectors", rows.root_vectors)
        .kv("residual_token_classes", classes.class_subset.size())
        .kv("sparse_rows", sparse_rows)
        .kv("sparse_pairs", rows.sparse_pairs)
        .kv("signature_updates", 0)
        .kv("reverse_states", classes.reverse_states)
        .kv("reverse_transitions", classes.reverse_transitions)
        .kv("reverse_target_visits", classes.reverse_target_visits)
        .kv("reverse_predecessor_visits", classes.reverse_predecessor_visits)
        .kv("token_bytes", classes.token_bytes)
        .kv("signatures", 0)
        .kv("state_classes", finished->num_tsids)
        .kv("token_classes", finished->num_token_classes)
        .ms("vocab_projection_ms", vocab_projection_ms)
        .ms("byte_setup_ms", byte_setup_ms)
        .ms("setup_ms", setup_ms)
        .ms("project_ms", proj.project_ms)
        .ms("minimize_ms", proj.minimize_ms)
        .ms("root_vectors_ms", rows.root_vectors_ms)
        .ms("reverse_ms", classes.reverse_ms)
        .ms("reverse_complete_ms", classes.reverse_complete_ms)
        .ms("reverse_classify_ms", classes.reverse_classify_ms)
        .ms("incidence_ms", rows.incidence_ms)
        .ms("signature_ms", rows.signature_ms)
        .ms("traverse_ms", traverse_ms)
        .ms("finish_ms", finish_ms)
        .ms("compact_ms", finished->compact_ms)
        .ms("build_ms", finished->build_ms)
        .ms("total_ms", util::elapsed_ms(start))
        .emit();
  }
  return std::move(finished->result);
}

std::optional<ProjectedVocabEquivalence> build_binary_vocab_only_with_switch(const L1BuildInput& input,
                                                                             size_t switch_threshold) {
  if (input.vocab->entries().size() == 0) return std::nullopt;
  const auto start = Clock::now();
  const bool profile = util::switches::profile_l1_implementations();
  TokenSide side;
  if (input.identity_order != nullptr || input.vocab->entries().size() < 10000) {
    take_tokens(side, input);
    side.relevant = bytes_of(side.unique);
  } else {
    side.prepared = std::get<0>(finite_vocab_projection(*input.vocab, nullptr));
    take_tokens(side, input);
    side.relevant = side.prepared->relevant_bytes;
  }
  const ByteQuotient quotient = quotient_input_bytes(input, side.relevant);
  const double prep_ms = util::elapsed_ms(start);
  const auto t_scan = Clock::now();

  const bool has_coordinates = lexer::terminal_residual_coordinates(*input.tokenizer) != nullptr;
  ResidualProjectionInput pin = projection_input(input, quotient, side);
  pin.skip_unmapped_states = false;
  pin.switch_threshold = switch_threshold;
  pin.try_direct = has_coordinates && util::switches::l1_direct_terminal_residuals_on();
  pin.profile = profile;
  pin.vocab_only = true;
  ResidualProjection proj = project_residual_machine(pin);
  if (proj.outcome != ResidualProjectionOutcome::Rows) return build_finite_projected_vocab_only(input, true);

  const auto t_tokens = Clock::now();
  ResidualTokenClasses classes =
      classify_residual_tokens(proj.minimized, side.unique, trie_view(side), classify_options(input, false));
  const double token_ms = util::elapsed_ms(t_tokens);
  const double scan_ms = util::elapsed_ms(t_scan);
  if (profile) {
    util::ProfileLine("l1_residual_projected_scan")
        .kv("partition", input.partition)
        .kv("direct_selected", proj.direct)
        .ms("direct_ms", proj.direct ? proj.project_ms : proj.new_ms)
        .ms("expand_ms", proj.expand_ms)
        .ms("minimize_ms", proj.minimize_ms)
        .ms("reverse_setup_ms", classes.reverse_complete_ms)
        .ms("token_ms", token_ms)
        .ms("scan_ms", scan_ms)
        .emit();
  }

  const auto t_map = Clock::now();
  const common::TokenGroupPairs* pairs = nullptr;
  if (side.prepared && side.prepared->token_to_unique &&
      preordered_vocab_map_enabled(*input.tokenizer, input.identity_order)) {
    pairs = &*side.prepared->token_to_unique;
  }
  uint32_t k = 0;
  for (uint32_t c : classes.token_class) k = std::max(k, c + 1);
  ProjectedVocabEquivalence out;
  out.token_map = input.vocab_only
                      ? common::grouped_vocab_id_map(*side.groups, classes.token_class, k, pairs)
                      : common::direct_vocab_id_map(input.vocab->max_token_id(), *side.groups, classes.token_class,
                                                    k, pairs);
  out.kernel = "residual_projected";
  out.state_count = proj.minimized.class_count;
  out.classes = k;
  out.prep_ms = prep_ms;
  out.scan_ms = out.second_scan_ms = scan_ms;
  out.compact_ms = util::elapsed_ms(t_map);
  out.total_ms = util::elapsed_ms(start);
  return out;
}

// The projected builder's entry into this kernel.
ResidualOutcome residual_kernel_entry(const L1BuildInput& input, const ResidualRequest& request) {
  ResidualOutcome out;
  if (request.mode == ResidualRequest::Mode::Full) {
    out.dwa = build_binary_impl(input, request.allow_finite_switch);
  } else {
    out.vocab = build_binary_vocab_only_with_switch(
        input, request.switch_states ? static_cast<size_t>(*request.switch_states) : SIZE_MAX);
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::l1::projected
