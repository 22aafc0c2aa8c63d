#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/raw_quotient.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/observation_quotient.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/shared/class_expansion.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state/fast/token_state_equivalence.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equivalence.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence {

thread_local uint32_t TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH = 0;

// ---- switches -------------------------------------------------------------

bool force_all_l2p_enabled() { return util::switches::force_all_l2p(); }

bool l2p_terminal_interchangeability_strict_reference_enabled() {
  if (TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH != 0) return false;
  return util::switches::l2p_terminal_interchangeability_strict_reference();
}

namespace {

bool profile_l2p_timing_enabled() { return util::switches::profile_l2p_timing(); }

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print_profile(const std::string& line) {
  if (profile_l2p_timing_enabled()) std::fputs(line.c_str(), stderr);
}

std::vector<state::fast::TokenView> byte_views(std::span<const std::string_view> tokens) {
  std::vector<state::fast::TokenView> out;
  out.reserve(tokens.size());
  for (auto t : tokens) out.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  return out;
}

artifact::ManyToOneIdMap state_map_from_keys(std::span<const uint32_t> class_of) {
  artifact::ManyToOneIdMap map;
  map.original_to_internal.assign(class_of.begin(), class_of.end());
  for (uint32_t s = 0; s < class_of.size(); ++s) {
    const uint32_t c = class_of[s];
    if (c == artifact::kUnmapped) continue;
    if (c >= map.internal_to_originals.size()) {
      map.internal_to_originals.resize(c + 1);
      map.representative_original_ids.resize(c + 1, artifact::kUnmapped);
    }
    if (map.internal_to_originals[c].empty()) map.representative_original_ids[c] = s;
    map.internal_to_originals[c].push_back(s);
  }
  return map;
}

struct Eligibility {
  size_t longest = 0;
  size_t total_bytes = 0;
  std::array<bool, 256> bytes{};
};

// ---- first-byte factorization ----------------------------------------------

// Every token starts with the same byte c, so a state's behaviour on every
// token is its target's behaviour on the token's remainder (the target's own
// matches counting as matches after one byte). States are classed by the
// class of their target on c; states without one all die on the first byte.
std::optional<CombinedEquivalenceResult> try_first_byte_factorization(
    const CombinedEquivalenceRequest& r, const PreparedEquivalenceInputs& in, const DisallowedFollows& follows,
    TerminalMask filter, CombinedEquivalenceResult out) {
  if (in.token_bytes.empty()) return std::nullopt;
  const auto first = static_cast<uint8_t>(in.token_bytes.front().front());
  for (auto t : in.token_bytes) {
    if (t.size() < 2 || static_cast<uint8_t>(t.front()) != first) return std::nullopt;
  }
  const lexer::Tokenizer& tokenizer = *r.tokenizer;
  const std::vector<uint32_t>& flat = *r.flat_transitions;
  const uint32_t n = tokenizer.num_states();
  std::vector<uint32_t> target_of(n, kNone);
  std::map<uint32_t, uint32_t> group_of_target;
  for (uint32_t s = 0; s < n; ++s) {
    target_of[s] = flat.at(size_t{s} * 256 + first);
    if (target_of[s] != kNone) group_of_target.emplace(target_of[s], static_cast<uint32_t>(group_of_target.size()));
  }
  std::vector<uint64_t> quote_targets;
  for (const auto& [t, g] : group_of_target) quote_targets.push_back(t);
  std::vector<std::string_view> suffixes;
  suffixes.reserve(in.token_bytes.size());
  for (auto t : in.token_bytes) suffixes.push_back(t.substr(1));

  auto t0 = Clock::now();
  const TokenizerView view = FlatDfa::from_flat_trans_filtered(tokenizer, filter, flat);
  out.analysis_view_build_ms = ms_since(t0);
  t0 = Clock::now();
  const auto views = byte_views(suffixes);
  const std::vector<uint64_t> reps =
      state::fast::find_state_equivalence_classes_with_sparse_disallowed_and_raw_transitions_with_initial_finalizers(
          view, views, quote_targets, follows);
  out.exact_state_equiv_ms = ms_since(t0);
  std::map<uint64_t, uint64_t> class_of_target;
  for (size_t i = 0; i < quote_targets.size(); ++i) class_of_target[quote_targets[i]] = reps.at(i);

  t0 = Clock::now();
  // Key: the class of the target, or "no target".
  std::map<std::optional<uint64_t>, uint32_t> number;
  std::vector<uint32_t> class_of(n);
  for (uint32_t s = 0; s < n; ++s) {
    std::optional<uint64_t> key;
    if (target_of[s] != kNone) {
      auto it = class_of_target.find(target_of[s]);
      if (it == class_of_target.end()) invariant::fail_internal_invariant("no entry found for key");
      key = it->second;
    }
    class_of[s] = number.emplace(key, static_cast<uint32_t>(number.size())).first->second;
  }
  out.id_map.tokenizer_states = state_map_from_keys(class_of);
  out.id_map.vocab_tokens = build_identity_vocab_map(in.token_ids, in.max_token_id);
  out.id_map_finalize_ms = ms_since(t0);
  out.restricted_observation_reps = out.max_length_reps = quote_targets.size();
  out.exact_reps = out.id_map.tokenizer_states.num_internal();
  out.max_length_skipped = false;
  out.exact_rep_confirmation_used = false;
  print_profile(fmt::format("[zorvane/profile][p8_first_byte_factorization] first_byte={} quote_targets={} "
                            "seeded_suffix_factorized={} exact_reps={} view_ms={:.3f} state_equiv_ms={:.3f}\n",
                            first, quote_targets.size(), true, out.exact_reps, out.analysis_view_build_ms,
                            out.exact_state_equiv_ms));
  return out;
}

}  // namespace

