#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/relevant_powerset.hpp"

#include <algorithm>
#include <deque>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::terminal_dwa::state_equivalence::nfa {

namespace {

[[noreturn]] void bounds(const char* what) { invariant::fail_internal_invariant(std::string(what)); }

struct Stamps {
  std::vector<uint32_t> marks;
  uint32_t generation = 0;
  explicit Stamps(size_t n) : marks(n, 0) {}
  void next() {
    if (generation == 0xFFFFFFFFu) {
      std::fill(marks.begin(), marks.end(), 0u);
      generation = 1;
    } else {
      ++generation;
    }
  }
  // True when newly marked in this generation.
  bool mark(uint32_t x) {
    if (x >= marks.size()) bounds("stamp mark out of range");
    if (marks[x] == generation) return false;
    marks[x] = generation;
    return true;
  }
};

constexpr uint64_t kRawBucketLimit = 65536;

}  // namespace

std::string RelevantPowersetWork::debug() const {
  return "RelevantPowersetWork { configurations: " + std::to_string(configurations) +
         ", edges: " + std::to_string(edges) + " }";
}

std::variant<RelevantPowersetView, RelevantPowersetWork> try_build_relevant_powerset_view(
    const lexer::Tokenizer& tokenizer, const std::array<bool, 256>& relevant_bytes,
    const std::vector<bool>* active_terminals, const artifact::ManyToOneIdMap* state_map,
    const std::optional<RelevantPowersetBudget>& budget) {
  const uint32_t n = tokenizer.num_states();
  const bool mapped = state_map != nullptr;
  uint32_t k = 0;
  if (mapped) {
    k = state_map->num_internal();
    if (state_map->original_to_internal.size() != n ||
        state_map->representative_original_ids.size() != state_map->internal_to_originals.size() ||
        std::any_of(state_map->original_to_internal.begin(), state_map->original_to_internal.end(),
                    [&](uint32_t c) { return c >= k; })) {
      invariant::fail_internal_invariant("relevant powerset needs a total state map over the lexer");
    }
  }
  std::optional<std::vector<bool>> active_raw;
  if (active_terminals != nullptr) active_raw = raw_active_language_states(tokenizer, *active_terminals);
  std::optional<std::vector<bool>> active_classes;
  if (mapped && active_raw) {
    active_classes.emplace(k, false);
    for (uint32_t c = 0; c < k; ++c) {
      for (uint32_t s : state_map->internal_to_originals[c]) {
        if (s < n && (*active_raw)[s]) (*active_classes)[c] = true;
      }
    }
  }
  auto raw_kept = [&](uint32_t s) { return !active_raw || (s < active_raw->size() && (*active_raw)[s]); };
  auto class_kept = [&](uint32_t c) { return !active_classes || (*active_classes)[c]; };
  auto closure = [&](uint32_t s) {
    const auto c = tokenizer.execute_from_state_end_only({}, s);
    return std::vector<uint32_t>(c.begin(), c.end());
  };

  ConfigList configs;
  RelevantConfigInterner interner;
  std::vector<uint8_t> seen;
  std::deque<uint32_t> queue;
  auto intern = [&](Config c) {
    const uint32_t id = interner.intern(std::move(c), configs);
    if (id >= seen.size()) seen.resize(id + 1, 0);
    return id;
  };
  auto enqueue = [&](uint32_t id) {
    if (!seen[id]) {
      seen[id] = 1;
      queue.push_back(id);
    }
  };

  std::vector<uint32_t> raw_to_view(n, kNoConfig);
  std::vector<uint32_t> class_to_config;
  if (!mapped) {
    for (uint32_t s = 0; s < n; ++s) {
      Config c;
      for (uint32_t q : closure(s)) {
        if (raw_kept(q)) c.push_back(q);
      }
      std::sort(c.begin(), c.end());
      c.erase(std::unique(c.begin(), c.end()), c.end());
      raw_to_view[s] = intern(std::move(c));
      enqueue(raw_to_view[s]);
    }
  } else {
    for (uint32_t c = 0; c < k; ++c) {
      const uint32_t id = intern(class_kept(c) ? Config{c} : Config{});
      class_to_config.push_back(id);
      enqueue(id);
    }
    for (uint32_t s = 0; s < n; ++s) raw_to_view[s] = class_to_config[state_map->original_to_internal[s]];
  }
  if (budget && configs.size() > budget->max_configurations) {
    return RelevantPowersetWork{configs.size(), 0};
  }
  if (n == 0) bounds("relevant powerset of a lexer without states");

  RelevantPowersetView view;
  view.start = raw_to_view[0];
  std::array<uint16_t, 256> column{};
  column.fill(0xFFFF);
  for (int b = 0; b < 256; ++b) {
    if (relevant_bytes[b]) {
      column[b] = static_cast<uint16_t>(view.relevant_byte_list.size());
      view.relevant_byte_list.push_back(static_cast<uint8_t>(b));
    }
  }
  const size_t columns = view.relevant_byte_list.size();

  // Mapped mode: the closure of every class representative and its class
  // lists per column, computed once.
  std::vector<std::vector<uint32_t>> rep_closures;
  std::vector<std::vector<uint32_t>> class_transitions;
  Stamps class_marks(k);
  auto classes_of_closed = [&](std::span<const uint32_t> states) {
    std::vector<uint32_t> out;
    for (uint32_t q : states) {
      const uint32_t c = state_map->original_to_internal[q];
      if (class_kept(c)) out.push_back(c);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  if (mapped) {
    rep_closures.resize(k);
    class_transitions.resize(size_t{k} * columns);
    for (uint32_t c = 0; c < k; ++c) {
      const uint32_t rep = state_map->representative_original_ids[c];
      rep_closures[c] = closure(rep);
      if (rep_closures[c].size() == 1) {
        auto it = tokenizer.transitions_from(rep_closures[c][0]);
        while (auto pair = it.next()) {
          if (column[pair->first] == 0xFFFF) continue;
          class_transitions[size_t{c} * columns + column[pair->first]] = classes_of_closed(closure(pair->second));
        }
      } else {
        const uint32_t one[] = {rep};
        for (size_t i = 0; i < columns; ++i) {
          const auto t = tokenizer.step_all(one, view.relevant_byte_list[i]);
          if (!t.empty()) class_transitions[size_t{c} * columns + i] = classes_of_closed(t);
        }
      }
    }
  }

  view.edge_offsets.push_back(0);
  std::optional<RelevantPowersetWork> stopped;
  auto add_edge = [&](uint8_t b, uint32_t y) {
    view.edges.emplace_back(b, y);
    if (budget && (view.edges.size() > budget->max_edges || configs.size() > budget->max_configurations)) {
      stopped = RelevantPowersetWork{configs.size(), view.edges.size()};
      return false;
    }
    enqueue(y);
    return true;
  };
  std::array<std::vector<uint32_t>, 256> buckets;
  Stamps byte_marks(256);
  Stamps raw_marks(n > kRawBucketLimit ? n : 0);
  while (!queue.empty()) {
    const uint32_t x = queue.front();
    queue.pop_front();
    if (x != view.edge_offsets.size() - 1) {
      invariant::fail_internal_invariant("powerset states must be processed in interning order");
    }
    const Config members = configs[x];
    if (!mapped) {
      if (members.size() == 1) {
        auto it = tokenizer.transitions_from(members[0]);
        while (auto pair = it.next()) {
          if (!relevant_bytes[pair->first]) continue;
          if (pair->second >= n) bounds("raw transition target outside the lexer");
          const uint32_t y = raw_to_view[pair->second];
          if (configs[y].empty()) continue;
          if (!add_edge(pair->first, y)) return *stopped;
        }
      } else {
        byte_marks.next();
        std::vector<uint8_t> bytes;
        for (uint32_t s : members) {
          auto it = tokenizer.transitions_from(s);
          while (auto pair = it.next()) {
            if (!relevant_bytes[pair->first]) continue;
            if (byte_marks.mark(pair->first)) bytes.push_back(pair->first);
            if (n <= kRawBucketLimit) {
              if (pair->second >= n) bounds("raw transition target outside the lexer");
              const auto& target = configs[raw_to_view[pair->second]];
              buckets[pair->first].insert(buckets[pair->first].end(), target.begin(), target.end());
            }
          }
        }
        std::sort(bytes.begin(), bytes.end());
        for (uint8_t b : bytes) {
          Config set;
          if (n <= kRawBucketLimit) {
            set = std::move(buckets[b]);
            buckets[b].clear();
          } else {
            if (raw_marks.marks.empty()) {
              invariant::fail_internal_invariant("two-pass raw targets must retain target marks");
            }
            raw_marks.next();
            for (uint32_t s : members) {
              const auto t = tokenizer.step(s, b);
              if (!t) continue;
              for (uint32_t q : configs[raw_to_view[*t]]) {
                if (raw_marks.mark(q)) set.push_back(q);
              }
            }
          }
          std::sort(set.begin(), set.end());
          set.erase(std::unique(set.begin(), set.end()), set.end());
          if (set.empty()) continue;
          const uint32_t y = intern(std::move(set));
          if (!add_edge(b, y)) return *stopped;
        }
      }
    } else if (members.size() == 1 && rep_closures[members[0]].size() == 1) {
      auto it = tokenizer.transitions_from(rep_closures[members[0]][0]);
      while (auto pair = it.next()) {
        if (!relevant_bytes[pair->first]) continue;
        auto target = classes_of_closed(closure(pair->second));
        if (target.empty()) continue;
        const uint32_t y = intern(std::move(target));
        if (!add_edge(pair->first, y)) return *stopped;
      }
    } else {
      for (size_t i = 0; i < columns; ++i) {
        class_marks.next();
        Config target;
        for (uint32_t c : members) {
          for (uint32_t d : class_transitions[size_t{c} * columns + i]) {
            if (class_marks.mark(d)) target.push_back(d);
          }
        }
        if (target.empty()) continue;
        std::sort(target.begin(), target.end());
        const uint32_t y = intern(std::move(target));
        if (!add_edge(view.relevant_byte_list[i], y)) return *stopped;
      }
    }
    view.edge_offsets.push_back(static_cast<uint32_t>(view.edges.size()));
  }

  if (!mapped) {
    for (const auto& c : configs) {
      view.states.push_back({filtered_config_groups(tokenizer, c, active_terminals, true),
                             filtered_config_groups(tokenizer, c, active_terminals, false)});
    }
  } else {
    std::vector<equivalence::FlatDfaState> class_records;
    for (uint32_t c = 0; c < k; ++c) {
      class_records.push_back({filtered_config_groups(tokenizer, rep_closures[c], active_terminals, true),
                               filtered_config_groups(tokenizer, rep_closures[c], active_terminals, false)});
    }
    for (const auto& cfg : configs) {
      if (cfg.size() == 1) {
        view.states.push_back(class_records[cfg[0]]);
        continue;
      }
      equivalence::FlatDfaState st;
      for (uint32_t c : cfg) {
        st.matched_groups.insert(st.matched_groups.end(), class_records[c].matched_groups.begin(),
                                 class_records[c].matched_groups.end());
        st.future_groups.insert(st.future_groups.end(), class_records[c].future_groups.begin(),
                                class_records[c].future_groups.end());
      }
      for (auto* list : {&st.matched_groups, &st.future_groups}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
      }
      view.states.push_back(std::move(st));
    }
  }
  view.raw_to_view = std::make_shared<const std::vector<uint32_t>>(std::move(raw_to_view));
  view.configurations = std::make_shared<const ConfigList>(std::move(configs));
  return view;
}

equivalence::TokenizerView RelevantPowersetView::into_tokenizer_view() && {
  auto table = std::make_shared<std::vector<uint32_t>>(states.size() * 256, equivalence::kNone);
  for (size_t i = 0; i + 1 < edge_offsets.size() && i < states.size(); ++i) {
    for (uint32_t e = edge_offsets[i]; e < edge_offsets[i + 1]; ++e) {
      (*table)[i * 256 + edges[e].first] = edges[e].second;
    }
  }
  equivalence::TokenizerView out;
  out.states = std::move(states);
  out.transitions = std::move(table);
  out.start = start;
  return out;
}

void mark_relevant_powerset_trie_trajectories(const RelevantPowersetView& view,
                                              std::span<const uint32_t> column_transitions,
                                              std::span<const uint16_t> byte_columns, size_t column_count,
                                              std::span<const uint32_t> roots, const ByteTrie& trie,
                                              std::vector<bool>& reached, std::vector<ByteBits>& used_bytes) {
  if (roots.empty() || trie.empty()) return;
  auto reach = [&](uint32_t w) {
    if (w >= reached.size()) bounds("view state outside the reached flags");
    reached[w] = true;
  };
  auto use = [&](uint32_t w, uint8_t b) {
    if (w >= used_bytes.size()) bounds("view state outside the used bytes");
    used_bytes[w][b / 64] |= uint64_t{1} << (b % 64);
  };
  for (uint32_t r : roots) reach(r);
  std::vector<std::vector<uint32_t>> frontier(trie.size());
  frontier[0].assign(roots.begin(), roots.end());
  Stamps stamps(view.num_states());
  for (size_t j = 0; j < trie.size(); ++j) {
    if (frontier[j].empty()) continue;
    const auto& edges = trie[j].edges;
    if (j == 0 && edges.size() >= 2) {
      std::array<uint16_t, 256> edge_of{};
      edge_of.fill(0xFFFF);
      for (size_t e = 0; e < edges.size(); ++e) edge_of[edges[e].first] = static_cast<uint16_t>(e);
      std::vector<std::vector<uint32_t>> lists(edges.size());
      for (uint32_t w : frontier[0]) {
        if (size_t{w} + 1 >= view.edge_offsets.size()) bounds("root outside the view");
        for (uint32_t e = view.edge_offsets[w]; e < view.edge_offsets[w + 1]; ++e) {
          const auto [b, y] = view.edges[e];
          if (edge_of[b] == 0xFFFF) continue;
          use(w, b);
          reach(y);
          lists[edge_of[b]].push_back(y);
        }
      }
      for (size_t e = 0; e < edges.size(); ++e) {
        std::sort(lists[e].begin(), lists[e].end());
        lists[e].erase(std::unique(lists[e].begin(), lists[e].end()), lists[e].end());
        frontier[edges[e].second] = std::move(lists[e]);
      }
      continue;
    }
    for (const auto& [b, child] : edges) {
      stamps.next();
      std::vector<uint32_t> next;
      if (byte_columns[b] != 0xFFFF) {
        for (uint32_t w : frontier[j]) {
          const uint32_t y = column_transitions[size_t{w} * column_count + byte_columns[b]];
          if (y == kNoConfig) continue;
          use(w, b);
          reach(y);
          if (stamps.mark(y)) next.push_back(y);
        }
      }
      frontier[child] = std::move(next);
    }
  }
}

}  // namespace zorvane::terminal_dwa::state_equivalence::nfa
