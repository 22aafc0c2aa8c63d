#include "zorvane/terminal_dwa/l2p/terminal_dwa_equivalence/terminal_dwa_equivalence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <set>
#include <unordered_map>
#include <utility>

#include "zorvane/artifact/mapped_artifact.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/l1/local_id_map_terminal_dwa.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weight/token_set.hpp"

namespace zorvane::terminal_dwa::l2p::terminal_dwa_equivalence {

using artifact::InternalIdMap;
using artifact::kUnmapped;
using weighted_automata::DWA;
using weighted_automata::StateId;
using weighted_automata::Weight;
using weight::SharedTokenSet;
using weight::TokenSet;

namespace {

constexpr uint32_t kAbsent = kUnmapped;

std::string bracketed(std::span<const int32_t> word) {
  return fmt::format("[{}]", fmt::join(word, ", "));
}

std::string optional_state(std::optional<StateId> s) {
  return s ? fmt::format("Some({})", *s) : std::string("None");
}

// One side's view of weights over joint coordinates: joint state ids act as
// TSIDs and joint token ids as tokens.
class WeightLift {
 public:
  WeightLift(const JointCoordinateDomain& states, const JointCoordinateDomain& tokens, int side)
      : state_to_joint_(side == 0 ? states.left_to_joint : states.right_to_joint),
        token_to_joint_(side == 0 ? tokens.left_to_joint : tokens.right_to_joint) {
    std::vector<uint32_t> present_tokens;
    for (uint32_t j = 0; j < tokens.coordinates.size(); ++j) {
      const auto& c = tokens.coordinates[j];
      if ((side == 0 ? c.left : c.right) != kAbsent) present_tokens.push_back(j);
    }
    std::vector<std::optional<SharedTokenSet>> slots(states.coordinates.size());
    if (!present_tokens.empty()) {
      const SharedTokenSet all = weight::shared_rangeset(TokenSet::from_values(present_tokens));
      for (uint32_t j = 0; j < states.coordinates.size(); ++j) {
        const auto& c = states.coordinates[j];
        if ((side == 0 ? c.left : c.right) != kAbsent) slots[j] = all;
      }
    }
    full_weight_ = Weight::from_per_tsid_shared(std::span<const std::optional<SharedTokenSet>>(slots));
    num_joint_states_ = states.coordinates.size();
  }

  Weight lift_weight(const Weight& w) {
    if (w.is_empty()) return Weight::empty();
    if (w.is_full()) return full_weight_;
    if (auto it = weight_memo_.find(w.identity()); it != weight_memo_.end()) return it->second;
    std::vector<std::optional<SharedTokenSet>> slots(num_joint_states_);
    for (const weight::Run& run : w.runs()) {
      const SharedTokenSet lifted = lift_token_set(run.tokens);
      if (lifted->is_empty()) continue;
      if (run.first >= state_to_joint_.size()) continue;
      const uint32_t last = std::min<uint64_t>(run.last, state_to_joint_.size() - 1);
      for (uint32_t s = run.first;; ++s) {
        for (uint32_t j : state_to_joint_[s]) slots[j] = lifted;
        if (s == last) break;
      }
    }
    Weight out = Weight::from_per_tsid_shared(std::span<const std::optional<SharedTokenSet>>(slots));
    weight_memo_.emplace(w.identity(), out);
    return out;
  }

 private:
  SharedTokenSet lift_token_set(const SharedTokenSet& set) {
    if (auto it = token_set_memo_.find(set.identity()); it != token_set_memo_.end()) return it->second;
    std::vector<uint32_t> joint;
    for (const weight::TokenRange& r : set->ranges()) {
      if (r.first >= token_to_joint_.size()) break;
      const uint32_t last = std::min<uint64_t>(r.last, token_to_joint_.size() - 1);
      for (uint32_t t = r.first;; ++t) {
        joint.insert(joint.end(), token_to_joint_[t].begin(), token_to_joint_[t].end());
        if (t == last) break;
      }
    }
    std::sort(joint.begin(), joint.end());
    joint.erase(std::unique(joint.begin(), joint.end()), joint.end());
    SharedTokenSet out = weight::shared_rangeset(TokenSet::from_values(joint));
    token_set_memo_.emplace(set.identity(), out);
    return out;
  }

