#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/token_position.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/equivalence_inputs.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/raw_quotient.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/shared/class_expansion.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state/fast/token_state_equivalence.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_bounded.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/state_map.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equivalence.hpp"
#include "zorvane/util/once_cell.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence {

namespace nfa = state_equivalence::nfa;
namespace sf = state::fast;

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<sf::TokenView> byte_views(std::span<const std::string_view> tokens) {
  std::vector<sf::TokenView> out;
  out.reserve(tokens.size());
  for (auto t : tokens) out.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  return out;
}

}  // namespace

std::optional<CombinedEquivalenceResult> try_analyze_equivalences_with_token_position_partition(
    const CombinedEquivalenceRequest& r, const DisallowedFollows& follows, double follows_ms,
    const artifact::ManyToOneIdMap& raw, const std::vector<lexer::BitSet>* dense_follow_rows) {
  const lexer::Tokenizer& tokenizer = *r.tokenizer;
  const uint32_t n = tokenizer.num_states();
  // 1. Declines before any work.
  if (!r.group_filter) return std::nullopt;
  if (raw.original_to_internal.size() != n) return std::nullopt;
  if (raw.representative_original_ids.empty()) return std::nullopt;
  for (const auto& [id, bytes] : r.vocab->entries()) {
    if (bytes.empty()) return std::nullopt;
  }
  CombinedEquivalenceResult out;
  auto t = Clock::now();
  // 2. Inputs.
  const PreparedEquivalenceInputs in = prepare_equivalence_inputs(tokenizer, *r.vocab, nullptr);
  if (in.token_bytes.empty()) return std::nullopt;
  detail::fill_token_length_stats(out, in.token_bytes);
  out.prepare_inputs_ms = ms_since(t);
  // 3. Raw representatives, ascending by construction of the quotient.
  std::vector<size_t> raw_reps(raw.representative_original_ids.begin(), raw.representative_original_ids.end());
  for (size_t rep : raw_reps) {
    if (rep >= n) return std::nullopt;
  }
  // 4-5. View.
  const bool flat_usable = r.flat_transitions != nullptr && r.flat_transitions->size() == size_t{n} * 256;
  t = Clock::now();
  const std::vector<bool>& filter = *r.group_filter;
  std::unique_ptr<bool[]> mask_store(new bool[filter.size()]);
  std::copy(filter.begin(), filter.end(), mask_store.get());
  const TerminalMask mask(mask_store.get(), filter.size());
  TokenizerView view;
  std::optional<nfa::BoundedAnalysisView> bounded;
  if (tokenizer.has_epsilon_transitions()) {
    const std::vector<std::string> tokens(in.token_bytes.begin(), in.token_bytes.end());
    bounded = nfa::build_bounded_analysis_view_with_trie(tokenizer, raw_reps, tokens, &filter, nullptr);
    view.states = bounded->states;
    view.transitions = bounded->transitions;
    view.start = bounded->start;
  } else {
    view = flat_usable ? FlatDfa::from_flat_trans_filtered(tokenizer, mask, *r.flat_transitions)
                       : FlatDfa::from_tokenizer_filtered(tokenizer, mask);
  }
  if (!view.transitions) invariant::fail_internal_invariant("token-boundary analysis view must exist");
  out.analysis_view_build_ms = ms_since(t);

  // 6. Shared base over the bytes the tokens use.
  std::array<bool, 256> relevant{};
  for (auto tok : in.token_bytes) {
    for (unsigned char ch : tok) relevant[ch] = true;
  }
  util::OnceCell<SharedVocabDfaBase> base_cell;
  const SharedVocabDfaBase& base =
      base_cell.get_or_init([&] { return SharedVocabDfaBase::build_from_dfa_relevant(view, relevant); });
  SharedVocabAnalysisDfaCache cache;

  // 7. Follow rows and byte classes.
  t = Clock::now();
  std::vector<lexer::BitSet> own_rows;
  if (dense_follow_rows == nullptr) own_rows = normalize_disallowed_follows(tokenizer_group_count(view), follows);
  const std::vector<lexer::BitSet>& rows = dense_follow_rows != nullptr ? *dense_follow_rows : own_rows;
  out.effective_follows_normalize_ms = follows_ms + ms_since(t);
  t = Clock::now();
  const std::array<uint8_t, 256> byte_classes = base.byte_class;
  out.byte_class_setup_ms = ms_since(t);

  // 8. Tokens merged by byte class; the source states.
  t = Clock::now();
  const TokenDedup dedup = deduplicate_tokens_by_byte_class(
      in.token_bytes, byte_classes, in.lexical_entry_order ? &in.lexical_entry_order->positions : nullptr);
  out.token_dedup_ms = ms_since(t);
  const std::vector<size_t> source_list = bounded ? nfa::map_raw_starts(*bounded, raw_reps) : raw_reps;
  std::vector<size_t> sources = source_list;
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  const bool confirmation = sources.size() >= 2000 && dedup.unique_tokens.size() >= 200;

  // 9. State classes: per source state (sorted), its class's representative.
  t = Clock::now();
  std::vector<uint64_t> source_rep;
  std::optional<uint8_t> common_first;
  if (bounded) {
    bool applies = !dedup.unique_tokens.empty();
    for (auto tok : dedup.unique_tokens) {
      if (tok.size() < 2 || tok[0] != dedup.unique_tokens.front()[0]) applies = false;
    }
    if (applies) common_first = static_cast<uint8_t>(dedup.unique_tokens.front()[0]);
  }
  if (common_first) {
    // The first byte factored out: a source state behaves as its target on
    // that byte does with the rest of each token, the target's own matches
    // counting as a cut after the first byte.
    const uint8_t b = *common_first;
    std::vector<uint32_t> targets;
    for (size_t s : sources) targets.push_back(view.transitions->at(s * 256 + b));
    std::vector<uint64_t> prefix_targets;
    for (uint32_t tg : targets) {
      if (tg != kNone) prefix_targets.push_back(tg);
    }
    std::sort(prefix_targets.begin(), prefix_targets.end());
    prefix_targets.erase(std::unique(prefix_targets.begin(), prefix_targets.end()), prefix_targets.end());
    std::vector<std::string_view> suffixes;
    for (auto tok : dedup.unique_tokens) suffixes.push_back(tok.substr(1));
    const auto views = byte_views(suffixes);
    std::vector<uint64_t> target_rep;
    if (!prefix_targets.empty()) {
      target_rep =
          confirmation
              ? sf::find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base_with_initial_finalizers(
                    view, views, prefix_targets, &rows, std::nullopt, std::nullopt, sf::EarlyStop::FromEnv, &base)
              : sf::find_state_equivalence_classes_with_disallowed_and_shared_base_with_initial_finalizers(
                    view, views, prefix_targets, &rows, &base);
    }
    std::map<uint64_t, uint64_t> rep_of_target;
    for (size_t i = 0; i < prefix_targets.size(); ++i) rep_of_target[prefix_targets[i]] = target_rep.at(i);
    // Behaviour: the target's representative, or none for a dead edge.
    std::map<std::optional<uint64_t>, uint64_t> first_with;
    std::set<std::optional<uint64_t>> behaviours;
    for (size_t i = 0; i < sources.size(); ++i) {
      std::optional<uint64_t> behaviour;
      if (targets[i] != kNone) {
        auto it = rep_of_target.find(targets[i]);
        if (it == rep_of_target.end()) invariant::fail_internal_invariant("no entry found for key");
        behaviour = it->second;
      }
      behaviours.insert(behaviour);
      auto [slot, fresh] = first_with.emplace(behaviour, sources[i]);
      source_rep.push_back(slot->second);
    }
    if (util::switches::profile_l2p_timing()) {
      std::fputs(fmt::format("[zorvane/profile][token_boundary_first_byte_factorization] partition={} first_byte={} "
                             "source_states={} prefix_targets={} behavior_classes={}\n",
                             r.partition, b, sources.size(), prefix_targets.size(), behaviours.size())
                     .c_str(),
                 stderr);
    }
  } else {
    const auto views = byte_views(dedup.unique_tokens);
    const std::vector<uint64_t> states(sources.begin(), sources.end());
    source_rep = confirmation ? sf::find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base(
                                    view, views, states, &rows, std::nullopt, std::nullopt, sf::EarlyStop::FromEnv,
                                    &base)
                              : sf::find_state_equivalence_classes_with_disallowed_and_shared_base(view, views, states,
                                                                                                   &rows, &base);
  }
  out.exact_state_equiv_ms = ms_since(t);

  // 10. State map over every tokenizer state.
  artifact::ManyToOneIdMap state_map;
  if (!bounded) {
    // Raw representatives ascending: the sorted sources are the raw list.
    std::vector<uint32_t> subset(raw_reps.begin(), raw_reps.end());
    std::map<size_t, uint64_t> rep_of;
    for (size_t i = 0; i < sources.size(); ++i) rep_of[sources[i]] = source_rep.at(i);
    std::vector<uint32_t> reps;
    for (size_t s : raw_reps) {
      auto it = rep_of.find(s);
      if (it == rep_of.end()) invariant::fail_internal_invariant("no entry found for key");
      reps.push_back(static_cast<uint32_t>(it->second));
    }
    state_map = state_equivalence::build_state_map_from_subset_representatives(subset, reps, n, &raw);
  } else {
    std::map<size_t, uint64_t> rep_of;
    for (size_t i = 0; i < sources.size(); ++i) rep_of[sources[i]] = source_rep.at(i);
    std::map<size_t, size_t> first_raw_class;
    for (size_t i = 0; i < source_list.size(); ++i) first_raw_class.emplace(source_list[i], i);
    std::vector<size_t> exact(source_list.size());
    for (size_t i = 0; i < source_list.size(); ++i) {
      auto rep = rep_of.find(source_list[i]);
      if (rep == rep_of.end()) invariant::fail_internal_invariant("no entry found for key");
      auto pos = first_raw_class.find(rep->second);
      if (pos == first_raw_class.end()) invariant::fail_internal_invariant("no entry found for key");
      exact[i] = pos->second;
    }
    state_map = compose_raw_quotient_state_map_impl(raw, exact,
                                                    std::span<const uint32_t>(raw.representative_original_ids));
  }

  // 11-13. Token classes from the surviving representatives.
  std::vector<size_t> vocab_states;
  if (bounded) {
    vocab_states.assign(source_rep.begin(), source_rep.end());
  } else {
    vocab_states.assign(state_map.representative_original_ids.begin(), state_map.representative_original_ids.end());
  }
  std::sort(vocab_states.begin(), vocab_states.end());
  vocab_states.erase(std::unique(vocab_states.begin(), vocab_states.end()), vocab_states.end());
  t = Clock::now();
  fast::VocabEquivalenceOptions vopts;
  vopts.byte_classes = &byte_classes;
  vopts.shared_base = &base_cell;
  vopts.analysis_dfa_cache = &cache;
  auto vres = fast::find_vocab_equivalence_classes_with_group_filter_profiled_impl(view, dedup.unique_tokens,
                                                                                   vocab_states, follows, vopts);
  out.vocab_analysis_dfa_build_ms = vres.build_dfa_ms;
  VocabClassSet classes;
  for (auto& c : vres.classes) {
    if (!c.empty()) classes.insert(std::move(c));
  }
  const VocabClassSet token_classes = expand_vocab_classes(classes, dedup.class_of_token, dedup.unique_tokens.size());
  out.vocab_equiv_ms = ms_since(t);

  // 14-15. Maps and the result.
  t = Clock::now();
  out.id_map.vocab_tokens = build_vocab_map(token_classes, in.token_ids, in.max_token_id);
  out.id_map.tokenizer_states = std::move(state_map);
  out.id_map_finalize_ms = ms_since(t);
  out.initial_states_considered = out.restricted_observation_reps = out.max_length_reps = raw_reps.size();
  out.exact_reps = out.id_map.tokenizer_states.num_internal();
  out.max_length_skipped = true;
  out.exact_rep_confirmation_used = confirmation;
  return out;
}

}  // namespace zorvane::terminal_dwa::equivalence
