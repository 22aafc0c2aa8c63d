#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/config.hpp"

#include <algorithm>
#include <limits>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/fx_hash.hpp"

namespace zorvane::terminal_dwa::state_equivalence::nfa {

namespace {

// Stamp marks: a new generation, clearing everything only on wrap.
uint32_t next_generation(std::vector<uint32_t>& marks, uint32_t& generation) {
  if (generation == 0xFFFFFFFFu) {
    std::fill(marks.begin(), marks.end(), 0u);
    generation = 1;
  } else {
    ++generation;
  }
  return generation;
}

[[noreturn]] void bounds(const char* what) { invariant::fail_internal_invariant(std::string(what)); }

}  // namespace

uint64_t config_hash(std::span<const uint32_t> config) {
  util::FxHasher h;
  h.add(config.size());
  for (uint32_t s : config) h.add(s);
  return h.finish();
}

uint32_t intern_config(Config config, ConfigIds& ids, ConfigList& list) {
  if (!ids.empty()) {
    if (auto it = ids.find(config); it != ids.end()) return it->second;
  }
  const auto id = static_cast<uint32_t>(list.size());
  ids.emplace(config, id);
  config.shrink_to_fit();
  list.push_back(std::move(config));
  return id;
}

uint32_t RelevantConfigInterner::intern(Config config, ConfigList& list) {
  const uint64_t h = config_hash(config);
  auto it = buckets_.find(h);
  if (it != buckets_.end()) {
    for (uint32_t id : it->second) {
      if (id >= list.size()) bounds("relevant configuration interner bucket id out of range");
      if (list[id] == config) return id;
    }
  }
  const auto id = static_cast<uint32_t>(list.size());
  config.shrink_to_fit();
  list.push_back(std::move(config));
  buckets_[h].push_back(id);
  return id;
}

ByteTrie build_byte_trie(std::span<const std::string> tokens) {
  ByteTrie trie(1);
  std::unordered_map<uint64_t, uint32_t> children;
  for (const auto& token : tokens) {
    uint32_t node = 0;
    for (char ch : token) {
      const auto b = static_cast<uint8_t>(ch);
      const uint64_t key = uint64_t{node} * 256 + b;
      if (auto it = children.find(key); it != children.end()) {
        node = it->second;
        continue;
      }
      const auto child = static_cast<uint32_t>(trie.size());
      trie.emplace_back();
      trie[node].edges.emplace_back(b, child);
      children.emplace(key, child);
      node = child;
    }
  }
  return trie;
}

ByteTrie build_byte_trie_sorted(std::span<const std::string> tokens) {
  ByteTrie trie(1);
  std::vector<uint32_t> path{0};
  const std::string* previous = nullptr;
  for (const auto& token : tokens) {
    size_t p = 0;
    if (previous != nullptr) {
      const size_t limit = std::min(previous->size(), token.size());
      while (p < limit && (*previous)[p] == token[p]) ++p;
    }
    path.resize(std::min(path.size(), p + 1));
    if (path.empty()) invariant::fail_internal_invariant("root path must remain present");
    uint32_t parent = path.back();
    for (size_t i = p; i < token.size(); ++i) {
      const auto child = static_cast<uint32_t>(trie.size());
      trie.emplace_back();
      trie[parent].edges.emplace_back(static_cast<uint8_t>(token[i]), child);
      path.push_back(child);
      parent = child;
    }
    previous = &token;
  }
  return trie;
}

std::string TokenBoundedAnalysisWork::debug() const {
  return "TokenBoundedAnalysisWork { configurations: " + std::to_string(configurations) +
         ", trie_visits: " + std::to_string(trie_visits) + " }";
}

ConfigExpansionContext ConfigExpansionContext::for_tokenizer(
    const lexer::Tokenizer& tokenizer, std::shared_ptr<const std::vector<uint32_t>> flat_transitions) {
  ConfigExpansionContext ctx;
  ctx.tokenizer = &tokenizer;
  ctx.flat_transitions = std::move(flat_transitions);
  ctx.closures = tokenizer.all_singleton_epsilon_closures();
  ctx.raw_marks.assign(tokenizer.num_states(), 0u);
  return ctx;
}

uint32_t ConfigExpansionContext::raw_transition(uint32_t state, uint8_t byte) const {
  if (flat_transitions) {
    const size_t slot = size_t{state} * 256 + byte;
    if (slot >= flat_transitions->size()) bounds("raw state outside the flat transition table");
    return (*flat_transitions)[slot];
  }
  return tokenizer->get_transition(state, byte);
}

void ConfigExpansionContext::cover_configs() {
  const size_t need = config_list.size() * 256;
  if (transition_targets.size() < need) transition_targets.resize(need, kNoConfig);
  if (transition_known.size() < need) transition_known.resize(need, 0);
}

std::span<const uint32_t> closure_of(const lexer::SingletonEpsilonClosures& closures, uint32_t state) {
  return closures[state];
}

uint32_t ensure_config_transition(ConfigExpansionContext& ctx, uint32_t config, uint8_t byte) {
  const size_t slot = size_t{config} * 256 + byte;
  if (slot >= ctx.transition_known.size() || slot >= ctx.transition_targets.size()) {
    bounds("configuration transition slot out of range");
  }
  if (ctx.transition_known[slot] != 0) return ctx.transition_targets[slot];
  ctx.transition_known[slot] = 1;
  if (config >= ctx.config_list.size()) bounds("configuration id out of range");

  if (ctx.raw_start_configs != nullptr && ctx.config_list[config].size() == 1) {
    const uint32_t t = ctx.raw_transition(ctx.config_list[config][0], byte);
    if (t == kNoConfig) return kNoConfig;
    if (t >= ctx.raw_start_configs->size()) bounds("raw state outside the raw start configurations");
    const uint32_t r = (*ctx.raw_start_configs)[t];
    if (r != kNoConfig) {
      if (r >= ctx.config_list.size()) bounds("raw start configuration id out of range");
      // A target whose filtered closure is empty is a dead end, exactly as
      // the full computation below says; stepping into the empty
      // configuration would keep a walk alive that the lexer ends.
      if (ctx.config_list[r].empty()) return kNoConfig;
      ctx.transition_targets[slot] = r;
      return r;
    }
  }

  next_generation(ctx.raw_marks, ctx.raw_generation);
  Config out;
  // The list may grow below; index it afresh for each member.
  const size_t members = ctx.config_list[config].size();
  for (size_t i = 0; i < members; ++i) {
    const uint32_t t = ctx.raw_transition(ctx.config_list[config][i], byte);
    if (t == kNoConfig) continue;
    for (uint32_t q : closure_of(*ctx.closures, t)) {
      if (ctx.raw_filter != nullptr) {
        if (q >= ctx.raw_filter->size()) bounds("raw state outside the raw filter");
        if (!(*ctx.raw_filter)[q]) continue;
      }
      if (q >= ctx.raw_marks.size()) bounds("raw state outside the raw marks");
      if (ctx.raw_marks[q] == ctx.raw_generation) continue;
      ctx.raw_marks[q] = ctx.raw_generation;
      out.push_back(q);
    }
  }
  std::sort(out.begin(), out.end());
  if (out.empty()) return kNoConfig;
  const uint32_t id = intern_config(std::move(out), ctx.config_ids, ctx.config_list);
  ctx.cover_configs();
  ctx.transition_targets[slot] = id;
  return id;
}

std::variant<uint64_t, TokenBoundedAnalysisWork> expand_trie_frontiers(
    ConfigExpansionContext& ctx, std::span<const uint32_t> roots, const ByteTrie& trie,
    const std::optional<TokenBoundedAnalysisBudget>& budget, uint64_t base_visits) {
  if (roots.empty() || trie.empty()) return uint64_t{0};
  std::vector<uint32_t> start(trie.size(), 0), length(trie.size(), 0);
  std::vector<uint32_t> flat(roots.begin(), roots.end());
  length[0] = static_cast<uint32_t>(roots.size());
  std::vector<uint32_t> marks(std::max<size_t>(1, ctx.config_list.size()), 0);
  uint32_t generation = 0;
  uint64_t visits = 0;

  auto set_frontier = [&](uint32_t child, size_t from) {
    if (child >= trie.size()) bounds("trie child outside the frontier tables");
    start[child] = static_cast<uint32_t>(from);
    length[child] = static_cast<uint32_t>(flat.size() - from);
  };

  for (size_t j = 0; j < trie.size(); ++j) {
    const uint64_t n = length[j];
    if (n == 0) continue;
    if (budget) {
      if (base_visits + visits + n > budget->max_trie_visits) {
        return TokenBoundedAnalysisWork{ctx.config_list.size(), budget->max_trie_visits + 1};
      }
      if (ctx.config_list.size() > budget->max_configurations) {
        return TokenBoundedAnalysisWork{ctx.config_list.size(), base_visits + visits};
      }
    }
    visits += n;
    const auto& edges = trie[j].edges;
    if (edges.empty()) continue;

    if (j == 0 && ctx.raw_start_configs != nullptr && edges.size() >= 2) {
      std::vector<uint16_t> edge_of(256, 0xFFFF);
      for (size_t e = 0; e < edges.size(); ++e) edge_of[edges[e].first] = static_cast<uint16_t>(e);
      std::vector<std::vector<uint32_t>> lists(edges.size());
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t root = flat[start[0] + i];
        if (root >= ctx.config_list.size()) bounds("root configuration out of range");
        if (ctx.config_list[root].size() == 1) {
          auto it = ctx.tokenizer->transitions_from(ctx.config_list[root][0]);
          while (auto pair = it.next()) {
            const uint16_t e = edge_of[pair->first];
            if (e == 0xFFFF) continue;
            // The shortcut is off here: the root's own transition is computed.
            const auto* saved = ctx.raw_start_configs;
            ctx.raw_start_configs = nullptr;
            const uint32_t t = ensure_config_transition(ctx, root, pair->first);
            ctx.raw_start_configs = saved;
            if (t != kNoConfig) lists[e].push_back(t);
          }
        } else {
          for (size_t e = 0; e < edges.size(); ++e) {
            const uint32_t t = ensure_config_transition(ctx, root, edges[e].first);
            if (t != kNoConfig) lists[e].push_back(t);
          }
        }
      }
      for (size_t e = 0; e < edges.size(); ++e) {
        std::sort(lists[e].begin(), lists[e].end());
        lists[e].erase(std::unique(lists[e].begin(), lists[e].end()), lists[e].end());
        const size_t from = flat.size();
        flat.insert(flat.end(), lists[e].begin(), lists[e].end());
        set_frontier(edges[e].second, from);
      }
      continue;
    }

    for (const auto& [byte, child] : edges) {
      if (marks.size() < ctx.config_list.size()) marks.resize(ctx.config_list.size(), 0);
      next_generation(marks, generation);
      const size_t from = flat.size();
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t c = flat[start[j] + i];
        const uint32_t t = ensure_config_transition(ctx, c, byte);
        if (t == kNoConfig) continue;
        if (marks.size() < ctx.config_list.size()) marks.resize(ctx.config_list.size(), 0);
        if (marks[t] == generation) continue;
        marks[t] = generation;
        flat.push_back(t);
      }
      set_frontier(child, from);
    }
  }
  if (budget && ctx.config_list.size() > budget->max_configurations) {
    return TokenBoundedAnalysisWork{ctx.config_list.size(), base_visits + visits};
  }
  return visits;
}

