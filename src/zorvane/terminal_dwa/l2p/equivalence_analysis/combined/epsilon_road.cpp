#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/epsilon_road.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/equivalence_inputs.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/first_byte_factor.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/nfa_view_policy.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/raw_quotient.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/shared/class_expansion.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state/fast/token_state_equivalence.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length_statistic.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/pipeline.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/state_map.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/common_atom/common_atom.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equivalence.hpp"
#include "zorvane/util/once_cell.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence {

thread_local uint32_t LOCAL_SHARED_EQUIV_BASE_SUPPRESS_DEPTH = 0;

namespace nfa = state_equivalence::nfa;

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

size_t saturating_mul(size_t a, size_t b) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return std::numeric_limits<size_t>::max();
  return a * b;
}

bool any_profile() {
  return util::switches::profile_l2p_timing() || util::switches::profile_compile() ||
         util::switches::profile_compile_summary();
}

void print(const std::string& line) { std::fputs(line.c_str(), stderr); }

// The tokenizer's byte edges (epsilon edges left out), 256 per state.
std::vector<uint32_t> raw_flat_table(const lexer::Tokenizer& tokenizer) {
  std::vector<uint32_t> table(size_t{tokenizer.num_states()} * 256, kNone);
  for (uint32_t s = 0; s < tokenizer.num_states(); ++s) {
    auto it = tokenizer.transitions_from(s);
    while (auto p = it.next()) table[size_t{s} * 256 + p->first] = p->second;
  }
  return table;
}

// Byte classes of the active language. Two bytes whose columns agree on
// every raw state (through the filter) step every epsilon-closed set alike,
// so the classes hold for the NFA as well as for its raw table.
std::array<uint8_t, 256> active_language_byte_classes(const CombinedEquivalenceRequest& r) {
  const lexer::Tokenizer& tokenizer = *r.tokenizer;
  std::unique_ptr<bool[]> store(new bool[r.group_filter->size()]);
  std::copy(r.group_filter->begin(), r.group_filter->end(), store.get());
  const TerminalMask mask(store.get(), r.group_filter->size());
  if (r.flat_transitions != nullptr && r.flat_transitions->size() == size_t{tokenizer.num_states()} * 256) {
    return compute_active_physical_byte_classes_from_flat_trans(tokenizer, mask, *r.flat_transitions);
  }
  // The flat view constructors refuse epsilon edges, so the raw table is
  // read here directly.
  const std::vector<uint32_t> table = raw_flat_table(tokenizer);
  return compute_active_physical_byte_classes_from_flat_trans(tokenizer, mask, table);
}

std::array<uint8_t, 256> identity_byte_classes() {
  std::array<uint8_t, 256> out{};
  for (int b = 0; b < 256; ++b) out[b] = static_cast<uint8_t>(b);
  return out;
}

// Column-hash byte classes of a view (the accumulation of the general road).
std::array<uint8_t, 256> column_hash_byte_classes(const TokenizerView& view) {
  std::array<uint64_t, 256> acc{};
  const auto& table = *view.transitions;
  for (size_t s = 0; s < view.num_states(); ++s) {
    for (size_t b = 0; b < 256; ++b) acc[b] = acc[b] * 0x517cc1b727220a95ull + uint64_t{table[s * 256 + b]};
  }
  std::array<uint8_t, 256> out{};
  byte_classes_from_column_hashes(out, table, view.num_states(), acc);
  return out;
}

// Every state the grouping leaves unmapped gets a class of its own, in
// ascending order, so the powerset sees a total map.
artifact::ManyToOneIdMap complete_with_continuation_singletons(artifact::ManyToOneIdMap map) {
  for (uint32_t s = 0; s < map.original_to_internal.size(); ++s) {
    if (map.original_to_internal[s] != artifact::kUnmapped) continue;
    map.original_to_internal[s] = map.num_internal();
    map.internal_to_originals.push_back({s});
    map.representative_original_ids.push_back(s);
  }
  return map;
}

std::vector<std::string> split_labels(std::string_view value) { return parse_partition_list(value); }

std::vector<state::fast::TokenView> byte_views(std::span<const std::string_view> tokens) {
  std::vector<state::fast::TokenView> out;
  out.reserve(tokens.size());
  for (auto t : tokens) out.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  return out;
}

