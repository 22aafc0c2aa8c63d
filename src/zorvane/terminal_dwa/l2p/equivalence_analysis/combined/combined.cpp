#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/combined.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/classify/follow_sets.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/epsilon_road.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/equivalence_inputs.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/raw_quotient.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/token_position.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/shared/class_expansion.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state/fast/token_state_equivalence.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_bounded.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/pipeline.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equivalence.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence {

// ---- switches -------------------------------------------------------------

namespace {

bool profile_l2p_timing_enabled() { return util::switches::profile_l2p_timing(); }
bool profile_compile_enabled() { return util::switches::profile_compile(); }

const std::vector<std::string>& skip_max_length_partitions() {
  static const std::vector<std::string> list =
      parse_partition_list(util::switches::skip_max_length_partitions().value_or(""));
  return list;
}

}  // namespace

bool vocab_partition_l2p_preclass_enabled() { return util::switches::vocab_partition_l2p_preclass(); }

std::vector<std::string> parse_partition_list(std::string_view value) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= value.size()) {
    const size_t comma = std::min(value.find(',', pos), value.size());
    const std::string_view piece = util::trim_ascii(value.substr(pos, comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    pos = comma + 1;
  }
  return out;
}

bool skip_max_length_for_partition(std::string_view partition) {
  const auto& list = skip_max_length_partitions();
  return std::find(list.begin(), list.end(), partition) != list.end();
}

// ---- shared steps ---------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const lexer::Tokenizer& tokenizer_of(const CombinedEquivalenceRequest& r) {
  if (r.tokenizer == nullptr || r.vocab == nullptr) {
    invariant::fail_internal_invariant("combined analysis needs a tokenizer and a vocabulary");
  }
  return *r.tokenizer;
}

DisallowedFollows effective_follows(const CombinedEquivalenceRequest& r) {
  DisallowedFollows follows = r.disallowed_follows != nullptr ? *r.disallowed_follows : DisallowedFollows{};
  if (r.follows_prepared) return follows;
  return ignore_transparent_disallowed_follows(follows, r.ignore_terminal);
}

bool flat_table_usable(const CombinedEquivalenceRequest& r) {
  return r.flat_transitions != nullptr && r.flat_transitions->size() == size_t{r.tokenizer->num_states()} * 256;
}

// The group filter as a contiguous bool array (a vector<bool> has none).
struct FilterStore {
  std::unique_ptr<bool[]> data;
  size_t size = 0;
  explicit FilterStore(const std::optional<std::vector<bool>>& f) {
    if (!f) return;
    size = f->size();
    data.reset(new bool[size]);
    std::copy(f->begin(), f->end(), data.get());
  }
  std::optional<TerminalMask> mask() const {
    if (!data) return std::nullopt;
    return TerminalMask(data.get(), size);
  }
};

TokenizerView build_view(const CombinedEquivalenceRequest& r, const FilterStore& filter) {
  const auto mask = filter.mask();
  if (flat_table_usable(r)) {
    return mask ? FlatDfa::from_flat_trans_filtered(*r.tokenizer, *mask, *r.flat_transitions)
                : FlatDfa::from_flat_trans(*r.tokenizer, r.flat_transitions);
  }
  return mask ? FlatDfa::from_tokenizer_filtered(*r.tokenizer, *mask) : FlatDfa::from_tokenizer(*r.tokenizer);
}

bool same_view_table(const SharedVocabDfaBase& base, const TokenizerView& view) {
  if (base.num_states() != view.num_states() || !base.transitions) return false;
  return base.transitions == view.transitions || *base.transitions == *view.transitions;
}

// A quotient reads only the representatives' rows, so every target of a
// representative on a relevant byte must have a class; a state grouping can
// leave states unmapped, and then the view is kept instead of aborting.
bool representative_targets_mapped(const TokenizerView& view, const artifact::ManyToOneIdMap& map) {
  if (map.original_to_internal.size() != view.num_states() || view.num_states() == 0) return false;
  if (view.start >= view.num_states() || map.original_to_internal[view.start] == artifact::kUnmapped) return false;
  for (uint32_t rep : map.representative_original_ids) {
    if (rep >= view.num_states()) return false;
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t t = view.target(rep, static_cast<uint8_t>(b));
      if (t != kNone && map.original_to_internal[t] == artifact::kUnmapped) return false;
    }
  }
  return true;
}

