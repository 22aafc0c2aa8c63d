#include "zorvane/compiler/possible_matches/driver/pm_vocab_equivalence.hpp"

#include <algorithm>
#include <set>

#include "zorvane/invariant/check.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equivalence.hpp"

namespace zorvane::compiler::constraint_possible_matches {
namespace {

uint64_t signature_hash(const std::vector<uint64_t>& words) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t w : words) h ^= (h * 64 + h / 4 + w + kHashG) * kHashK;
  return h;
}

// The class of a signature: an existing one with equal words, else a new one.
uint32_t class_of(std::vector<uint64_t> signature, std::vector<std::vector<uint64_t>>& signatures,
                  absl::flat_hash_map<uint64_t, std::vector<uint32_t>>& index) {
  auto& bucket = index[signature_hash(signature)];
  for (uint32_t k : bucket) {
    if (signatures[k] == signature) return k;
  }
  const auto k = static_cast<uint32_t>(signatures.size());
  signatures.push_back(std::move(signature));
  bucket.push_back(k);
  return k;
}

void record_token(const OrderedVocab& vocab, uint64_t position, uint32_t k, EquivalenceClasses& out) {
  if (out.members.size() <= k) {
    out.members.resize(k + 1);
    out.representatives.resize(k + 1, kNone);
  }
  ZORVANE_ASSERT(position < vocab.original_token_ids->size(), "ordered position {} beyond the vocabulary", position);
  for (uint32_t t : (*vocab.original_token_ids)[position]) {
    if (t < out.token_classes.size()) out.token_classes[t] = k;
    if (out.representatives[k] == kNone) out.representatives[k] = t;
    out.members[k].push_back(t);
  }
}

std::span<const uint8_t> edge_of(const vocab::VocabPrefixTreeNode& parent, const vocab::VocabPrefixTreeNode& child) {
  ZORVANE_ASSERT(child.prefix.size() > parent.prefix.size(), "prefix-tree child is not longer than its parent");
  return {child.prefix.data() + parent.prefix.size(), child.prefix.size() - parent.prefix.size()};
}

}  // namespace

PmVocabEquivBuilder::PmVocabEquivBuilder(const OrderedVocab& vocab, const TransitionColumns& columns,
                                         const std::vector<Mask128>& state_masks, EquivalenceClasses& out)
    : vocab_(&vocab), columns_(&columns), state_masks_(&state_masks), out_(&out) {}

void PmVocabEquivBuilder::visit(const vocab::VocabPrefixTreeNode& node, const std::vector<PmTokenOutcome>& outcomes) {
  if (node.has_token) {
    std::vector<uint64_t> signature;
    signature.reserve(outcomes.size() * 2);
    // A token without bytes collects the terminals matched at the start
    // itself; without this it would share a class with tokens that die at
    // once, and whichever of them represents the class would give the other
    // a wrong answer.
    const bool empty_token = node.prefix.empty();
    for (const PmTokenOutcome& o : outcomes) {
      const Mask128 m = empty_token && o.state != kNone ? (*state_masks_)[o.state] : o.mask;
      signature.push_back(m.lo);
      signature.push_back(m.hi);
    }
    record_token(*vocab_, node.token_id, class_of(std::move(signature), signatures_, index_), *out_);
  }
  for (const vocab::VocabPrefixTreeNode& child : node.children) {
    const auto segment = edge_of(node, child);
    std::vector<PmTokenOutcome> next = outcomes;
    for (PmTokenOutcome& o : next) {
      for (uint8_t b : segment) {
        if (o.state == kNone) break;
        const auto& column = (*columns_)[b];
        ZORVANE_ASSERT(o.state < column.size(), "possible-match state {} beyond a transition column", o.state);
        const uint32_t t = column[o.state];
        if (t == kNone) {
          o.state = kNone;
          break;
        }
        o.mask = o.mask | (*state_masks_)[t];
        o.state = t;
      }
    }
    check_trie_walk_depth(++depth_);
    visit(child, next);
    --depth_;
  }
}

const lexer::Tokenizer& NfaPmAnalysis::tokenizer() {
  if (tokenizer_ == nullptr) invariant::fail_internal_invariant("NFA PM tokenizer missing");
  return *tokenizer_;
}