namespace {

std::optional<TokenBoundedAnalysisWork> walk_from_config(ConfigExpansionContext& ctx, uint32_t start,
                                                         const ByteTrie& trie, VisitedPairs& visited,
                                                         const std::optional<TokenBoundedAnalysisBudget>& budget,
                                                         uint64_t base_visits) {
  std::vector<std::pair<uint32_t, size_t>> stack{{start, 0}};
  auto visit_count = [&]() {
    const uint64_t v = base_visits + visited.size();
    return v < base_visits ? std::numeric_limits<uint64_t>::max() : v;
  };
  while (!stack.empty()) {
    const auto pair = stack.back();
    stack.pop_back();
    if (!visited.insert(pair).second) continue;
    if (budget) {
      const uint64_t v = visit_count();
      const uint64_t cap = budget->max_trie_visits == std::numeric_limits<uint64_t>::max()
                               ? std::numeric_limits<uint64_t>::max()
                               : budget->max_trie_visits + 1;
      if (v == cap) return TokenBoundedAnalysisWork{ctx.config_list.size(), v};
      if (v % 4096 == 0 && ctx.config_list.size() > budget->max_configurations) {
        return TokenBoundedAnalysisWork{ctx.config_list.size(), v};
      }
    }
    if (pair.second >= trie.size()) bounds("trie node out of range");
    for (const auto& [byte, child] : trie[pair.second].edges) {
      const uint32_t t = ensure_config_transition(ctx, pair.first, byte);
      if (t != kNoConfig) stack.emplace_back(t, child);
    }
  }
  if (budget && ctx.config_list.size() > budget->max_configurations) {
    return TokenBoundedAnalysisWork{ctx.config_list.size(), visit_count()};
  }
  return std::nullopt;
}

}  // namespace