// Step 17's estimate of what first-byte factoring would save.
void print_first_byte_estimate(std::string_view partition, const TokenizerView& view,
                               std::span<const std::string_view> tokens, std::span<const size_t> states) {
  std::array<size_t, 256> count{}, single{};
  for (auto t : tokens) {
    if (t.empty()) continue;
    const auto b = static_cast<uint8_t>(t[0]);
    ++count[b];
    single[b] += t.size() == 1;
  }
  std::vector<std::tuple<size_t, size_t, int, size_t>> buckets;  // tokens, targets, byte, single-byte tokens
  size_t factored = 0;
  for (int b = 0; b < 256; ++b) {
    if (count[b] == 0) continue;
    std::vector<uint32_t> targets;
    for (size_t s : states) targets.push_back(view.target(static_cast<uint32_t>(s), static_cast<uint8_t>(b)));
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    buckets.emplace_back(count[b], targets.size(), b, single[b]);
    const size_t add = saturating_mul(count[b], targets.size());
    factored = factored > std::numeric_limits<size_t>::max() - add ? std::numeric_limits<size_t>::max() : factored + add;
  }
  const size_t full = saturating_mul(tokens.size(), states.size());
  const double reduction = full == 0 ? 0.0 : (1.0 - static_cast<double>(factored) / static_cast<double>(full)) * 100.0;
  std::sort(buckets.begin(), buckets.end(), [](const auto& a, const auto& b) {
    return saturating_mul(std::get<0>(a), std::get<1>(a)) > saturating_mul(std::get<0>(b), std::get<1>(b));
  });
  std::string top = "[";
  for (size_t i = 0; i < buckets.size() && i < 16; ++i) {
    if (i > 0) top += ", ";
    const auto& [n, k, b, one] = buckets[i];
    top += fmt::format("({}, {}, {}, {})", n, k, b, one);
  }
  top += "]";
  print(fmt::format("[zorvane/profile][l2p_first_byte_vocab_factor] partition={} tokens={} states={} "
                    "active_buckets={} full_pairs={} factored_pairs={} reduction_pct={:.2f} top={}\n",
                    partition, tokens.size(), states.size(), buckets.size(), full, factored, reduction, top));
}

std::string class_set_text(const VocabClassSet& classes) {
  std::string out = "{";
  bool first_class = true;
  for (const auto& c : classes) {
    out += first_class ? "[" : ", [";
    first_class = false;
    for (size_t i = 0; i < c.size(); ++i) out += (i ? ", " : "") + std::to_string(c[i]);
    out += "]";
  }
  return out + "}";
}

}  // namespace

bool epsilon_pipeline_skipped(std::string_view partition, size_t prepared_states, size_t unique_tokens,
                              bool vocab_only) {
  if (partition == "p1" && prepared_states >= 20000 && unique_tokens >= 10000) return true;
  if (partition.size() >= 14 && partition.starts_with("boundary_shard")) return true;
  if (vocab_only && prepared_states <= 256) return true;
  const auto listed = split_labels(util::switches::skip_l2p_state_equiv_pipeline_partitions().value_or(""));
  return std::find(listed.begin(), listed.end(), partition) != listed.end();
}

// "1" selects every partition, any other value the partition of that label;
// both read trimmed.
bool staged_selector_enabled(const std::optional<std::string>& value, std::string_view partition) {
  if (!value) return false;
  const std::string_view v = util::trim_ascii(*value);
  return v == "1" || v == partition;
}

// Exactly "1" or exactly the label: the value is not trimmed.
bool common_atom_strict_reference_enabled(std::string_view partition) {
  const auto value = util::switches::l2p_common_atom_preclass_strict_reference();
  return value && (*value == "1" || *value == partition);
}

bool epsilon_vocab_first(std::string_view partition, size_t unique_tokens, size_t analysed_states,
                         bool vocab_only) {
  if (vocab_only) return true;
  if (partition == "p0" && util::switches::p0_vocab_first()) return true;
  if (partition == "p2" && unique_tokens >= 16000 && analysed_states < 65) return true;
  if (unique_tokens >= 512 && analysed_states >= 256) return true;
  return unique_tokens >= 10000 && saturating_mul(unique_tokens, analysed_states) >= 500000;
}

