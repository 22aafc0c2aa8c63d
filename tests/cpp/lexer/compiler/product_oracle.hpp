// Test helpers for the product side of the lexer compiler: a brute-force
// matcher of terminal expressions, a generator of small random expressions
// over the bytes a, b, c, and the acceptance of a lexer DFA (epsilon edges
// followed) on one string.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer::testing {

// End positions of the matches of `e` in `s` that start at `start`.
inline std::set<size_t> match_ends(const Expr& e, const std::string& s, size_t start) {
  std::set<size_t> out;
  if (const auto* q = e.as<Expr::U8SeqNode>()) {
    if (s.size() - start >= q->bytes.size() &&
        std::equal(q->bytes.begin(), q->bytes.end(), s.begin() + static_cast<long>(start),
                   [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
      out.insert(start + q->bytes.size());
    }
  } else if (const auto* c = e.as<Expr::U8ClassNode>()) {
    if (start < s.size() && c->set.contains(static_cast<uint8_t>(s[start]))) out.insert(start + 1);
  } else if (const auto* d = e.as<Expr::DfaNode>()) {
    uint32_t st = 0;
    if (d->dfa->num_states() > 0) {
      if (d->dfa->states()[0].finalizers.contains(0)) out.insert(start);
      for (size_t i = start; i < s.size(); ++i) {
        auto nx = d->dfa->step(st, static_cast<uint8_t>(s[i]));
        if (!nx) break;
        st = *nx;
        if (d->dfa->states()[st].finalizers.contains(0)) out.insert(i + 1);
      }
    }
  } else if (const auto* x = e.as<Expr::IntersectNode>()) {
    auto a = match_ends(*x->expr, s, start);
    auto b = match_ends(*x->intersect, s, start);
    for (size_t p : a) {
      if (b.count(p)) out.insert(p);
    }
  } else if (const auto* x = e.as<Expr::ExcludeNode>()) {
    auto a = match_ends(*x->expr, s, start);
    auto b = match_ends(*x->exclude, s, start);
    for (size_t p : a) {
      if (!b.count(p)) out.insert(p);
    }
  } else if (const auto* q = e.as<Expr::SeqNode>()) {
    std::set<size_t> cur{start};
    for (const Expr& item : q->items) {
      std::set<size_t> next;
      for (size_t p : cur) {
        auto r = match_ends(item, s, p);
        next.insert(r.begin(), r.end());
      }
      cur = std::move(next);
    }
    out = std::move(cur);
  } else if (const auto* ch = e.as<Expr::ChoiceNode>()) {
    for (const Expr& item : ch->items) {
      auto r = match_ends(item, s, start);
      out.insert(r.begin(), r.end());
    }
  } else if (const auto* r = e.as<Expr::RepeatNode>()) {
    if (r->max && *r->max < r->min) return out;
    std::set<size_t> cur{start};
    if (r->min == 0) out.insert(start);
    const uint64_t limit = r->max ? *r->max : r->min + s.size() + 1;
    for (uint64_t k = 1; k <= limit && !cur.empty(); ++k) {
      std::set<size_t> next;
      for (size_t p : cur) {
        auto m = match_ends(*r->expr, s, p);
        next.insert(m.begin(), m.end());
      }
      cur = std::move(next);
      if (k >= r->min) out.insert(cur.begin(), cur.end());
    }
  } else if (const auto* sh = e.as<Expr::SharedNode>()) {
    out = match_ends(*sh->expr, s, start);
  } else {
    out.insert(start);  // Epsilon
  }
  return out;
}

inline bool expr_matches(const Expr& e, const std::string& s) {
  return match_ends(e, s, 0).count(s.size()) > 0;
}

// Groups accepted after reading `s` from state 0 (epsilon edges followed).
inline std::set<uint64_t> dfa_accepted_groups(const DFA& dfa, const std::string& s) {
  uint32_t zero = 0;
  StateIdList cur = dfa.epsilon_closure(std::span<const uint32_t>(&zero, 1));
  for (char ch : s) {
    cur = dfa.step_all(cur, static_cast<uint8_t>(ch));
    if (cur.empty()) break;
  }
  std::set<uint64_t> out;
  if (!s.empty() && cur.empty()) return out;
  for (uint32_t st : cur) {
    for (uint64_t g : dfa.states()[st].finalizers.iter()) out.insert(g);
  }
  return out;
}

// Every string over `alphabet` of length 0..max_len.
inline std::vector<std::string> all_strings(const std::string& alphabet, size_t max_len) {
  std::vector<std::string> out{""};
  size_t begin = 0;
  for (size_t len = 1; len <= max_len; ++len) {
    size_t end = out.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) out.push_back(out[i] + c);
    }
    begin = end;
  }
  return out;
}

// Small random expressions over a, b, c.
class RandomExprGen {
 public:
  // With `big_repeats`, some repeats get upper bounds of 32 to 35, which
  // products run as virtual repeat coordinates.
  explicit RandomExprGen(uint32_t seed, bool big_repeats = false)
      : rng_(seed), big_repeats_(big_repeats) {}

  Expr gen(int depth) {
    int pick = depth <= 0 ? pick_int(0, 2) : pick_int(0, 10);
    switch (pick) {
      case 0: {
        std::string lit;
        int n = pick_int(1, 2);
        for (int i = 0; i < n; ++i) lit += static_cast<char>('a' + pick_int(0, 2));
        return Expr::u8seq(lit);
      }
      case 1: {
        U8Set s;
        for (int b = 0; b < 3; ++b) {
          if (pick_int(0, 1)) s.insert(static_cast<uint8_t>('a' + b));
        }
        if (s.is_empty()) s.insert('a');
        return Expr::u8class(s);
      }
      case 2:
        return pick_int(0, 3) == 0 ? Expr::epsilon() : Expr::u8seq(std::string(1, 'a' + pick_int(0, 2)));
      case 3:
      case 4: {
        std::vector<Expr> items;
        items.push_back(gen(depth - 1));
        items.push_back(gen(depth - 1));
        return Expr::seq(std::move(items));
      }
      case 5: {
        std::vector<Expr> items;
        int n = pick_int(0, 8) == 0 ? 0 : 2;
        for (int i = 0; i < n; ++i) items.push_back(gen(depth - 1));
        return Expr::choice(std::move(items));
      }
      case 6:
      case 7: {
        uint64_t min = static_cast<uint64_t>(pick_int(0, 2));
        std::optional<uint64_t> max;
        int m = pick_int(0, 4);
        if (m > 0) max = static_cast<uint64_t>(m - 1);
        if (big_repeats_ && pick_int(0, 1) == 0) max = static_cast<uint64_t>(pick_int(32, 35));
        return Expr::repeat(gen(depth - 1), min, max);
      }
      case 8:
        return Expr::intersect(gen(depth - 1), gen(depth - 1));
      case 9:
        return Expr::exclude(gen(depth - 1), gen(depth - 1));
      default:
        return Expr::shared(gen(depth - 1));
    }
  }

  int pick_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::mt19937 rng_;
  bool big_repeats_ = false;
};

}  // namespace zorvane::lexer::testing