void expand_trie_from_config(ConfigExpansionContext& ctx, uint32_t start, const ByteTrie& trie,
                             VisitedPairs& visited) {
  (void)walk_from_config(ctx, start, trie, visited, std::nullopt, 0);
}

std::optional<TokenBoundedAnalysisWork> expand_trie_from_config_budgeted(ConfigExpansionContext& ctx, uint32_t start,
                                                                         const ByteTrie& trie, VisitedPairs& visited,
                                                                         uint64_t max_configurations,
                                                                         uint64_t max_trie_visits,
                                                                         uint64_t base_visits) {
  return walk_from_config(ctx, start, trie, visited, TokenBoundedAnalysisBudget{max_configurations, max_trie_visits},
                          base_visits);
}

std::vector<uint64_t> filtered_config_groups(const lexer::Tokenizer& tokenizer, std::span<const uint32_t> states,
                                             const std::vector<bool>* group_filter, bool matched) {
  std::vector<uint64_t> out;
  for (uint32_t s : states) {
    auto ones = matched ? tokenizer.matched_terminals_iter(s) : tokenizer.possible_future_terminals_iter(s);
    for (uint64_t g : ones) {
      if (group_filter != nullptr && (g >= group_filter->size() || !(*group_filter)[g])) continue;
      out.push_back(g);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<bool> raw_active_language_states(const lexer::Tokenizer& tokenizer,
                                             const std::vector<bool>& active_terminals) {
  const uint32_t n = tokenizer.num_states();
  std::vector<bool> active(n, false);
  auto any_active = [&](auto ones) {
    for (uint64_t g : ones) {
      if (g < active_terminals.size() && active_terminals[g]) return true;
    }
    return false;
  };
  for (uint32_t s = 0; s < n; ++s) {
    active[s] = any_active(tokenizer.matched_terminals_iter(s)) || any_active(tokenizer.possible_future_terminals_iter(s));
  }
  return active;
}

}  // namespace zorvane::terminal_dwa::state_equivalence::nfa