  const std::vector<std::vector<uint32_t>>& state_to_joint_;
  const std::vector<std::vector<uint32_t>>& token_to_joint_;
  size_t num_joint_states_ = 0;
  Weight full_weight_;
  // Keyed by the shared identity of source weights and token sets; the
  // automata hold those values for the whole call, so identities stay valid.
  std::unordered_map<uintptr_t, Weight> weight_memo_;
  std::unordered_map<uintptr_t, SharedTokenSet> token_set_memo_;
};

const weighted_automata::DWAState* state_of(const DWA& dwa, std::optional<StateId> s) {
  if (!s || *s >= dwa.num_states()) return nullptr;
  return &dwa.states()[*s];
}

bool weight_holds(const Weight& w, uint32_t state_class, uint32_t token_class) {
  if (w.is_full()) return true;
  const SharedTokenSet* tokens = w.token_set_for_tsid_ref(state_class);
  return tokens != nullptr && (*tokens)->contains(token_class);
}

// Visits the union of the labels of two optional rows in ascending order,
// each label once, with the entry of each side (null without one).
template <class F>
void for_each_joint_label(const weighted_automata::DWAState* a, const weighted_automata::DWAState* b, F&& f) {
  static const weighted_automata::DwaRowMap kEmpty;
  const auto& ra = a ? a->transitions.deref() : kEmpty;
  const auto& rb = b ? b->transitions.deref() : kEmpty;
  auto ia = ra.begin();
  auto ib = rb.begin();
  while (ia != ra.end() || ib != rb.end()) {
    if (ib == rb.end() || (ia != ra.end() && ia->first < ib->first)) {
      f(ia->first, &ia->second, nullptr);
      ++ia;
    } else if (ia == ra.end() || ib->first < ia->first) {
      f(ib->first, nullptr, &ib->second);
      ++ib;
    } else {
      f(ia->first, &ia->second, &ib->second);
      ++ia;
      ++ib;
    }
  }
}

struct PendingRegion {
  std::optional<StateId> left;
  std::optional<StateId> right;
  Weight region;
};

// True when the symbolic walk finds coordinates on which the final weights
// of the two automata disagree.
bool symbolic_difference(const DWA& baseline, const DWA& candidate, const JointCoordinateDomain& states,
                         const JointCoordinateDomain& tokens) {
  WeightLift lift_b(states, tokens, 0);
  WeightLift lift_c(states, tokens, 1);
  const uint64_t stride = candidate.num_states() + 1;
  std::unordered_map<uint64_t, Weight> seen;
  std::deque<PendingRegion> queue;
  auto enqueue = [&](std::optional<StateId> l, std::optional<StateId> r, const Weight& region) {
    if (region.is_empty()) return;
    const uint64_t key = (l ? uint64_t{*l} + 1 : 0) * stride + (r ? uint64_t{*r} + 1 : 0);
    Weight& entry = seen[key];
    Weight fresh = Weight::difference(region, entry);
    if (fresh.is_empty()) return;
    entry = Weight::union_(entry, fresh);
    queue.push_back({l, r, std::move(fresh)});
  };
  const auto num_states = static_cast<uint32_t>(states.coordinates.size());
  const auto num_tokens = static_cast<uint32_t>(tokens.coordinates.size());
  enqueue(baseline.start_state(), candidate.start_state(),
          Weight::from_uniform(0, num_states - 1, TokenSet::range(0, num_tokens - 1)));
  while (!queue.empty()) {
    PendingRegion item = std::move(queue.front());
    queue.pop_front();
    const auto* sb = state_of(baseline, item.left);
    const auto* sc = state_of(candidate, item.right);
    const Weight fb = sb && sb->final_weight ? lift_b.lift_weight(*sb->final_weight) : Weight::empty();
    const Weight fc = sc && sc->final_weight ? lift_c.lift_weight(*sc->final_weight) : Weight::empty();
    if (!(Weight::intersection(item.region, fb) == Weight::intersection(item.region, fc))) return true;
    for_each_joint_label(sb, sc, [&](int32_t, const weighted_automata::WeightedTarget* tb,
                                     const weighted_automata::WeightedTarget* tc) {
      const Weight wb = tb ? lift_b.lift_weight(tb->weight) : Weight::empty();
      const Weight wc = tc ? lift_c.lift_weight(tc->weight) : Weight::empty();
      const Weight a = Weight::intersection(item.region, wb);
      const Weight b = Weight::intersection(item.region, wc);
      const std::optional<StateId> target_b = tb ? std::optional<StateId>(tb->target) : std::nullopt;
      const std::optional<StateId> target_c = tc ? std::optional<StateId>(tc->target) : std::nullopt;
      enqueue(target_b, target_c, Weight::intersection(a, b));
      enqueue(target_b, std::nullopt, Weight::difference(a, b));
      enqueue(std::nullopt, target_c, Weight::difference(b, a));
    });
  }
  return false;
}

// One side of the concrete search, restricted to one (state, token)
// coordinate; a blind side has no class for it.
struct SideView {
  const DWA* dwa = nullptr;
  uint32_t state_class = kAbsent;
  uint32_t token_class = kAbsent;
  bool blind() const { return state_class == kAbsent || token_class == kAbsent; }