CombinedEquivalenceResult analyze_equivalences_epsilon(const CombinedEquivalenceRequest& r,
                                                       const DisallowedFollows& follows, double follows_ms,
                                                       bool vocab_only) {
  const lexer::Tokenizer& tokenizer = *r.tokenizer;
  CombinedEquivalenceResult out;
  out.effective_follows_normalize_ms = follows_ms;
  const std::vector<bool>* filter = r.group_filter ? &*r.group_filter : nullptr;
  const nfa::TokenBoundedAnalysisTrie* trie =
      util::switches::use_prebuilt_l2p_token_trie() ? r.prebuilt_trie : nullptr;

  // 1. Inputs.
  auto t = Clock::now();
  const PreparedEquivalenceInputs in = prepare_equivalence_inputs(tokenizer, *r.vocab, r.state_group_map);
  detail::fill_token_length_stats(out, in.token_bytes);
  out.prepare_inputs_ms = ms_since(t);

  // 2-3. Byte classes of the active language, then tokens merged by them.
  t = Clock::now();
  const bool classes_computed = in.token_bytes.size() >= 50000 && filter != nullptr;
  const std::array<uint8_t, 256> byte_classes =
      classes_computed ? active_language_byte_classes(r) : identity_byte_classes();
  out.active_mask_filter_ms = ms_since(t);
  t = Clock::now();
  const TokenDedup dedup = deduplicate_tokens_by_byte_class(
      in.token_bytes, byte_classes, in.lexical_entry_order ? &in.lexical_entry_order->positions : nullptr);
  out.token_dedup_ms = ms_since(t);
  if (classes_computed && any_profile()) {
    print(fmt::format("[zorvane/profile][active_language_byte_dedup] partition={} active_terminals={} "
                      "byte_classes={} identity_tokens={} canonical_tokens={} build_ms={:.3f}\n",
                      r.partition, std::count(filter->begin(), filter->end(), true),
                      size_t{*std::max_element(byte_classes.begin(), byte_classes.end())} + 1, in.token_bytes.size(),
                      dedup.unique_tokens.size(), out.active_mask_filter_ms));
  }
  const size_t unique = dedup.unique_tokens.size();

  // 4. Max-length hint over the unique tokens.
  size_t longest = 0, total_bytes = 0;
  std::array<bool, 256> token_bytes{};
  for (auto tok : dedup.unique_tokens) {
    longest = std::max(longest, tok.size());
    total_bytes += tok.size();
    for (unsigned char ch : tok) token_bytes[ch] = true;
  }
  const size_t distinct_bytes = static_cast<size_t>(std::count(token_bytes.begin(), token_bytes.end(), true));
  const bool hint = !skip_max_length_for_partition(r.partition) &&
                    (in.states.size() >= tokenizer.num_states() || in.states.size() > 8192) &&
                    saturating_mul(longest, distinct_bytes) < total_bytes;

  // 5-9. View policy, budgets, relevant bytes, analysis domain.
  std::vector<std::string> unique_strings(dedup.unique_tokens.begin(), dedup.unique_tokens.end());
  NfaViewInputs view_in;
  view_in.partition = r.partition;
  view_in.tokenizer = &tokenizer;
  view_in.group_filter = filter;
  view_in.policy = resolve_nfa_analysis_policy(r.partition, r.initial_domain != nullptr);
  view_in.max_states = nfa_powerset_max_states();
  view_in.min_bounded_pairs = nfa_powerset_min_bounded_pairs(r.partition);
  for (uint8_t b : state_equivalence::max_length::active_byte_representatives(nullptr, &byte_classes)) {
    view_in.relevant_bytes[b] = true;
  }
  view_in.token_bytes = token_bytes;
  view_in.unique_tokens = unique_strings;
  view_in.prebuilt_trie = trie;
  std::optional<artifact::ManyToOneIdMap> domain;
  if (r.restrict_to_initial_domain) {
    if (r.initial_domain != nullptr) {
      domain = *r.initial_domain;
    } else if (r.state_group_map != nullptr) {
      domain = complete_with_continuation_singletons(*r.state_group_map);
    }
  }
  view_in.domain = domain ? &*domain : nullptr;
  NfaPrepassProbe probe = run_nfa_prepass_probe(view_in, saturating_mul(in.states.size(), unique));

  // 11-12. State-equivalence pipeline, or its starting map.
  const auto passes = state_equivalence::resolve_l2p_pipeline_config(hint);
  const bool skip_pipeline = epsilon_pipeline_skipped(r.partition, in.states.size(), unique, vocab_only);
  if (util::switches::profile_l2p_timing()) {
    print(fmt::format("[zorvane/profile][l2p_state_pipeline_plan] partition={} skip={} passes={}\n", r.partition,
                      skip_pipeline, state_equivalence::debug_pass_list(passes)));
  }
  artifact::ManyToOneIdMap pipeline_map;
  if (skip_pipeline) {
    pipeline_map = r.state_group_map != nullptr ? *r.state_group_map
                                                : state_equivalence::identity_state_map(tokenizer.num_states());
    out.restricted_observation_reps = out.max_length_reps = pipeline_map.num_internal();
    out.max_length_skipped = true;
  } else {
    auto pipeline = state_equivalence::run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
        tokenizer, *r.vocab, r.state_group_map, filter, true, passes, nullptr, nullptr, false);
    pipeline_map = std::move(pipeline.state_map);
    out.restricted_observation_state_equiv_ms = pipeline.restricted_observation_ms;
    out.max_length_state_equiv_ms = pipeline.max_length_ms;
    out.restricted_observation_reps = pipeline.restricted_observation_classes;
    out.max_length_reps = pipeline.max_length_classes;
    out.max_length_skipped = pipeline.max_length_skipped;
  }
  // One representative per pipeline class, in class order.
  std::vector<size_t> pipeline_reps(pipeline_map.representative_original_ids.begin(),
                                    pipeline_map.representative_original_ids.end());
  for (size_t rep : pipeline_reps) {
    if (rep >= tokenizer.num_states()) invariant::fail_internal_invariant("state class must be non-empty");
  }

  // 14. Analysis view for the representatives.
  t = Clock::now();
  NfaAnalysisView chosen = choose_nfa_analysis_view(view_in, std::move(probe), pipeline_reps);
  out.analysis_view_build_ms = ms_since(t);
  const TokenizerView& view = chosen.view;
  // The representatives' view states, in class order (two may share one),
  // and the distinct ones the passes analyse.
  const std::vector<size_t>& rep_view = chosen.raw_state_view_states;
  std::vector<size_t> analysed(rep_view.begin(), rep_view.end());
  std::sort(analysed.begin(), analysed.end());
  analysed.erase(std::unique(analysed.begin(), analysed.end()), analysed.end());

  // 15. Local shared base, or column-hash classes. The base is built over
  // the relevant bytes and every byte the tokens use: a token byte outside
  // the base's bytes would fall into its class of unused bytes.
  t = Clock::now();
  util::OnceCell<SharedVocabDfaBase> local_base;
  std::array<uint8_t, 256> pass_classes{};
  const bool with_base =
      LOCAL_SHARED_EQUIV_BASE_SUPPRESS_DEPTH == 0 && !util::switches::disable_l2p_local_shared_equiv_base();
  if (with_base) {
    std::array<bool, 256> base_bytes{};
    for (int b = 0; b < 256; ++b) base_bytes[b] = view_in.relevant_bytes[b] || token_bytes[b];
    pass_classes = local_base.get_or_init([&] { return SharedVocabDfaBase::build_from_dfa_relevant(view, base_bytes); })
                       .byte_class;
  } else {
    pass_classes = column_hash_byte_classes(view);
  }
  out.byte_class_setup_ms = ms_since(t);

  // 16. Dense follow rows.
  t = Clock::now();
  const std::vector<lexer::BitSet> rows = normalize_disallowed_follows(tokenizer_group_count(view), follows);
  out.effective_follows_normalize_ms += ms_since(t);

  // 17. First-byte factoring estimate.
  if (util::switches::profile_l2p_first_byte_vocab_factor()) {
    print_first_byte_estimate(r.partition, view, dedup.unique_tokens, analysed);
  }

  // 18. Order.
  const bool vocab_first = epsilon_vocab_first(r.partition, unique, analysed.size(), vocab_only);
  if (util::switches::profile_l2p_timing()) {
    print(fmt::format("[zorvane/profile][epsilon_equivalence_order] partition={} dedup_tokens={} pre_states={} "
                      "vocab_first={}\n",
                      r.partition, unique, analysed.size(), vocab_first));
  }

  // 19. Passes.
  fast::VocabEquivalenceOptions vopts;
  vopts.byte_classes = &pass_classes;
  if (with_base) vopts.shared_base = &local_base;
  auto vocab_pass = [&](std::span<const size_t> states) {
    auto res = fast::find_vocab_equivalence_classes_with_group_filter_profiled_impl(view, dedup.unique_tokens,
                                                                                    states, follows, vopts);
    out.vocab_analysis_dfa_build_ms = res.build_dfa_ms;
    VocabClassSet classes;
    for (auto& c : res.classes) {
      if (!c.empty()) classes.insert(std::move(c));
    }
    return classes;
  };
  auto state_pass = [&](std::span<const std::string_view> tokens) {
    std::vector<uint64_t> states(analysed.begin(), analysed.end());
    if (states.empty()) return std::vector<uint64_t>{};
    const bool confirmation = states.size() >= 2000 && tokens.size() >= 200;
    out.exact_rep_confirmation_used = confirmation;
    const auto views = byte_views(tokens);
    state::fast::TokenEquivalenceOptions sopts;
    sopts.follow_rows = state::fast::FollowRows::dense(&rows);
    sopts.representative_confirmation = confirmation;
    sopts.shared_base = with_base ? local_base.get() : nullptr;
    return state::fast::find_state_equivalence_classes_token_based(view, views, states, sopts);
  };

  VocabClassSet vocab_classes;
  std::vector<uint64_t> state_reps;  // per analysed state, its class's representative
  bool staged = false;
  if (vocab_first && !vocab_only &&
      staged_selector_enabled(util::switches::staged_vocab_state_refinement(), r.partition)) {
    // One staged pass: the token classes are factored first, and the state
    // classes are computed over the plan's representative tokens only (each
    // stands for tokens that behave alike from every state), so the pass then
    // needs only one state per class.
    t = Clock::now();
    std::optional<std::vector<uint64_t>> staged_reps;
    double exact_state_ms = 0;
    const fast::FactorStateRefiner refiner = [&](std::span<const size_t> representatives) {
      const auto start = Clock::now();
      std::vector<std::string_view> tokens;
      tokens.reserve(representatives.size());
      for (size_t i : representatives) tokens.push_back(dedup.unique_tokens[i]);
      staged_reps = state_pass(tokens);
      exact_state_ms = ms_since(start);
      return std::vector<size_t>(staged_reps->begin(), staged_reps->end());
    };
    fast::VocabEquivalenceOptions staged_opts = vopts;
    staged_opts.factor_mode = 2;
    staged_opts.factor_state_refiner = &refiner;
    auto res = fast::find_vocab_equivalence_classes_with_group_filter_profiled_impl(view, dedup.unique_tokens,
                                                                                    analysed, follows, staged_opts);
    out.vocab_analysis_dfa_build_ms = res.build_dfa_ms;
    for (auto& c : res.classes) {
      if (!c.empty()) vocab_classes.insert(std::move(c));
    }
    const double total_ms = ms_since(t);
    out.vocab_equiv_ms = std::max(0.0, total_ms - exact_state_ms);
    size_t authority = analysed.size();
    const bool selected = staged_reps.has_value();
    if (staged_reps) {
      state_reps = std::move(*staged_reps);
      std::vector<uint64_t> distinct = state_reps;
      std::sort(distinct.begin(), distinct.end());
      authority = static_cast<size_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
      out.exact_state_equiv_ms = exact_state_ms;
    } else {
      t = Clock::now();
      state_reps = state_pass(representative_tokens_for_vocab_classes(vocab_classes, dedup.unique_tokens));
      out.exact_state_equiv_ms = ms_since(t);
    }
    if (any_profile()) {
      print(fmt::format("[zorvane/profile][staged_vocab_state_refinement] partition={} selected={} input_states={} "
                        "authority_states={} exact_classes={} exact_state_ms={:.3f} vocab_ms={:.3f}\n",
                        r.partition, selected,
                        analysed.size(), authority, vocab_classes.size(), exact_state_ms,
                        std::max(0.0, total_ms - exact_state_ms)));
    }
    staged = true;
  } else if (vocab_first) {
    t = Clock::now();
    bool factored = false;
    const bool no_empty_token = std::none_of(dedup.unique_tokens.begin(), dedup.unique_tokens.end(),
                                             [](std::string_view tok) { return tok.empty(); });
    if (l2p_first_byte_vocab_factor_enabled_for_partition(r.partition) && unique >= 2 && analysed.size() >= 2 &&
        no_empty_token) {
      FirstByteFactorReport report =
          first_byte_factored_vocab_classes(dedup.unique_tokens, analysed, view, follows, pass_classes);
      if (report.classes) {
        if (l2p_partition_selector_enabled(util::switches::l2p_first_byte_vocab_factor_strict_reference(),
                                           r.partition)) {
          const auto ref_start = Clock::now();
          const VocabClassSet plain = vocab_pass(analysed);
          if (plain != *report.classes) {
            invariant::fail_internal_invariant(
                fmt::format("first-byte vocabulary factorization changed exact classes in {}: {} != {}",
                            r.partition, class_set_text(*report.classes), class_set_text(plain)));
          }
          print(fmt::format("[zorvane/profile][l2p_first_byte_vocab_factor_strict_reference] partition={} "
                            "exact_classes={} compare_ms={:.3f} differs=false\n",
                            r.partition, plain.size(), ms_since(ref_start)));
        }
        if (any_profile()) {
          print(fmt::format("[zorvane/profile][l2p_first_byte_vocab_factor_selected] partition={} tokens={} "
                            "buckets={} factored_buckets={} min_bucket_tokens={} source_state_buckets_before={} "
                            "source_state_buckets_after={} preliminary_classes={} final_classes={} "
                            "bucket_ms={:.3f} final_ms={:.3f} dfa_build_ms={:.3f} total_ms={:.3f}\n",
                            r.partition, unique, report.buckets, report.factored_buckets, report.min_bucket_tokens,
                            report.source_state_buckets_before, report.source_state_buckets_after,
                            report.preliminary_classes, report.final_classes, report.bucket_ms, report.final_ms,
                            report.dfa_build_ms, report.total_ms));
        }
        out.vocab_analysis_dfa_build_ms = report.dfa_build_ms;
        vocab_classes = std::move(*report.classes);
        factored = true;
      }
    }
    if (!factored) {
      std::optional<common_atom::CommonAtomPreclasses> pre;
      if (util::switches::enable_l2p_common_atom_preclass()) {
        pre = common_atom::try_find_common_atom_preclasses_with_vocab(tokenizer, filter, dedup.unique_tokens,
                                                                      *r.vocab, dedup.representative_positions);
      }
      if (pre) {
        // The exact pass over one representative per preclass; its classes
        // of representatives widen to the preclasses' members.
        const auto scan_start = Clock::now();
        const std::vector<std::string_view> reps = pre->representative_tokens(dedup.unique_tokens);
        auto res = fast::find_vocab_equivalence_classes_with_group_filter_profiled_impl(view, reps, analysed,
                                                                                        follows, vopts);
        VocabClassSet rep_classes;
        for (auto& c : res.classes) {
          if (!c.empty()) rep_classes.insert(std::move(c));
        }
        vocab_classes = pre->expand_exact_classes(rep_classes);
        const double exact_scan_ms = ms_since(scan_start);
        out.vocab_analysis_dfa_build_ms = res.build_dfa_ms;
        if (common_atom_strict_reference_enabled(r.partition)) {
          const auto ref_start = Clock::now();
          const VocabClassSet plain = vocab_pass(analysed);
          if (plain != vocab_classes) {
            invariant::fail_internal_invariant(
                fmt::format("common-atom vocabulary preclasses changed exact classes in {}: {} != {}", r.partition,
                            class_set_text(vocab_classes), class_set_text(plain)));
          }
          print(fmt::format("[zorvane/profile][l2p_vocab_preclass_strict_reference] partition={} "
                            "full_exact_classes={} compare_ms={:.3f} differs=false\n",
                            r.partition, plain.size(), ms_since(ref_start)));
          out.vocab_analysis_dfa_build_ms = res.build_dfa_ms;
        }
        if (any_profile()) {
          print(fmt::format("[zorvane/profile][l2p_vocab_preclass] partition={} kind=common_atom active_terminals={} "
                            "atom_states={} tokens={} preclasses={} final_exact_classes={} build_ms={:.3f} "
                            "classify_ms={:.3f} exact_scan_ms={:.3f} exact_dfa_build_ms={:.3f}\n",
                            r.partition, pre->active_terminals, pre->atom_states, unique, pre->classes.size(),
                            vocab_classes.size(), pre->build_ms, pre->classify_ms, exact_scan_ms, res.build_dfa_ms));
        }
      } else {
        vocab_classes = vocab_pass(analysed);
      }
    }
    out.vocab_equiv_ms = ms_since(t);
    if (!vocab_only) {
      t = Clock::now();
      const auto reps = representative_tokens_for_vocab_classes(vocab_classes, dedup.unique_tokens);
      state_reps = state_pass(reps);
      out.exact_state_equiv_ms = ms_since(t);
    }
  } else {
    t = Clock::now();
    state_reps = state_pass(dedup.unique_tokens);
    out.exact_state_equiv_ms = ms_since(t);
  }

  // 20. Exact classes of the representatives onto every raw state.
  artifact::ManyToOneIdMap state_map;
  if (vocab_only) {
    state_map = std::move(pipeline_map);
  } else {
    std::map<size_t, size_t> rep_of;
    for (size_t i = 0; i < analysed.size(); ++i) rep_of[analysed[i]] = state_reps.at(i);
    std::map<size_t, size_t> first_position;
    for (size_t i = 0; i < rep_view.size(); ++i) first_position.emplace(rep_view[i], i);
    std::vector<size_t> exact(rep_view.size());
    for (size_t i = 0; i < rep_view.size(); ++i) {
      auto rep = rep_of.find(rep_view[i]);
      if (rep == rep_of.end()) invariant::fail_internal_invariant("no entry found for key");
      auto pos = first_position.find(rep->second);
      if (pos == first_position.end()) invariant::fail_internal_invariant("no entry found for key");
      exact[i] = pos->second;
    }
    state_map = compose_raw_quotient_state_map_impl(
        pipeline_map, exact, std::span<const uint32_t>(pipeline_map.representative_original_ids));
  }

  // 21. Final vocabulary classes: in the states-first order, from one view
  // state per exact class.
  if (staged && staged_selector_enabled(util::switches::staged_vocab_state_refinement_strict_reference(),
                                        r.partition)) {
    std::vector<size_t> rep_states(state_reps.begin(), state_reps.end());
    std::sort(rep_states.begin(), rep_states.end());
    rep_states.erase(std::unique(rep_states.begin(), rep_states.end()), rep_states.end());
    const auto ref_start = Clock::now();
    const VocabClassSet plain = vocab_pass(rep_states);
    if (plain != vocab_classes) {
      invariant::fail_internal_invariant(
          fmt::format("staged vocabulary/state refinement changed exact classes in {}: {} != {}", r.partition,
                      class_set_text(vocab_classes), class_set_text(plain)));
    }
    print(fmt::format("[zorvane/profile][staged_vocab_state_refinement_strict_reference] partition={} "
                      "exact_classes={} compare_ms={:.3f} differs=false\n",
                      r.partition, plain.size(), ms_since(ref_start)));
  }
  if (!vocab_first) {
    std::vector<size_t> rep_states(state_reps.begin(), state_reps.end());
    std::sort(rep_states.begin(), rep_states.end());
    rep_states.erase(std::unique(rep_states.begin(), rep_states.end()), rep_states.end());
    t = Clock::now();
    vocab_classes = vocab_pass(rep_states);
    out.vocab_equiv_ms = ms_since(t);
  }
  t = Clock::now();
  const VocabClassSet token_classes = expand_vocab_classes(vocab_classes, dedup.class_of_token, unique);
  out.id_map.vocab_tokens = vocab_only ? build_vocab_group_map(token_classes, in.token_ids)
                                       : build_vocab_map(token_classes, in.token_ids, in.max_token_id);
  out.id_map.tokenizer_states = std::move(state_map);
  out.id_map_finalize_ms = ms_since(t);

  out.initial_states_considered = in.states.size();
  out.exact_reps = out.id_map.tokenizer_states.num_internal();
  return out;
}

}  // namespace zorvane::terminal_dwa::equivalence