// Every tokenizer state's final class: a state follows its grouping class's
// representative (when a grouping is given) to the class of that prepared
// state; states without a class stay unmapped. Classes are numbered by their
// smallest state.
artifact::ManyToOneIdMap spread_state_classes(uint32_t num_states, const artifact::ManyToOneIdMap* group_map,
                                              const std::map<size_t, uint64_t>& class_key_of_prepared) {
  std::vector<uint32_t> o2i(num_states, artifact::kUnmapped);
  std::map<uint64_t, uint32_t> number;
  for (uint32_t s = 0; s < num_states; ++s) {
    size_t prepared = s;
    if (group_map != nullptr) {
      const uint32_t g = s < group_map->original_to_internal.size() ? group_map->original_to_internal[s]
                                                                    : artifact::kUnmapped;
      if (g == artifact::kUnmapped || g >= group_map->representative_original_ids.size()) continue;
      prepared = group_map->representative_original_ids[g];
    }
    auto it = class_key_of_prepared.find(prepared);
    if (it == class_key_of_prepared.end()) continue;
    auto [slot, fresh] = number.emplace(it->second, static_cast<uint32_t>(number.size()));
    o2i[s] = slot->second;
  }
  auto map = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      std::move(o2i), static_cast<uint32_t>(number.size()));
  for (const auto& members : map.internal_to_originals) {
    if (members.empty()) invariant::fail_internal_invariant("state class must be non-empty");
  }
  return map;
}

std::vector<state::fast::TokenView> byte_views(std::span<const std::string_view> tokens) {
  std::vector<state::fast::TokenView> out;
  out.reserve(tokens.size());
  for (auto t : tokens) out.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  return out;
}

// ---- pre-partition road ---------------------------------------------------

CombinedEquivalenceResult analyze_vocab_first_transition_prepartition(const CombinedEquivalenceRequest& r) {
  const lexer::Tokenizer& tokenizer = tokenizer_of(r);
  const bool epsilon = tokenizer.has_epsilon_transitions();
  CombinedEquivalenceResult out;
  const auto total = Clock::now();
  auto t = Clock::now();
  const DisallowedFollows follows = effective_follows(r);
  out.effective_follows_normalize_ms = r.follows_prepared ? 0 : ms_since(t);

  t = Clock::now();
  const PreparedEquivalenceInputs in = prepare_equivalence_inputs(tokenizer, *r.vocab, r.state_group_map);
  detail::fill_token_length_stats(out, in.token_bytes);
  out.prepare_inputs_ms = ms_since(t);

  t = Clock::now();
  const FilterStore filter(r.group_filter);
  TokenizerView view;
  std::vector<size_t> analysed;
  if (epsilon) {
    // A lexer with epsilon edges has no flat rows: the bounded view of what
    // the tokens reach from the prepared states stands in for them.
    namespace nfa = state_equivalence::nfa;
    const std::vector<std::string> tokens(in.token_bytes.begin(), in.token_bytes.end());
    const uint64_t trie_bound = std::max<uint64_t>(uint64_t{8} * tokens.size(), 256);
    const nfa::TokenBoundedAnalysisTrie* trie =
        util::switches::use_prebuilt_l2p_token_trie() && r.prebuilt_trie != nullptr &&
                r.prebuilt_trie->size() <= trie_bound
            ? r.prebuilt_trie
            : nullptr;
    nfa::BoundedAnalysisView bounded = nfa::build_bounded_analysis_view_with_trie(
        tokenizer, in.states, tokens, r.group_filter ? &*r.group_filter : nullptr, trie);
    analysed = nfa::map_raw_starts(bounded, in.states);
    std::sort(analysed.begin(), analysed.end());
    analysed.erase(std::unique(analysed.begin(), analysed.end()), analysed.end());
    view.states = std::move(bounded.states);
    view.transitions = std::move(bounded.transitions);
    view.start = bounded.start;
  } else {
    view = build_view(r, filter);
    analysed = in.states;
  }
  out.analysis_view_build_ms = ms_since(t);

  t = Clock::now();
  fast::VocabEquivalenceOptions options;
  if (!epsilon) {
    // The bounded view is already cut to the filter and is not the view a
    // caller's base or cache describes.
    if (filter.mask()) options.group_filter = *filter.mask();
    options.shared_base = r.shared_vocab_base;
    options.analysis_dfa_cache = r.vocab_pass_cache;
  }
  const auto vocab = fast::find_vocab_equivalence_classes_with_group_filter_profiled_impl(
      view, in.token_bytes, analysed, follows, options);
  out.vocab_equiv_ms = ms_since(t);
  out.vocab_analysis_dfa_build_ms = vocab.build_dfa_ms;

  t = Clock::now();
  VocabClassSet classes;
  for (const auto& c : vocab.classes) {
    if (!c.empty()) classes.insert(c);
  }
  out.id_map.vocab_tokens = build_vocab_map(classes, in.token_ids, in.max_token_id);
  if (r.state_group_map != nullptr) {
    out.id_map.tokenizer_states = *r.state_group_map;
  } else {
    std::vector<uint32_t> identity(tokenizer.num_states());
    std::iota(identity.begin(), identity.end(), 0u);
    out.id_map.tokenizer_states =
        artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(identity, tokenizer.num_states());
  }
  out.id_map_finalize_ms = ms_since(t);

  out.initial_states_considered = analysed.size();
  out.exact_reps = out.restricted_observation_reps = out.max_length_reps = out.id_map.tokenizer_states.num_internal();
  out.max_length_skipped = true;
  if (profile_l2p_timing_enabled() || profile_compile_enabled()) {
    std::fputs(fmt::format("[zorvane/profile][vocab_l2p_first_transition_prepartition] partition={} tokens={} "
                           "classes={} states={} total_ms={:.3f} view_ms={:.3f} prepare_ms={:.3f} factor_ms={:.3f} "
                           "finalize_ms={:.3f}\n",
                           r.partition, r.vocab->entries().size(), out.id_map.vocab_tokens.num_internal(),
                           analysed.size(), ms_since(total), out.analysis_view_build_ms, out.prepare_inputs_ms,
                           out.vocab_equiv_ms, out.id_map_finalize_ms)
                   .c_str(),
               stderr);
  }
  return out;
}

}  // namespace