namespace detail {
void fill_token_length_stats(CombinedEquivalenceResult& out, std::span<const std::string_view> tokens) {
  for (auto t : tokens) {
    const size_t n = t.size();
    out.max_token_len = std::max(out.max_token_len, n);
    out.token_len_gt_4 += n > 4;
    out.token_len_gt_8 += n > 8;
    out.token_len_gt_16 += n > 16;
    out.token_len_gt_32 += n > 32;
    out.token_len_gt_64 += n > 64;
  }
}
}  // namespace detail

// ---- composition ------------------------------------------------------------

artifact::ManyToOneIdMap compose_raw_quotient_state_map_impl(
    const artifact::ManyToOneIdMap& raw_quotient, std::span<const size_t> exact_representative,
    std::optional<std::span<const uint32_t>> raw_representatives) {
  const size_t raw_classes = raw_quotient.internal_to_originals.size();
  if (raw_classes != exact_representative.size()) {
    invariant::fail_internal_invariant(fmt::format("raw quotient and exact representative map disagree: {} != {}",
                                                   raw_classes, exact_representative.size()));
  }
  std::vector<uint32_t> new_class(raw_classes, artifact::kUnmapped);
  artifact::ManyToOneIdMap out;
  out.original_to_internal.assign(raw_quotient.original_to_internal.size(), artifact::kUnmapped);
  for (size_t k = 0; k < raw_quotient.original_to_internal.size(); ++k) {
    const uint32_t raw = raw_quotient.original_to_internal[k];
    if (raw == artifact::kUnmapped) continue;
    if (raw >= raw_classes) invariant::fail_internal_invariant("invalid raw quotient class");
    const size_t e = exact_representative[raw];
    if (e >= raw_classes) invariant::fail_internal_invariant("invalid exact representative");
    if (new_class[e] == artifact::kUnmapped) {
      new_class[e] = static_cast<uint32_t>(out.internal_to_originals.size());
      out.internal_to_originals.emplace_back();
      if (raw_representatives && e >= raw_representatives->size()) {
        invariant::fail_internal_invariant("raw representative index out of bounds");
      }
      out.representative_original_ids.push_back(raw_representatives ? (*raw_representatives)[e]
                                                                     : static_cast<uint32_t>(k));
    }
    out.original_to_internal[k] = new_class[e];
    out.internal_to_originals[new_class[e]].push_back(static_cast<uint32_t>(k));
  }
  return out;
}

// ---- the road ---------------------------------------------------------------

