#include "zorvane/runtime/dynamic_kernel/dynamic_mask_lookup.hpp"

#include <algorithm>
#include <variant>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/lexer/virtual_restore/virtual_coordinate_queries.hpp"
#include "zorvane/runtime/commit/end_state_admission.hpp"
#include "zorvane/runtime/commit/parser_state_map.hpp"
#include "zorvane/runtime/commit/runtime_queries.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_switches.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/util/fx_hash.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

template <class T>
int cmp3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Lexicographic, a proper prefix first.
template <class T, class Cmp>
int cmp_lists(const std::vector<T>& a, const std::vector<T>& b, Cmp cmp) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = cmp(a[i], b[i]); c != 0) return c;
  }
  return cmp3(a.size(), b.size());
}

int cmp_exclusions(const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& a,
                   const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& b) {
  return cmp_lists(a, b, [](const auto& x, const auto& y) {
    if (int c = cmp3(x.first, y.first); c != 0) return c;
    return cmp_lists(x.second, y.second, [](uint32_t p, uint32_t q) { return cmp3(p, q); });
  });
}

// (tag, first, second, initial) of a key; fields a variant does not use are 0.
struct KeyFields {
  uint32_t tag, first, second;
  bool initial;
};
KeyFields key_fields(const DynamicMaskLexerStateKey& k) {
  return std::visit(
      [&](const auto& v) -> KeyFields {
        using V = std::decay_t<decltype(v)>;
        const uint32_t tag = static_cast<uint32_t>(k.index());
        if constexpr (std::is_same_v<V, ExactLexerKey> || std::is_same_v<V, RecursiveExactLexerKey>) {
          return {tag, v.state, 0, false};
        } else if constexpr (std::is_same_v<V, MaskProjectionLexerKey>) {
          return {tag, v.state, 0, v.initial};
        } else if constexpr (std::is_same_v<V, TerminalObservationLexerKey>) {
          return {tag, v.terminal, v.class_, v.initial};
        } else {
          return {tag, v.runtime, v.state, v.initial};
        }
      },
      k);
}

std::vector<std::pair<uint32_t, std::vector<uint32_t>>> exclusions_of(const glr::TerminalsDisallowed& acc) {
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> out;
  if (acc.is_empty()) return out;
  for (const auto& [state, terms] : acc.iter()) out.emplace_back(state, terms.terminals());
  return out;
}

// The observation class key of a pair, when the pair qualifies.
std::optional<DynamicMaskLexerStateKey> observation_key(const Constraint& constraint,
                                                        const DynamicMaskVocab& vocab, uint32_t s,
                                                        const ParserGss& gss) {
  const lexer::Tokenizer& tok = *constraint.tokenizer;
  if (constraint.ignore_terminal) {
    const uint32_t ig = *constraint.ignore_terminal;
    if (s < tok.num_states() &&
        (tok.matched_terminal_bitset(s).contains(ig) || tok.possible_future_terminals(s).contains(ig))) {
      return std::nullopt;
    }
  }
  const lexer::BitSet all = lexer::BitSet::all(tok.num_terminals());
  const lexer::BitSet admitted = commit::exact_admitted_terminals_for_candidates(constraint, gss, all);
  if (admitted.count_ones() != 1) return std::nullopt;
  const uint32_t e = static_cast<uint32_t>(*admitted.iter_ones().begin());
  const auto& table = *vocab.terminal_observation_classes;
  auto it = std::lower_bound(table.begin(), table.end(), e,
                             [](const auto& entry, uint32_t t) { return entry.first < t; });
  if (it == table.end() || it->first != e || !it->second) return std::nullopt;
  const auto& classes = *it->second;
  if (s >= classes.size() || classes[s] == 0) return std::nullopt;
  return TerminalObservationLexerKey{e, classes[s], s == 0};
}

// The dense key of a residual runtime state: equal keys promise equal
// futures over every byte string up to `max_token_len` bytes, hence equal
// masks for equal stacks.
std::optional<DynamicMaskLexerStateKey> virtual_dense_key(const lexer::Tokenizer& tok, uint32_t s,
                                                          uint64_t max_token_len) {
  const auto coordinate = lexer::virtual_residual_direct_coordinate(tok, s);
  if (!coordinate) return std::nullopt;
  const auto dense = lexer::virtual_residual_direct_coordinate_mask_result_dense_key(tok, *coordinate, max_token_len);
  if (!dense) return std::nullopt;
  return VirtualDenseProjectionLexerKey{dense->first, dense->second, s == 0};
}

}  // namespace

int cmp_lookup_paths(const LookupPath& a, const LookupPath& b) {
  if (int c = cmp_lists(a.states, b.states, [](uint32_t p, uint32_t q) { return cmp3(p, q); }); c != 0) {
    return c;
  }
  return cmp_exclusions(a.exclusions, b.exclusions);
}

int cmp_lookup_entries(const LookupEntry& a, const LookupEntry& b) {
  const KeyFields x = key_fields(a.key);
  const KeyFields y = key_fields(b.key);
  if (int c = cmp3(x.tag, y.tag); c != 0) return c;
  if (int c = cmp3(x.first, y.first); c != 0) return c;
  if (x.tag >= 3) {
    if (int c = cmp3(x.second, y.second); c != 0) return c;
  }
  if (x.tag >= 2) {
    if (int c = cmp3(x.initial, y.initial); c != 0) return c;
  }
  return cmp_lists(a.paths, b.paths, cmp_lookup_paths);
}