// ---- entries ----------------------------------------------------------------

CombinedEquivalenceResult analyze_equivalences_with_group_filter(const CombinedEquivalenceRequest& request) {
  if (vocab_partition_l2p_preclass_enabled()) return analyze_vocab_first_transition_prepartition(request);
  return analyze_equivalences_impl(request, false);
}

CombinedEquivalenceResult analyze_vocab_equivalences_with_group_filter(const CombinedEquivalenceRequest& request) {
  return analyze_equivalences_impl(request, true);
}

// ---- general road -------------------------------------------------------------

CombinedEquivalenceResult analyze_equivalences_impl(const CombinedEquivalenceRequest& r, bool vocab_only) {
  const lexer::Tokenizer& tokenizer = tokenizer_of(r);
  CombinedEquivalenceResult out;
  auto t = Clock::now();
  const DisallowedFollows follows = effective_follows(r);
  out.effective_follows_normalize_ms = ms_since(t);

  if (r.token_position_partition != nullptr) {
    if (auto res = try_analyze_equivalences_with_token_position_partition(
            r, follows, out.effective_follows_normalize_ms, *r.token_position_partition, r.dense_follow_rows)) {
      return std::move(*res);
    }
  }
  if (tokenizer.has_epsilon_transitions()) {
    return analyze_equivalences_epsilon(r, follows, out.effective_follows_normalize_ms, vocab_only);
  }

  // A filtered deterministic lexer with its flat table: small partitions
  // are analysed on the quotient of the raw table instead.
  if (r.group_filter && flat_table_usable(r)) {
    if (auto raw = try_analyze_equivalences_with_raw_quotient(r, follows, out.effective_follows_normalize_ms)) {
      return std::move(*raw);
    }
  }

  // 1. Analysis view.
  t = Clock::now();
  const FilterStore filter(r.group_filter);
  TokenizerView view = build_view(r, filter);
  out.analysis_view_build_ms = ms_since(t);

  // 2. Inputs.
  t = Clock::now();
  const PreparedEquivalenceInputs in = prepare_equivalence_inputs(tokenizer, *r.vocab, r.state_group_map);
  detail::fill_token_length_stats(out, in.token_bytes);
  out.prepare_inputs_ms = ms_since(t);

  // 3. Byte classes.
  t = Clock::now();
  if (r.shared_vocab_base != nullptr && !r.shared_vocab_base->is_set()) {
    r.shared_vocab_base->get_or_init([&] { return SharedVocabDfaBase::build_from_dfa(view); });
  }
  out.raw_analysis_base_init_ms = r.raw_analysis_base_init_ms + ms_since(t);
  t = Clock::now();
  ByteClassMap byte_classes{};
  const SharedVocabDfaBase* base = r.shared_vocab_base != nullptr ? r.shared_vocab_base->get() : nullptr;
  if (base != nullptr && same_view_table(*base, view)) {
    byte_classes = base->byte_class;
  } else {
    byte_classes = compute_byte_classes(view);
  }
  out.byte_class_setup_ms = ms_since(t);

  // 4. Tokens merged by byte-class sequence.
  t = Clock::now();
  const TokenDedup dedup = deduplicate_tokens_by_byte_class(
      in.token_bytes, byte_classes, in.lexical_entry_order ? &in.lexical_entry_order->positions : nullptr);
  out.token_dedup_ms = ms_since(t);
  size_t longest = 0, total_bytes = 0;
  std::array<bool, 256> relevant{};
  for (auto tok : dedup.unique_tokens) {
    longest = std::max(longest, tok.size());
    total_bytes += tok.size();
    for (unsigned char ch : tok) relevant[ch] = true;
  }
  const size_t distinct_bytes = static_cast<size_t>(std::count(relevant.begin(), relevant.end(), true));

  // 5-6. State-equivalence pipeline.
  bool hint = false;
  if (!skip_max_length_for_partition(r.partition) &&
      (in.states.size() >= tokenizer.num_states() || in.states.size() > 8192)) {
    const size_t product = distinct_bytes != 0 && longest > std::numeric_limits<size_t>::max() / distinct_bytes
                               ? std::numeric_limits<size_t>::max()
                               : longest * distinct_bytes;
    hint = product < total_bytes;
  }
  const auto passes = state_equivalence::resolve_l2p_pipeline_config(hint);
  const std::vector<bool>* active = r.group_filter ? &*r.group_filter : nullptr;
  auto pipeline = state_equivalence::run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
      tokenizer, *r.vocab, r.state_group_map, active, true, passes, &view, &byte_classes, false);
  out.restricted_observation_state_equiv_ms = pipeline.restricted_observation_ms;
  out.max_length_state_equiv_ms = pipeline.max_length_ms;
  out.restricted_observation_reps = pipeline.restricted_observation_classes;
  out.max_length_reps = pipeline.max_length_classes;
  out.max_length_skipped = pipeline.max_length_skipped;
  const artifact::ManyToOneIdMap& state_map = pipeline.state_map;

  // 7. Quotient when the map is a congruence on the bytes the tokens use.
  t = Clock::now();
  const bool by_construction = pipeline.restricted_observation_certified;
  const bool certified = representative_targets_mapped(view, state_map) &&
                         (by_construction || TokenizerView::is_relevant_byte_congruent(view, state_map, relevant));
  const double certify_ms = ms_since(t);
  t = Clock::now();
  const uint32_t source_states = view.num_states();
  std::vector<size_t> analysed;
  if (certified) {
    view = TokenizerView::quotient_by_state_map(view, state_map);
    analysed.resize(view.num_states());
    std::iota(analysed.begin(), analysed.end(), size_t{0});
  } else {
    for (uint32_t rep : state_map.representative_original_ids) {
      if (rep != artifact::kUnmapped) analysed.push_back(rep);
    }
  }
  const double materialize_ms = ms_since(t);
  if (profile_l2p_timing_enabled()) {
    std::fputs(fmt::format("[zorvane/profile][analysis_quotient] partition={} certified_by_construction={} "
                           "certified={} source_states={} quotient_states={} certify_ms={:.3f} "
                           "materialize_ms={:.3f}\n",
                           r.partition, by_construction, certified, source_states, state_map.num_internal(),
                           certify_ms, materialize_ms)
                   .c_str(),
               stderr);
  }

  // 8. Dense follow rows.
  t = Clock::now();
  const std::vector<lexer::BitSet> rows = normalize_disallowed_follows(tokenizer_group_count(view), follows);
  out.effective_follows_normalize_ms += ms_since(t);

  // 9. Order.
  const size_t unique = dedup.unique_tokens.size();
  const bool vocab_first = vocab_only || (unique >= 8192 && analysed.size() >= 256);
  if (profile_l2p_timing_enabled()) {
    std::fputs(fmt::format("[zorvane/profile][combined_equivalence_order] partition={} dedup_tokens={} "
                           "pre_states={} vocab_first={}\n",
                           r.partition, unique, analysed.size(), vocab_first)
                   .c_str(),
               stderr);
  }

  // 10. Passes. A quotient view stands alone: the filter, the shared base and
  // the pass cache describe the unquotiented view.
  fast::VocabEquivalenceOptions vopts;
  vopts.byte_classes = &byte_classes;
  if (!certified) {
    if (filter.mask()) vopts.group_filter = *filter.mask();
    vopts.shared_base = r.shared_vocab_base;
    vopts.analysis_dfa_cache = r.vocab_pass_cache;
  }
  auto state_pass = [&](std::span<const std::string_view> tokens, bool confirmation) {
    std::vector<uint64_t> states(analysed.begin(), analysed.end());
    if (states.empty()) return std::vector<uint64_t>{};
    const auto views = byte_views(tokens);
    state::fast::TokenEquivalenceOptions sopts;
    sopts.follow_rows = state::fast::FollowRows::dense(&rows);
    sopts.representative_confirmation = confirmation;
    return state::fast::find_state_equivalence_classes_token_based(view, views, states, sopts);
  };
  VocabClassSet vocab_classes;
  std::vector<uint64_t> state_reps;  // per analysed state, its class's representative
  bool state_pass_ran = true;
  if (vocab_first) {
    t = Clock::now();
    auto res = fast::find_vocab_equivalence_classes_with_group_filter_profiled_impl(view, dedup.unique_tokens,
                                                                                    analysed, follows, vopts);
    out.vocab_equiv_ms = ms_since(t);
    out.vocab_analysis_dfa_build_ms = res.build_dfa_ms;
    for (auto& c : res.classes) {
      if (!c.empty()) vocab_classes.insert(c);
    }
    if (vocab_only) {
      state_pass_ran = false;
    } else {
      t = Clock::now();
      const auto reps = representative_tokens_for_vocab_classes(vocab_classes, dedup.unique_tokens);
      const bool confirmation = analysed.size() >= 2000 && reps.size() >= 200;
      out.exact_rep_confirmation_used = confirmation;
      state_reps = state_pass(reps, confirmation);
      out.exact_state_equiv_ms = ms_since(t);
    }
  } else {
    t = Clock::now();
    const bool confirmation = analysed.size() >= 2000 && unique >= 200;
    out.exact_rep_confirmation_used = confirmation && !analysed.empty();
    state_reps = state_pass(dedup.unique_tokens, confirmation);
    out.exact_state_equiv_ms = ms_since(t);
    std::vector<size_t> rep_states(state_reps.begin(), state_reps.end());
    std::sort(rep_states.begin(), rep_states.end());
    rep_states.erase(std::unique(rep_states.begin(), rep_states.end()), rep_states.end());
    t = Clock::now();
    auto res = fast::find_vocab_equivalence_classes_with_group_filter_profiled_impl(view, dedup.unique_tokens,
                                                                                    rep_states, follows, vopts);
    out.vocab_equiv_ms = ms_since(t);
    out.vocab_analysis_dfa_build_ms = res.build_dfa_ms;
    for (auto& c : res.classes) {
      if (!c.empty()) vocab_classes.insert(c);
    }
  }

  // 11. Maps.
  t = Clock::now();
  const VocabClassSet token_classes = expand_vocab_classes(vocab_classes, dedup.class_of_token, unique);
  out.id_map.vocab_tokens = vocab_only ? build_vocab_group_map(token_classes, in.token_ids)
                                       : build_vocab_map(token_classes, in.token_ids, in.max_token_id);
  // Final class key of every analysed state: its pass representative, or,
  // when no state pass ran, itself.
  std::map<size_t, uint64_t> key_of_analysed;
  for (size_t i = 0; i < analysed.size(); ++i) {
    key_of_analysed[analysed[i]] = state_pass_ran ? state_reps.at(i) : analysed[i];
  }
  std::map<size_t, uint64_t> key_of_prepared;
  for (size_t p : in.states) {
    if (p >= state_map.original_to_internal.size()) continue;
    const uint32_t c = state_map.original_to_internal[p];
    if (c == artifact::kUnmapped) continue;
    const size_t a = certified ? c : state_map.representative_original_ids.at(c);
    auto it = key_of_analysed.find(a);
    if (it == key_of_analysed.end()) invariant::fail_internal_invariant("no entry found for key");
    key_of_prepared[p] = it->second;
  }
  out.id_map.tokenizer_states = spread_state_classes(tokenizer.num_states(), r.state_group_map, key_of_prepared);
  out.id_map_finalize_ms = ms_since(t);

  out.initial_states_considered = in.states.size();
  out.exact_reps = out.id_map.tokenizer_states.num_internal();
  return out;
}

}  // namespace zorvane::terminal_dwa::equivalence