  bool accepts(std::optional<StateId> s) const {
    const auto* st = state_of(*dwa, s);
    if (st == nullptr || !st->final_weight || blind()) return false;
    return weight_holds(*st->final_weight, state_class, token_class);
  }
  std::optional<StateId> enabled(const weighted_automata::WeightedTarget* t) const {
    if (t == nullptr || blind() || !weight_holds(t->weight, state_class, token_class)) return std::nullopt;
    return t->target;
  }
};

struct SearchNode {
  std::optional<size_t> parent;
  std::optional<StateId> left;
  std::optional<StateId> right;
  std::optional<int32_t> label;
};

std::optional<MismatchWitness> concrete_witness(const DWA& baseline, const DWA& candidate,
                                                const std::vector<JointCoordinate>& states,
                                                const std::vector<JointCoordinate>& tokens) {
  const uint64_t stride = candidate.num_states() + 1;
  const uint64_t cells = (uint64_t{baseline.num_states()} + 1) * stride;
  auto index = [&](std::optional<StateId> l, std::optional<StateId> r) {
    return (l ? uint64_t{*l} + 1 : 0) * stride + (r ? uint64_t{*r} + 1 : 0);
  };
  std::vector<bool> visited;
  std::vector<SearchNode> nodes;
  for (const JointCoordinate& sc : states) {
    for (const JointCoordinate& tc : tokens) {
      const SideView vb{&baseline, sc.left, tc.left};
      const SideView vc{&candidate, sc.right, tc.right};
      visited.assign(cells, false);
      nodes.clear();
      nodes.push_back({std::nullopt, baseline.start_state(), candidate.start_state(), std::nullopt});
      visited[index(nodes[0].left, nodes[0].right)] = true;
      for (size_t head = 0; head < nodes.size(); ++head) {
        const SearchNode node = nodes[head];
        const bool ab = vb.accepts(node.left);
        const bool ac = vc.accepts(node.right);
        if (ab != ac) {
          MismatchWitness w{sc.original, tc.original, {}, ab, ac};
          for (size_t at = head; nodes[at].parent; at = *nodes[at].parent) {
            ZORVANE_ASSERT(nodes[at].label.has_value(), "non-root search node must have an incoming label");
            w.word.push_back(*nodes[at].label);
          }
          std::reverse(w.word.begin(), w.word.end());
          return w;
        }
        for_each_joint_label(state_of(baseline, node.left), state_of(candidate, node.right),
                             [&](int32_t label, const weighted_automata::WeightedTarget* tb,
                                 const weighted_automata::WeightedTarget* tcand) {
                               const auto nb = vb.enabled(tb);
                               const auto nc = vc.enabled(tcand);
                               if (!nb && !nc) return;
                               const uint64_t at = index(nb, nc);
                               if (visited[at]) return;
                               visited[at] = true;
                               nodes.push_back({head, nb, nc, label});
                             });
      }
    }
  }
  return std::nullopt;
}

std::string braced_set(const std::set<uint32_t>& ids) { return fmt::format("{{{}}}", fmt::join(ids, ", ")); }

void write_witness_dump(const DWA& baseline, const InternalIdMap& baseline_map, const DWA& candidate,
                        const InternalIdMap& candidate_map, const MismatchWitness& w) {
  std::string out = fmt::format("===== {} =====\n", util::switches::names::ti_dump_witness);
  out += fmt::format("witness: {}\n", w.display());
  out += fmt::format("restriction: original_state={} original_token={}\n", w.state, w.token);
  out += fmt::format("word (terminal labels): {}\n\n", bracketed(w.word));
  out += "----- baseline id map (TI-off reference) -----\n";
  render_id_map(out, baseline_map);
  out += "----- candidate id map (TI-on) -----\n";
  render_id_map(out, candidate_map);
  out += "----- baseline DWA (TI-off reference) -----\n";
  render_dwa(out, baseline, baseline_map);
  out += "----- candidate DWA (TI-on) -----\n";
  render_dwa(out, candidate, candidate_map);
  out += "----- witness trace -----\n";
  render_trace(out, "baseline", baseline, baseline_map, w);
  render_trace(out, "candidate", candidate, candidate_map, w);
  out += fmt::format("===== END {} =====\n", util::switches::names::ti_dump_witness);
  out += "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

uint32_t class_of(const artifact::ManyToOneIdMap& map, uint32_t original) {
  return original < map.original_to_internal.size() ? map.original_to_internal[original] : kAbsent;
}

}  // namespace

std::vector<JointCoordinate> coordinate_domain(std::span<const uint32_t> left, std::span<const uint32_t> right) {
  const size_t n = std::max(left.size(), right.size());
  std::set<std::pair<uint32_t, uint32_t>> seen;
  std::vector<JointCoordinate> out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t l = i < left.size() ? left[i] : kAbsent;
    const uint32_t r = i < right.size() ? right[i] : kAbsent;
    if (l == kAbsent && r == kAbsent) continue;
    if (!seen.emplace(l, r).second) continue;
    out.push_back({static_cast<uint32_t>(i), l, r});
  }
  return out;
}

JointCoordinateDomain JointCoordinateDomain::build(std::span<const uint32_t> left, std::span<const uint32_t> right) {
  JointCoordinateDomain d;
  d.coordinates = coordinate_domain(left, right);
  auto add = [](std::vector<std::vector<uint32_t>>& lists, uint32_t cls, uint32_t joint) {
    if (cls == kAbsent) return;
    if (lists.size() <= cls) lists.resize(size_t{cls} + 1);
    lists[cls].push_back(joint);
  };
  for (uint32_t j = 0; j < d.coordinates.size(); ++j) {
    add(d.left_to_joint, d.coordinates[j].left, j);
    add(d.right_to_joint, d.coordinates[j].right, j);
  }
  return d;
}

std::string MismatchWitness::display() const {
  return fmt::format("state={} token={} word={} baseline_accepts={} candidate_accepts={}", state, token,
                     bracketed(word), baseline_accepts, candidate_accepts);
}

std::optional<MismatchWitness> find_mismatch(const DWA& baseline, const InternalIdMap& baseline_map,
                                             const DWA& candidate, const InternalIdMap& candidate_map) {
  const auto start = std::chrono::steady_clock::now();
  const auto states = JointCoordinateDomain::build(baseline_map.tokenizer_states.original_to_internal,
                                                   candidate_map.tokenizer_states.original_to_internal);
  const auto tokens = JointCoordinateDomain::build(baseline_map.vocab_tokens.original_to_internal,
                                                   candidate_map.vocab_tokens.original_to_internal);
  bool differs = false;
  if (!states.coordinates.empty() && !tokens.coordinates.empty())
    differs = symbolic_difference(baseline, candidate, states, tokens);
  if (util::switches::profile_l2p_timing_exact()) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    fmt::print(stderr, "[zorvane/profile][terminal_dwa_equivalence] symbolic_ms={:.3} differs={}\n", ms, differs);
  }
  if (!differs) return std::nullopt;
  auto witness = concrete_witness(baseline, candidate, states.coordinates, tokens.coordinates);
  if (!witness) invariant::fail_internal_invariant("symbolic terminal-DWA comparison found a mismatch without a witness");
  if (util::switches::ti_dump_witness())
    write_witness_dump(baseline, baseline_map, candidate, candidate_map, *witness);
  return witness;
}

