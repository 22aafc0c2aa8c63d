#include "zorvane/lexer/compiler/repeat_regex_suffix.hpp"

#include <chrono>
#include <cstdio>
#include <deque>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "absl/container/flat_hash_map.h"
#include "zorvane/lexer/compiler/expr_depth_guard.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/zero_min_repeat.hpp"
#include "zorvane/lexer/nfa/minimize.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::lexer {

namespace {

using Clock = std::chrono::steady_clock;
using Triple = std::tuple<uint32_t, uint32_t, uint32_t>;

bool accepts(const DFA& d, uint32_t s) { return !d.states()[s].finalizers.is_empty(); }

const Expr& unwrap_one_shared(const Expr& e) {
  if (auto* sh = e.as<Expr::SharedNode>()) return *sh->expr;
  return e;
}

BitSet group0(bool on) {
  BitSet b(1);
  if (on) b.set(0);
  return b;
}

}  // namespace

std::optional<DFA> build_bounded_repeat_with_regex_suffix_with_options_and_cache(
    std::span<const Expr> parts, bool option, const RepeatBaseCache* cache) {
  const bool timed = util::switches::profile_tokenizer_timing();
  auto total_start = Clock::now();
  if (parts.size() < 2) return std::nullopt;

  std::vector<const Expr*> items;
  if (auto* seq = unwrap_one_shared(parts[0]).as<Expr::SeqNode>()) {
    for (const Expr& e : seq->items) items.push_back(&e);
  } else {
    items.push_back(&parts[0]);
  }
  for (size_t i = 1; i < parts.size(); ++i) items.push_back(&parts[i]);
  if (items.size() < 2) return std::nullopt;

  auto* rep = unwrap_one_shared(*items[0]).as<Expr::RepeatNode>();
  if (rep == nullptr || !rep->max.has_value() || *rep->max == 0) return std::nullopt;
  const uint64_t min = rep->min;
  const uint64_t max = *rep->max;

  auto body_start = Clock::now();
  DFA body;
  const Expr& body_key = detail::strip_shared(*rep->expr);
  bool cached = false;
  if (cache != nullptr && !cache->empty()) {
    if (auto it = cache->find(body_key); it != cache->end()) {
      body = *it->second;
      cached = true;
    }
  }
  if (!cached) body = compile_expr_to_dfa(lower_group_ops_for_byte_nfa(*rep->expr));
  double body_ms = timed ? util::elapsed_ms(body_start) : 0.0;
  if (body.num_states() == 0 || accepts(body, 0)) return std::nullopt;

  auto suffix_start = Clock::now();
  Expr suffix_expr;
  if (items.size() == 2) {
    suffix_expr = *items[1];
  } else {
    std::vector<Expr> rest;
    for (size_t i = 1; i < items.size(); ++i) rest.push_back(*items[i]);
    suffix_expr = Expr::seq(std::move(rest));
  }
  DFA suffix = compile_expr_to_dfa(lower_group_ops_for_byte_nfa(suffix_expr));
  double suffix_ms = timed ? util::elapsed_ms(suffix_start) : 0.0;
  if (suffix.num_states() == 0 || accepts(suffix, 0)) return std::nullopt;
  const uint64_t B = body.num_states();
  const uint64_t S = suffix.num_states();

  if (min == 0 && B <= 256 && max <= std::numeric_limits<uint32_t>::max()) {
    if (auto dom = build_zero_min_repeat_suffix_dominance_dfa_internal(
            body, suffix, static_cast<uint32_t>(max), option)) {
      if (timed) {
        std::string line = fmt::format(
            "[zorvane/profile][tokenizer] bounded_repeat_regex_suffix_dominance body_states={} "
            "suffix_states={} max={} final_states={} final_transitions={} body_ms={:.3f} "
            "suffix_ms={:.3f} total_ms={:.3f}\n",
            B, S, max, dom->num_states(), dom->transition_count(), body_ms, suffix_ms,
            util::elapsed_ms(total_start));
        std::fputs(line.c_str(), stderr);
      }
      return dom;
    }
  }

  unsigned __int128 triples = static_cast<unsigned __int128>(max) + 1;
  triples *= B + 1;
  triples *= S + 1;
  if (triples > kRepeatRegexSuffixMaxTriples) return std::nullopt;

  auto construct_start = Clock::now();
  const uint32_t body_inactive = static_cast<uint32_t>(B);
  const uint32_t suffix_inactive = static_cast<uint32_t>(S);
  auto body_step = [&](uint32_t b, uint8_t x) -> uint32_t {
    if (b == body_inactive) return body_inactive;
    const uint32_t* t = body.states()[b].transitions.get(x);
    return t ? *t : body_inactive;
  };
  auto suffix_step = [&](uint32_t s, uint8_t x) -> uint32_t {
    if (s == suffix_inactive) return suffix_inactive;
    const uint32_t* t = suffix.states()[s].transitions.get(x);
    return t ? *t : suffix_inactive;
  };

  std::vector<DFAState> states;
  absl::flat_hash_map<Triple, uint32_t> ids;
  std::deque<std::pair<uint32_t, Triple>> queue;
  auto intern = [&](const Triple& t) -> uint32_t {
    if (auto it = ids.find(t); it != ids.end()) return it->second;
    const auto [nb, ns, c] = t;
    uint32_t id = static_cast<uint32_t>(states.size());
    DFAState st;
    st.finalizers = group0(ns != suffix_inactive && accepts(suffix, ns) && c >= min);
    st.possible_future_group_ids = group0(nb != body_inactive || ns != suffix_inactive);
    states.push_back(std::move(st));
    ids.emplace(t, id);
    queue.emplace_back(id, t);
    return id;
  };
  intern(Triple{0, min == 0 ? 0 : suffix_inactive, 0});

  while (!queue.empty()) {
    auto [id, triple] = queue.front();
    queue.pop_front();
    const auto [b, s, c] = triple;
    const bool can_end = b != body_inactive && accepts(body, b);
    CharTransitions<uint32_t>::Entries row;
    for (uint32_t xi = 0; xi < 256; ++xi) {
      const uint8_t x = static_cast<uint8_t>(xi);
      uint32_t nb = body_step(b, x);
      uint32_t ns;
      uint64_t nc = c;
      const uint64_t next_count = uint64_t{c} + 1;
      if (can_end && min <= next_count && next_count <= max && nb != body_inactive &&
          suffix.states()[0].transitions.contains(x)) {
        return std::nullopt;  // continuing the word and starting the suffix would compete
      }
      if (can_end && nb == body_inactive) {
        nb = next_count < max ? body_step(0, x) : body_inactive;
        uint32_t s1 = suffix_step(s, x);
        uint32_t s2 = next_count >= min ? suffix_step(0, x) : suffix_inactive;
        if (s1 != suffix_inactive && s2 != suffix_inactive && s1 != s2) return std::nullopt;
        ns = s1 != suffix_inactive ? s1 : s2;
        nc = next_count;
      } else {
        ns = suffix_step(s, x);
      }
      if (nb == body_inactive && ns == suffix_inactive) continue;
      uint32_t target = intern(Triple{nb, ns, static_cast<uint32_t>(nc)});
      row.emplace_back(x, target);
    }
    states[id].transitions = CharTransitions<uint32_t>(std::move(row));
  }
  DFA built = DFA::from_parts(std::move(states), std::vector<U8Set>(1));
  double construct_ms = timed ? util::elapsed_ms(construct_start) : 0.0;
  const size_t pre_states = built.num_states();
  const uint64_t pre_transitions = timed ? built.transition_count() : 0;
  auto minimize_start = Clock::now();
  DFA result = minimize(built);
  if (timed) {
    double minimize_ms = util::elapsed_ms(minimize_start);
    std::string line = fmt::format(
        "[zorvane/profile][tokenizer] bounded_repeat_regex_suffix body_states={} "
        "suffix_states={} max={} pre_minimize_states={} pre_minimize_transitions={} "
        "final_states={} final_transitions={} body_ms={:.3f} suffix_ms={:.3f} "
        "construct_ms={:.3f} minimize_ms={:.3f} total_ms={:.3f}\n",
        B, S, max, pre_states, pre_transitions, result.num_states(), result.transition_count(),
        body_ms, suffix_ms, construct_ms, minimize_ms, util::elapsed_ms(total_start));
    std::fputs(line.c_str(), stderr);
  }
  return result;
}

}  // namespace zorvane::lexer
