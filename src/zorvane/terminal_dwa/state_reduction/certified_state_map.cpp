#include "zorvane/terminal_dwa/state_reduction/certified_state_map.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "zorvane/terminal_dwa/l2p/equivalence_analysis/compat/flat_dfa.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state/fast/token_state_equivalence.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;

std::optional<ManyToOneIdMap> CertifiedFullToSynthesizedStateMap::lift_internal_tsid_map(
    const ManyToOneIdMap& synthesized_map) const {
  const uint32_t classes = synthesized_map.num_internal();
  std::vector<uint32_t> lifted;
  lifted.reserve(full_to_synthesized.size());
  const auto& o2i = synthesized_map.original_to_internal;
  for (uint32_t image : full_to_synthesized) {
    if (image >= o2i.size()) return std::nullopt;
    const uint32_t c = o2i[image];
    if (c == kUnmapped || c >= classes) return std::nullopt;
    lifted.push_back(c);
  }
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(lifted), classes);
}

namespace {

// The flat view of the analysis union. The union joins both tokenizers under
// a fresh state 0 by epsilon edges; no listed state is that root and every
// listed state restarts at its own side's start, so the root's edges are
// left out instead of refusing the whole view.
equivalence::TokenizerView union_view(const lexer::Tokenizer& u, std::span<const bool> filter) {
  const uint32_t n = u.num_states();
  auto keep = [&](uint64_t t) { return t < filter.size() && filter[t]; };
  std::vector<equivalence::FlatDfaState> states(n);
  std::vector<uint32_t> table(size_t{n} * 256, equivalence::kNone);
  for (uint32_t s = 1; s < n; ++s) {
    auto& st = states[s];
    for (uint64_t t : u.matched_terminals_iter(s)) {
      if (keep(t)) st.matched_groups.push_back(t);
    }
    for (uint64_t t : u.possible_future_terminals_iter(s)) {
      if (keep(t)) st.future_groups.push_back(t);
    }
    std::sort(st.matched_groups.begin(), st.matched_groups.end());
    std::sort(st.future_groups.begin(), st.future_groups.end());
    auto it = u.transitions_from(s);
    while (auto p = it.next()) table[size_t{s} * 256 + p->first] = p->second;
  }
  equivalence::TokenizerView view;
  view.transitions = equivalence::project_filtered_transition_topology(states, table);
  view.states = std::move(states);
  view.start = 0;
  return view;
}

}  // namespace

std::shared_ptr<const lexer::CertifiedVocabularyExactStateCandidates> certify_vocabulary_exact_state_candidates(
    const lexer::Tokenizer& full, const lexer::Tokenizer& synthesized, const vocab::Vocab& vocab,
    std::optional<std::span<const bool>> terminal_filter) {
  if (full.has_epsilon_transitions() || synthesized.has_epsilon_transitions()) return nullptr;
  // Two tokenizers over different terminal domains cannot be compared.
  if (full.num_terminals() != synthesized.num_terminals()) return nullptr;
  const bool timing = util::switches::profile_tokenizer_timing();
  const auto start = std::chrono::steady_clock::now();
  const uint32_t full_states = full.num_states();
  const uint32_t synth_states = synthesized.num_states();
  auto report = [&](bool accepted, size_t flexible, size_t max_candidates) {
    if (!timing) return;
    util::ProfileLine line("tokenizer");
    std::string head = accepted ? "vocabulary_certification_accepted" : "vocabulary_certification_rejected";
    line.kv(head + " full_states", full_states).kv("synthesized_states", synth_states).kv("tokens", vocab.entries().size());
    if (accepted) line.kv("flexible_states", flexible).kv("max_candidates", max_candidates);
    line.ms("elapsed_ms", util::elapsed_ms(start)).emit();
  };

  const lexer::AnalysisUnion u = lexer::Tokenizer::disjoint_union_for_analysis(synthesized, full);
  const uint64_t synth_offset = u.left_offset;
  const uint64_t full_offset = u.right_offset;

  std::span<const bool> filter;
  std::unique_ptr<bool[]> filter_store;
  if (terminal_filter) {
    filter = *terminal_filter;
  } else {
    filter_store = std::make_unique<bool[]>(full.num_terminals());
    std::fill_n(filter_store.get(), full.num_terminals(), true);
    filter = std::span<const bool>(filter_store.get(), full.num_terminals());
  }
  const equivalence::TokenizerView view = union_view(*u.tokenizer, filter);

  std::vector<state::fast::TokenView> tokens;
  tokens.reserve(vocab.entries().size());
  for (const auto& e : vocab.entries()) tokens.push_back(e.bytes);
  const std::vector<lexer::BitSet> no_restrictions(full.num_terminals());

  std::vector<uint64_t> listed;
  std::vector<uint64_t> resets;
  listed.reserve(size_t{synth_states} + full_states);
  for (uint32_t s = 0; s < synth_states; ++s) {
    listed.push_back(synth_offset + s);
    resets.push_back(synth_offset);
  }
  for (uint32_t s = 0; s < full_states; ++s) {
    listed.push_back(full_offset + s);
    resets.push_back(full_offset);
  }
  const std::vector<uint64_t> classes = state::fast::find_state_equivalence_classes_with_state_resets(
      view, tokens, listed, &no_restrictions, resets, true);
  if (classes.size() != listed.size()) return nullptr;

  // Synthesized states grouped by class, ascending.
  std::map<uint64_t, std::vector<uint32_t>> groups;
  for (uint32_t s = 0; s < synth_states; ++s) groups[classes[s]].push_back(s);
  std::map<uint64_t, std::shared_ptr<const std::vector<uint32_t>>> shared_groups;
  size_t max_candidates = 0;
  for (auto& [c, members] : groups) {
    max_candidates = std::max(max_candidates, members.size());
    shared_groups.emplace(c, std::make_shared<const std::vector<uint32_t>>(std::move(members)));
  }

  auto cert = std::make_shared<lexer::CertifiedVocabularyExactStateCandidates>();
  cert->map.reserve(full_states);
  cert->candidates.reserve(full_states);
  size_t flexible = 0;
  for (uint32_t s = 0; s < full_states; ++s) {
    const uint64_t c = classes[size_t{synth_states} + s];
    const bool names_synthesized = c >= synth_offset && c < synth_offset + synth_states;
    auto it = names_synthesized ? shared_groups.find(c) : shared_groups.end();
    if (it == shared_groups.end() || it->second->empty()) {
      report(false, 0, 0);
      return nullptr;
    }
    cert->map.push_back(it->second->front());
    cert->candidates.push_back(it->second);
    if (it->second->size() > 1) ++flexible;
  }
  report(true, flexible, max_candidates);
  return cert;
}

}  // namespace zorvane::terminal_dwa