std::optional<std::string> compare(const DWA& baseline, const InternalIdMap& baseline_map, const DWA& candidate,
                                   const InternalIdMap& candidate_map) {
  auto witness = find_mismatch(baseline, baseline_map, candidate, candidate_map);
  if (!witness) return std::nullopt;
  return witness->display();
}

std::optional<std::string> compare(const artifact::MappedArtifact<DWA>& baseline,
                                   const artifact::MappedArtifact<DWA>& candidate) {
  return compare(baseline.artifact, baseline.id_map, candidate.artifact, candidate.id_map);
}

std::optional<std::string> compare(const l1::LocalIdMapTerminalDwa& baseline, const l1::LocalIdMapTerminalDwa& candidate) {
  return compare(baseline.dwa, baseline.id_map, candidate.dwa, candidate.id_map);
}

std::string render_weight(const InternalIdMap& map, const Weight& weight) {
  if (weight.is_full()) return "ALL";
  if (weight.runs().empty()) return "EMPTY";
  const auto& state_classes = map.tokenizer_states.internal_to_originals;
  const auto& token_classes = map.vocab_tokens.internal_to_originals;
  std::vector<std::string> parts;
  for (const weight::Run& run : weight.runs()) {
    std::set<uint32_t> states;
    for (uint64_t c = run.first; c <= run.last && c < state_classes.size(); ++c)
      states.insert(state_classes[c].begin(), state_classes[c].end());
    std::set<uint32_t> tokens;
    for (const weight::TokenRange& r : run.tokens->ranges()) {
      for (uint64_t c = r.first; c <= r.last && c < token_classes.size(); ++c)
        tokens.insert(token_classes[c].begin(), token_classes[c].end());
    }
    parts.push_back(fmt::format("tsid[{}..={}](states {}) -> tokens {}", run.first, run.last, braced_set(states),
                                braced_set(tokens)));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

void render_id_map(std::string& out, const InternalIdMap& map) {
  auto one = [&](const char* name, const artifact::ManyToOneIdMap& m) {
    out += fmt::format("  {}: {} original -> {} internal classes\n", name, m.original_to_internal.size(),
                       m.internal_to_originals.size());
    for (size_t c = 0; c < m.internal_to_originals.size(); ++c)
      out += fmt::format("    internal {} <- originals [{}]\n", c, fmt::join(m.internal_to_originals[c], ", "));
  };
  one("tokenizer_states", map.tokenizer_states);
  one("vocab_tokens", map.vocab_tokens);
  out += "\n";
}

void render_dwa(std::string& out, const DWA& dwa, const InternalIdMap& map) {
  out += fmt::format("  start_state={} num_states={}\n", dwa.start_state(), dwa.num_states());
  for (size_t s = 0; s < dwa.num_states(); ++s) {
    const auto& st = dwa.states()[s];
    out += fmt::format("  state {}: final={}\n", s, st.final_weight ? render_weight(map, *st.final_weight) : "none");
    for (const auto& [label, wt] : st.transitions.deref())
      out += fmt::format("    --{}--> {}  weight={}\n", label, wt.target, render_weight(map, wt.weight));
  }
  out += "\n";
}

void render_trace(std::string& out, const char* side, const DWA& dwa, const InternalIdMap& map,
                  const MismatchWitness& witness) {
  const SideView view{&dwa, class_of(map.tokenizer_states, witness.state), class_of(map.vocab_tokens, witness.token)};
  std::optional<StateId> current = dwa.start_state();
  out += fmt::format("  [{}] start state = {}\n", side, optional_state(current));
  for (size_t step = 0; step < witness.word.size(); ++step) {
    const int32_t label = witness.word[step];
    const auto* st = state_of(dwa, current);
    const weighted_automata::WeightedTarget* t = st ? st->transitions.find(label) : nullptr;
    const std::optional<StateId> raw = t ? std::optional<StateId>(t->target) : std::nullopt;
    const std::optional<StateId> enabled = view.enabled(t);
    out += fmt::format("  [{}] step {}: label={} from {} -> raw_target={} enabled_target={} (restricted to state={} "
                       "token={})\n",
                       side, step, label, optional_state(current), optional_state(raw), optional_state(enabled),
                       witness.state, witness.token);
    current = enabled;
    if (!enabled) break;
  }
  const auto* last = state_of(dwa, current);
  const std::string final_text =
      last && last->final_weight ? render_weight(map, *last->final_weight) : std::string("none");
  out += fmt::format("  [{}] final state={} final_weight={} accepts={}\n\n", side, optional_state(current), final_text,
                     view.accepts(current));
}

}  // namespace zorvane::terminal_dwa::l2p::terminal_dwa_equivalence
