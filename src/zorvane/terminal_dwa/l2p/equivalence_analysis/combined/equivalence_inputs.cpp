#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/equivalence_inputs.hpp"

#include <algorithm>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::terminal_dwa::equivalence {
namespace {

struct KeyedClass {
  uint32_t key;
  std::vector<uint32_t> members;
};

std::vector<KeyedClass> keyed_classes(const VocabClassSet& classes, std::span<const uint32_t> ids, bool sort_members) {
  std::vector<KeyedClass> out;
  out.reserve(classes.size());
  for (const auto& cls : classes) {
    KeyedClass k{artifact::kUnmapped, {}};
    k.members.reserve(cls.size());
    for (size_t p : cls) {
      if (p >= ids.size()) invariant::fail_internal_invariant("token position out of range");
      k.members.push_back(ids[p]);
      k.key = std::min(k.key, ids[p]);
    }
    if (sort_members) std::sort(k.members.begin(), k.members.end());
    out.push_back(std::move(k));
  }
  std::stable_sort(out.begin(), out.end(), [](const KeyedClass& a, const KeyedClass& b) { return a.key < b.key; });
  return out;
}

}  // namespace

PreparedEquivalenceInputs prepare_equivalence_inputs(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                     const artifact::ManyToOneIdMap* state_group_map) {
  PreparedEquivalenceInputs in;
  in.max_token_id = vocab.max_token_id();
  const auto& entries = vocab.entries();
  in.token_ids.reserve(entries.size());
  in.token_bytes.reserve(entries.size());
  for (const auto& [id, bytes] : entries) {
    in.token_ids.push_back(id);
    in.token_bytes.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  if (state_group_map != nullptr) {
    in.states.assign(state_group_map->representative_original_ids.begin(),
                     state_group_map->representative_original_ids.end());
  } else {
    in.states.resize(tokenizer.num_states());
    for (size_t s = 0; s < in.states.size(); ++s) in.states[s] = s;
  }
  in.lexical_entry_order = vocab.vocab_derived_cache_get_internal<VocabLexicalEntryOrder>();
  return in;
}

artifact::ManyToOneIdMap build_vocab_map(const VocabClassSet& classes, std::span<const uint32_t> token_ids,
                                         uint32_t max_token_id) {
  auto sorted = keyed_classes(classes, token_ids, false);
  artifact::ManyToOneIdMap map;
  map.original_to_internal.assign(size_t{max_token_id} + 1, artifact::kUnmapped);
  for (size_t c = 0; c < sorted.size(); ++c) {
    for (uint32_t m : sorted[c].members) {
      if (m > max_token_id) invariant::fail_internal_invariant("token id above the vocabulary's largest id");
      map.original_to_internal[m] = static_cast<uint32_t>(c);
    }
    map.representative_original_ids.push_back(sorted[c].key);
    map.internal_to_originals.push_back(std::move(sorted[c].members));
  }
  return map;
}

artifact::ManyToOneIdMap build_vocab_group_map(const VocabClassSet& classes, std::span<const uint32_t> ids) {
  auto sorted = keyed_classes(classes, ids, true);
  artifact::ManyToOneIdMap map;
  for (auto& k : sorted) {
    map.representative_original_ids.push_back(k.key);
    map.internal_to_originals.push_back(std::move(k.members));
  }
  return map;
}

artifact::ManyToOneIdMap build_identity_vocab_map(std::span<const uint32_t> ids, uint32_t max_token_id) {
  std::vector<uint32_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  artifact::ManyToOneIdMap map;
  map.original_to_internal.assign(size_t{max_token_id} + 1, artifact::kUnmapped);
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i] > max_token_id) invariant::fail_internal_invariant("token id above the vocabulary's largest id");
    map.original_to_internal[sorted[i]] = static_cast<uint32_t>(i);
    map.internal_to_originals.push_back({sorted[i]});
    map.representative_original_ids.push_back(sorted[i]);
  }
  return map;
}

}  // namespace zorvane::terminal_dwa::equivalence