bool DynamicMaskLookupScratch::matches_state(const DynamicMaskOwnedStateKey& stored) const {
  if (stored.size() != entries.size()) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const LookupEntry& e = entries[i];
    if (!(stored[i].first == e.key)) return false;
    const DynamicMaskParserPart& part = stored[i].second;
    if (part.size() != e.paths.size()) return false;
    for (size_t j = 0; j < part.size(); ++j) {
      if (part[j].words != e.paths[j].states || part[j].disallowed != e.paths[j].exclusions) return false;
    }
  }
  return true;
}

DynamicMaskOwnedStateKey DynamicMaskLookupScratch::to_owned_state_key() const {
  DynamicMaskOwnedStateKey key;
  key.reserve(entries.size());
  for (const LookupEntry& e : entries) {
    DynamicMaskParserPart part;
    part.reserve(e.paths.size());
    for (const LookupPath& p : e.paths) part.push_back({p.states, p.exclusions});
    key.emplace_back(e.key, std::move(part));
  }
  return key;
}

std::optional<DynamicMaskLookupQuery> dynamic_mask_lookup_query_for_vocab(
    const Constraint& constraint, const ParserStateMap& state_map, const DynamicMaskVocab& vocab) {
  // Recursive-provider keys do not arise: the entry points refuse recursive
  // constraints.
  const lexer::Tokenizer* tok = constraint.tokenizer.get();
  // Dense mode: a residual runtime state is keyed by its behaviour within the
  // longest token, so the many raw states a giant terminal passes through
  // share a few cache entries.
  const bool dense_mode = tok != nullptr && !tok->virtual_residuals().empty() &&
                          dynamic_virtual_dense_cache_key_enabled();
  const uint64_t max_token_len =
      dense_mode && vocab.trie && !vocab.trie->nodes.empty() ? vocab.trie->nodes[0].subtree_max_byte_len : 0;
  // Observation classes are tabled over physical states only: a tokenizer
  // with run-time lexers never uses them.
  const bool observation_mode = dynamic_terminal_observation_cache_enabled() &&
                                vocab.terminal_observation_classes &&
                                !vocab.terminal_observation_classes->empty() && tok != nullptr &&
                                !tok->has_virtual_runtimes();
  size_t budget = kLookupPathBudget;
  DynamicMaskLookupQuery query;
  auto& entries = query.scratch.entries;
  for (const auto& [s, gss] : state_map) {
    if (gss.max_depth() > kLookupMaxStackDepth) return std::nullopt;
    LookupEntry entry;
    bool any_exclusions = false;
    bool overflow = false;
    const bool complete = gss.for_each_stack_top_first_bounded(
        budget, [&](std::span<const uint32_t> path, const glr::TerminalsDisallowed& acc) {
          if (entry.paths.size() >= budget) {
            overflow = true;
            return;
          }
          LookupPath p;
          p.states.assign(path.begin(), path.end());
          p.exclusions = exclusions_of(acc);
          any_exclusions = any_exclusions || !p.exclusions.empty();
          entry.paths.push_back(std::move(p));
        });
    if (!complete || overflow || entry.paths.size() > budget) return std::nullopt;
    budget -= entry.paths.size();
    std::sort(entry.paths.begin(), entry.paths.end(),
              [](const LookupPath& a, const LookupPath& b) { return cmp_lookup_paths(a, b) < 0; });
    std::optional<DynamicMaskLexerStateKey> key;
    if (dense_mode) key = virtual_dense_key(*tok, s, max_token_len);
    if (!key && observation_mode && !any_exclusions) key = observation_key(constraint, vocab, s, gss);
    if (!key && vocab.mask_tokenizer) key = MaskProjectionLexerKey{vocab.mask_runtime_state(s), s == 0};
    if (!key) key = ExactLexerKey{s};
    entry.key = *key;
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const LookupEntry& a, const LookupEntry& b) { return cmp_lookup_entries(a, b) < 0; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const LookupEntry& a, const LookupEntry& b) {
                              return cmp_lookup_entries(a, b) == 0;
                            }),
                entries.end());
  if (!entries.empty()) {
    util::FxHasher h;
    h.add(entries.size());
    for (const LookupEntry& e : entries) {
      const KeyFields k = key_fields(e.key);
      h.add(k.tag);
      h.add(k.first);
      if (k.tag >= 3) h.add(k.second);
      if (k.tag >= 2) h.add(k.initial ? 1 : 0);
      h.add(e.paths.size());
      for (const LookupPath& p : e.paths) {
        h.add(p.states.size());
        for (uint32_t v : p.states) h.add(v);
        h.add(p.exclusions.size());
        for (const auto& [state, terms] : p.exclusions) {
          h.add(state);
          h.add(terms.size());
          for (uint32_t t : terms) h.add(t);
        }
      }
    }
    query.hash = h.finish();
  }
  return query;
}

bool dynamic_mask_state_has_cached_result(const Constraint& constraint,
                                          const ParserStateMap& state_map) {
  if (!dynamic_mask_cache_enabled()) return false;
  const DynamicMaskVocab& vocab = dynamic_mask_vocab_for_runtime(constraint);
  auto query = dynamic_mask_lookup_query_for_vocab(constraint, state_map, vocab);
  if (!query) return false;
  const DynamicMaskLookupScratch& scratch = query->scratch;
  return vocab.has_cached_mask_with_predicate(
      query->hash, [&](const DynamicMaskOwnedStateKey& k) { return scratch.matches_state(k); });
}

}  // namespace zorvane::runtime::dynamic_kernel