std::optional<CombinedEquivalenceResult> try_analyze_equivalences_with_raw_quotient(
    const CombinedEquivalenceRequest& r, const DisallowedFollows& follows, double follows_filter_ms) {
  const lexer::Tokenizer& tokenizer = *r.tokenizer;
  if (!r.group_filter || r.flat_transitions == nullptr ||
      r.flat_transitions->size() != size_t{tokenizer.num_states()} * 256) {
    return std::nullopt;
  }
  CombinedEquivalenceResult out;
  out.effective_follows_normalize_ms = follows_filter_ms;

  // 1-4. Eligibility over the prepared tokens (not deduplicated).
  auto t = Clock::now();
  const PreparedEquivalenceInputs in = prepare_equivalence_inputs(tokenizer, *r.vocab, r.state_group_map);
  detail::fill_token_length_stats(out, in.token_bytes);
  out.prepare_inputs_ms = ms_since(t);
  Eligibility e;
  for (auto tok : in.token_bytes) {
    e.longest = std::max(e.longest, tok.size());
    e.total_bytes += tok.size();
    for (unsigned char ch : tok) e.bytes[ch] = true;
  }
  const size_t distinct_bytes = static_cast<size_t>(std::count(e.bytes.begin(), e.bytes.end(), true));
  bool hint = false;
  if (!skip_max_length_for_partition(r.partition) &&
      (in.states.size() >= tokenizer.num_states() || in.states.size() > 8192)) {
    const size_t product = distinct_bytes != 0 && e.longest > std::numeric_limits<size_t>::max() / distinct_bytes
                               ? std::numeric_limits<size_t>::max()
                               : e.longest * distinct_bytes;
    hint = product < e.total_bytes;
  }
  const bool p7 = r.partition == "p7";
  const bool p8 = r.partition == "p8";
  const size_t count = in.token_bytes.size();
  const bool tiny = (count < 17 && e.total_bytes < 65) || ((p7 || p8) && count <= 48 && e.total_bytes < 257);
  if (!hint && !tiny) return std::nullopt;

  const std::vector<bool>& filter_bits = *r.group_filter;
  std::unique_ptr<bool[]> filter_store(new bool[filter_bits.empty() ? 1 : filter_bits.size()]);
  std::copy(filter_bits.begin(), filter_bits.end(), filter_store.get());
  const TerminalMask filter(filter_store.get(), filter_bits.size());
  const std::span<const uint32_t> flat(*r.flat_transitions);

  // 5. "p8" takes the factorization alone unless forced onto the quotient.
  if (p8 && !force_all_l2p_enabled()) return try_first_byte_factorization(r, in, follows, filter, std::move(out));

  // 6. Raw restricted-observation map.
  t = Clock::now();
  auto raw = state_equivalence::restricted_observation::compute_state_map_raw(tokenizer, flat, filter, e.bytes,
                                                                              std::nullopt);
  out.restricted_observation_state_equiv_ms = ms_since(t);
  if (!raw) return std::nullopt;
  const artifact::ManyToOneIdMap& raw_map = raw->state_map;
  print_profile(fmt::format("[zorvane/profile][raw_restricted_observation] partition={} labels_ms={:.3f} "
                            "refine_ms={:.3f} certificate_ms={:.3f} rounds={} reps={}\n",
                            r.partition, raw->labels_ms, raw->refine_ms, raw->certificate_ms, raw->rounds,
                            raw_map.num_internal()));

  // 7. Quotient view.
  const bool strict_enabled = l2p_terminal_interchangeability_strict_reference_enabled();
  t = Clock::now();
  TokenizerView view;
  std::optional<SharedVocabDfaBase> base;
  std::optional<ObservationQuotientWithBase> with_base;
  if (p7 && !strict_enabled) {
    with_base = new_filtered_quotient_from_flat_trans_with_observation_cache_and_relevant_base(
        flat, tokenizer, filter, raw_map, raw->labels, raw->label_representatives, e.bytes);
  }
  if (with_base) {
    view = std::move(with_base->view);
    base.emplace(std::move(with_base->base));
    out.active_mask_filter_ms = with_base->build_ms;
  } else {
    auto q = new_filtered_quotient_from_flat_trans_with_observation_cache(flat, tokenizer, filter, raw_map,
                                                                          raw->labels, raw->label_representatives);
    view = std::move(q.view);
    out.active_mask_filter_ms = q.build_ms;
  }
  out.analysis_view_build_ms = ms_since(t);

  // 8. Byte classes.
  t = Clock::now();
  ByteClassMap byte_classes{};
  if (!base) base = SharedVocabDfaBase::build_from_dfa_for_relevant_bytes(view, e.bytes);
  byte_classes = base ? base->byte_class : compute_byte_classes(view);
  out.byte_class_setup_ms = ms_since(t);

  // 9. Tokens merged by byte-class sequence.
  t = Clock::now();
  const TokenDedup dedup = deduplicate_tokens_by_byte_class(
      in.token_bytes, byte_classes, in.lexical_entry_order ? &in.lexical_entry_order->positions : nullptr);
  out.token_dedup_ms = ms_since(t);

  // 10. Follow rows. "p7" and "p8" use the follows as given (per group, or
  // as the map); the strict reference puts them back on normalised rows.
  const bool strict = TERMINAL_INTERCHANGEABILITY_STRICT_REFERENCE_SUPPRESS_DEPTH == 0 && strict_enabled;
  const uint64_t groups = tokenizer_group_count(view);
  std::vector<lexer::BitSet> dense_rows;
  std::vector<const lexer::BitSet*> borrowed_rows;
  state::fast::FollowRows rows = state::fast::FollowRows::none();
  if (p7 && !strict) {
    borrowed_rows.assign(groups, nullptr);
    for (uint64_t g = 0; g < groups; ++g) {
      auto it = follows.find(static_cast<uint32_t>(g));
      if (it != follows.end()) borrowed_rows[g] = &it->second;
    }
    rows = state::fast::FollowRows::borrowed(borrowed_rows);
  } else if (p8 && !strict) {
    rows = state::fast::FollowRows::sparse(&follows);
  } else {
    t = Clock::now();
    dense_rows = normalize_disallowed_follows(groups, follows);
    out.effective_follows_normalize_ms += ms_since(t);
    rows = state::fast::FollowRows::dense(&dense_rows);
  }

  // 11. Order.
  const size_t n = view.num_states();
  const size_t unique = dedup.unique_tokens.size();
  const bool vocab_first = !p7 && !p8 && unique >= 512 && n >= 256;
  print_profile(fmt::format("[zorvane/profile][raw_quotient_equivalence_order] partition={} dedup_tokens={} "
                            "pre_states={} vocab_first={}\n",
                            r.partition, unique, n, vocab_first));

  std::vector<size_t> pre_states(n);
  for (size_t i = 0; i < n; ++i) pre_states[i] = i;
  fast::VocabEquivalenceOptions vopts;
  vopts.byte_classes = &byte_classes;
  auto vocab_pass = [&](std::span<const size_t> states) {
    const auto t1 = Clock::now();
    auto res = fast::find_vocab_equivalence_classes_with_group_filter_profiled_impl(view, dedup.unique_tokens, states,
                                                                                    follows, vopts);
    out.vocab_equiv_ms += ms_since(t1);
    out.vocab_analysis_dfa_build_ms += res.build_dfa_ms;
    VocabClassSet classes;
    for (auto& c : res.classes) {
      if (!c.empty()) classes.insert(c);
    }
    return classes;
  };

  // 12. Vocabulary first: only class representatives feed the state step.
  VocabClassSet vocab_classes;
  std::vector<std::string_view> state_tokens;
  if (vocab_first) {
    vocab_classes = vocab_pass(pre_states);
    state_tokens = representative_tokens_for_vocab_classes(vocab_classes, dedup.unique_tokens);
  } else {
    state_tokens = dedup.unique_tokens;
  }

  // 13. State step over every quotient state.
  t = Clock::now();
  std::vector<uint64_t> state_reps;
  if (n != 0) {
    const bool small = n < 2000 || state_tokens.size() < 200;
    out.exact_rep_confirmation_used = !small;
    const auto views = byte_views(state_tokens);
    const std::vector<uint64_t> states(pre_states.begin(), pre_states.end());
    state::fast::TokenEquivalenceOptions sopts;
    sopts.follow_rows = rows;
    sopts.representative_confirmation = !small;
    sopts.shared_base = base ? &*base : nullptr;
    state_reps = state::fast::find_state_equivalence_classes_token_based(view, views, states, sopts);
  }
  out.exact_state_equiv_ms = ms_since(t);

  // 14-15. Finish.
  std::vector<size_t> exact(state_reps.begin(), state_reps.end());
  if (!p7 && !p8 && !vocab_first) {
    std::vector<size_t> rep_states = exact;
    std::sort(rep_states.begin(), rep_states.end());
    rep_states.erase(std::unique(rep_states.begin(), rep_states.end()), rep_states.end());
    vocab_classes = vocab_pass(rep_states);
  }
  t = Clock::now();
  if (p7 || p8) {
    out.id_map.vocab_tokens = build_identity_vocab_map(in.token_ids, in.max_token_id);
  } else {
    const VocabClassSet token_classes = expand_vocab_classes(vocab_classes, dedup.class_of_token, unique);
    out.id_map.vocab_tokens = build_vocab_map(token_classes, in.token_ids, in.max_token_id);
  }
  out.id_map.tokenizer_states =
      compose_raw_quotient_state_map_impl(raw_map, exact, std::span<const uint32_t>(raw_map.representative_original_ids));
  out.id_map_finalize_ms = ms_since(t);

  out.initial_states_considered = in.states.size();
  out.restricted_observation_reps = out.max_length_reps = raw_map.num_internal();
  out.max_length_skipped = false;
  out.raw_analysis_base_init_ms = 0;
  out.exact_reps = out.id_map.tokenizer_states.num_internal();
  return out;
}

}  // namespace zorvane::terminal_dwa::equivalence