uint32_t NfaPmAnalysis::intern_config(std::vector<uint32_t> states) {
  if (auto it = config_ids_.find(states); it != config_ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(configs_.size());
  config_ids_.emplace(states, id);
  states.shrink_to_fit();
  configs_.push_back(std::move(states));
  return id;
}

uint32_t NfaPmAnalysis::intern_terminal_set(std::vector<uint64_t> words) {
  if (auto it = set_ids_.find(words); it != set_ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(sets_.size());
  set_ids_.emplace(words, id);
  sets_.push_back(std::move(words));
  return id;
}

uint32_t NfaPmAnalysis::config_for_raw_state(uint32_t state) {
  auto closure = tokenizer().execute_from_state_end_only({}, state);
  std::vector<uint32_t> list(closure.begin(), closure.end());
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return intern_config(std::move(list));
}

uint32_t NfaPmAnalysis::step(uint32_t config, uint8_t byte) {
  const auto key = std::pair(config, byte);
  if (auto it = step_cache_.find(key); it != step_cache_.end()) return it->second;
  auto next = tokenizer().step_all(configs_[config], byte);
  uint32_t id = kNone;
  if (!next.empty()) {
    std::vector<uint32_t> list(next.begin(), next.end());
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    id = intern_config(std::move(list));
  }
  step_cache_.emplace(key, id);
  return id;
}

uint32_t NfaPmAnalysis::matched_set(uint32_t config) {
  if (config < matched_cache_.size() && matched_cache_[config] != kNone) return matched_cache_[config];
  const lexer::Tokenizer& tok = tokenizer();
  std::vector<uint64_t> words((tok.num_terminals() + 63) / 64, 0);
  for (uint32_t s : configs_[config]) {
    for (uint64_t t : tok.matched_terminals_iter(s)) {
      if (t / 64 < words.size()) words[t / 64] |= uint64_t{1} << (t % 64);
    }
  }
  const uint32_t id = intern_terminal_set(std::move(words));
  if (matched_cache_.size() <= config) matched_cache_.resize(config + 1, kNone);
  matched_cache_[config] = id;
  return id;
}

uint32_t NfaPmAnalysis::union_sets(uint32_t a, uint32_t b) {
  const auto key = std::pair(std::min(a, b), std::max(a, b));
  if (auto it = union_cache_.find(key); it != union_cache_.end()) return it->second;
  const auto& x = sets_[a];
  const auto& y = sets_[b];
  std::vector<uint64_t> words = x.size() >= y.size() ? x : y;
  const auto& other = x.size() >= y.size() ? y : x;
  for (size_t i = 0; i < other.size(); ++i) words[i] |= other[i];
  const uint32_t id = intern_terminal_set(std::move(words));
  union_cache_.emplace(key, id);
  return id;
}

NfaPmVocabEquivBuilder::NfaPmVocabEquivBuilder(const OrderedVocab& vocab, NfaPmAnalysis& analysis,
                                               EquivalenceClasses& out)
    : vocab_(&vocab), analysis_(&analysis), out_(&out) {}

void NfaPmVocabEquivBuilder::visit(const vocab::VocabPrefixTreeNode& node,
                                   const std::vector<std::pair<uint32_t, uint32_t>>& outcomes) {
  if (node.has_token) {
    std::vector<uint64_t> signature;
    signature.reserve(outcomes.size());
    // A token without bytes collects the terminals matched at the start
    // configuration itself (see the single-state builder).
    const bool empty_token = node.prefix.empty();
    for (const auto& [set, config] : outcomes) {
      signature.push_back(empty_token && config != kNone ? analysis_->matched_set(config) : set);
    }
    record_token(*vocab_, node.token_id, class_of(std::move(signature), signatures_, index_), *out_);
  }
  for (const vocab::VocabPrefixTreeNode& child : node.children) {
    const auto segment = edge_of(node, child);
    std::vector<std::pair<uint32_t, uint32_t>> next = outcomes;
    for (auto& [collected, config] : next) {
      for (uint8_t b : segment) {
        if (config == kNone) break;
        const uint32_t stepped = analysis_->step(config, b);
        if (stepped == kNone) {
          config = kNone;
          break;
        }
        const uint32_t found = analysis_->matched_set(stepped);
        if (collected == 0) {
          collected = found;
        } else if (found != 0 && found != collected) {
          collected = analysis_->union_sets(collected, found);
        }
        config = stepped;
      }
    }
    check_trie_walk_depth(++depth_);
    visit(child, next);
    --depth_;
  }
}

std::optional<uint32_t> intern_possible_match_config(std::vector<uint32_t> states, uint8_t flag,
                                                     PowersetConfigTables& tables) {
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  if (states.empty()) return std::nullopt;
  if (auto it = tables.ids.find(states); it != tables.ids.end()) {
    tables.closed[it->second] |= flag;
    return it->second;
  }
  const auto id = static_cast<uint32_t>(tables.configs.size());
  tables.ids.emplace(states, id);
  states.shrink_to_fit();
  tables.configs.push_back(std::move(states));
  tables.closed.push_back(flag);
  return id;
}

std::optional<uint32_t> intern_possible_match_canonical_config(std::span<const uint32_t> states, uint8_t flag,
                                                               PowersetConfigTables& tables) {
  if (states.empty()) return std::nullopt;
  std::vector<uint32_t> key(states.begin(), states.end());
  if (auto it = tables.ids.find(key); it != tables.ids.end()) {
    tables.closed[it->second] |= flag;
    return it->second;
  }
  const auto id = static_cast<uint32_t>(tables.configs.size());
  tables.ids.emplace(key, id);
  tables.configs.push_back(std::move(key));
  tables.closed.push_back(flag);
  return id;
}

void possible_match_query_state_closures(uint32_t first, uint32_t last, const DelayedTerminalDemand& demand,
                                         const lexer::SingletonEpsilonClosures& closures,
                                         PowersetConfigTables& tables, std::vector<uint32_t>& out) {
  for (uint32_t s = first; s < last; ++s) {
    if (s >= demand.future_demand.size() || demand.future_demand[s] == 0) {
      out.push_back(kNone);
      continue;
    }
    std::vector<uint32_t> kept;
    for (uint32_t u : closures[s]) {
      if (u < demand.relevant.size() && demand.relevant[u] != 0) kept.push_back(u);
    }
    if (kept.empty()) {
      invariant::fail_internal_invariant("a PM query-state closure must retain an active terminal residual");
    }
    out.push_back(*intern_possible_match_config(std::move(kept), 1, tables));
  }
}

namespace {

// Start states of the single-state modes: every state, except state 0 when
// the lexer dispatches from it to deterministic roots (state 0 is then
// answered by its roots).
std::vector<uint32_t> single_state_starts(const lexer::Tokenizer& tok) {
  std::vector<uint32_t> out;
  const bool roots = tok.deterministic_dispatch_roots().has_value();
  for (uint32_t s = 0; s < tok.num_states(); ++s) {
    if (!(roots && s == 0)) out.push_back(s);
  }
  return out;
}

artifact::ManyToOneIdMap map_from_classes(EquivalenceClasses classes) {
  for (auto& list : classes.members) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(
      std::move(classes.token_classes), static_cast<uint32_t>(classes.members.size()),
      std::move(classes.representatives));
}

artifact::ManyToOneIdMap fast_map(const lexer::Tokenizer& tok, const OrderedVocab& vocab) {
  const uint32_t n = tok.num_states();
  terminal_dwa::equivalence::TokenizerView view;
  auto table = std::make_shared<std::vector<uint32_t>>(size_t{n} * 256, terminal_dwa::equivalence::kNone);
  view.states.reserve(n);
  for (uint32_t s = 0; s < n; ++s) {
    auto it = tok.transitions_from(s);
    while (auto pair = it.next()) {
      const size_t at = size_t{s} * 256 + pair->first;
      ZORVANE_ASSERT(at < table->size(), "flat transition index {} beyond the table", at);
      (*table)[at] = pair->second;
    }
    terminal_dwa::equivalence::FlatDfaState state;
    for (uint64_t t : tok.matched_terminals_iter(s)) state.matched_groups.push_back(t);
    for (uint64_t t : tok.possible_future_terminals_iter(s)) state.future_groups.push_back(t);
    view.states.push_back(std::move(state));
  }
  view.transitions = std::move(table);
  std::vector<std::string_view> tokens;
  tokens.reserve(vocab.token_bytes.size());
  for (const auto& bytes : vocab.token_bytes) {
    tokens.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::vector<size_t> starts;
  for (uint32_t s : single_state_starts(tok)) starts.push_back(s);
  auto result = terminal_dwa::equivalence::fast::find_vocab_equivalence_classes_with_group_filter_profiled_impl(
      view, tokens, starts, {});
  std::set<std::vector<size_t>> classes = std::move(result.classes);
  // A token without bytes collects the terminals matched at the start itself,
  // which the token walk does not see: it keeps a class of its own.
  if (!vocab.token_bytes.empty() && vocab.token_bytes[0].empty()) {
    std::set<std::vector<size_t>> split;
    for (auto list : classes) {
      std::erase(list, size_t{0});
      if (!list.empty()) split.insert(std::move(list));
    }
    split.insert({0});
    classes = std::move(split);
  }
  std::erase_if(classes, [](const std::vector<size_t>& list) { return list.empty(); });
  std::vector<uint32_t> o2i(vocab.original_id_bound, kNone);
  std::vector<uint32_t> representatives;
  uint32_t k = 0;
  for (const auto& list : classes) {
    std::vector<uint32_t> members;
    for (size_t position : list) {
      ZORVANE_ASSERT(position < vocab.original_token_ids->size(), "ordered position {} beyond the vocabulary", position);
      for (uint32_t id : (*vocab.original_token_ids)[position]) {
        o2i[id] = k;
        members.push_back(id);
      }
    }
    std::sort(members.begin(), members.end());
    representatives.push_back(members.empty() ? kNone : members.front());
    ++k;
  }
  return artifact::ManyToOneIdMap::from_original_to_internal_with_representatives(std::move(o2i), k,
                                                                                  std::move(representatives));
}

artifact::ManyToOneIdMap naive_map(const lexer::Tokenizer& tok, const OrderedVocabTrieArtifacts& a) {
  const uint32_t n = tok.num_states();
  TransitionColumns columns;
  for (auto& column : columns) column.assign(n, kNone);
  std::vector<Mask128> masks(n);
  for (uint32_t s = 0; s < n; ++s) {
    auto it = tok.transitions_from(s);
    while (auto pair = it.next()) columns[pair->first][s] = pair->second;
    for (uint64_t t : tok.matched_terminals_iter(s)) {
      if (t < 64) {
        masks[s].lo |= uint64_t{1} << t;
      } else if (t < 128) {
        masks[s].hi |= uint64_t{1} << (t - 64);
      }
    }
  }
  EquivalenceClasses classes;
  classes.token_classes.assign(a.ordered_vocab->original_id_bound, kNone);
  std::vector<PmTokenOutcome> starts;
  for (uint32_t s : single_state_starts(tok)) starts.push_back({Mask128{}, s});
  PmVocabEquivBuilder builder(*a.ordered_vocab, columns, masks, classes);
  builder.visit(a.prefix_tree->root, starts);
  return map_from_classes(std::move(classes));
}

artifact::ManyToOneIdMap nfa_exact_map(const lexer::Tokenizer& tok, const OrderedVocabTrieArtifacts& a) {
  NfaPmAnalysis analysis(&tok);
  analysis.intern_terminal_set(std::vector<uint64_t>((tok.num_terminals() + 63) / 64, 0));
  std::vector<std::pair<uint32_t, uint32_t>> starts;
  for (uint32_t s = 0; s < tok.num_states(); ++s) starts.emplace_back(0, analysis.config_for_raw_state(s));
  EquivalenceClasses classes;
  classes.token_classes.assign(a.ordered_vocab->original_id_bound, kNone);
  NfaPmVocabEquivBuilder builder(*a.ordered_vocab, analysis, classes);
  builder.visit(a.prefix_tree->root, starts);
  return map_from_classes(std::move(classes));
}

}  // namespace

artifact::ManyToOneIdMap compute_pm_vocab_equivalence_map(const lexer::Tokenizer& tokenizer,
                                                          const OrderedVocabTrieArtifacts& artifacts,
                                                          std::string_view mode) {
  if (mode == "fast") return fast_map(tokenizer, *artifacts.ordered_vocab);
  // The single-state walker keeps terminals below 128 in its masks; with more
  // terminals it could merge tokens that differ only above 127, so the exact
  // walker (any width) serves instead.
  if (mode == "naive" && tokenizer.num_terminals() <= 128) return naive_map(tokenizer, artifacts);
  return nfa_exact_map(tokenizer, artifacts);
}

}  // namespace zorvane::compiler::constraint_possible_matches
