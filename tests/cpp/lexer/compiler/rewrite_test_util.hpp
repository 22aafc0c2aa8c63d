// Helpers for the expression-rewriting tests: short expression builders, a
// brute-force reference matcher over Expr, and DFA acceptance.
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer::testing {

inline Expr lit(std::string_view s) { return Expr::u8seq(s); }
inline Expr cls(std::string_view bytes) {
  U8Set s;
  for (char c : bytes) s.insert(static_cast<uint8_t>(c));
  return Expr::u8class(s);
}
inline Expr seq(std::vector<Expr> items) { return Expr::seq(std::move(items)); }
inline Expr alt(std::vector<Expr> items) { return Expr::choice(std::move(items)); }
inline Expr rep(Expr e, uint64_t min, std::optional<uint64_t> max) {
  return Expr::repeat(std::move(e), min, max);
}
inline U8Set set_of(std::string_view bytes) {
  U8Set s;
  for (char c : bytes) s.insert(static_cast<uint8_t>(c));
  return s;
}

// End positions j such that e matches s[i..j).
inline std::set<size_t> ends(const Expr& e, std::string_view s, size_t i) {
  switch (e.kind()) {
    case ExprKind::U8Seq: {
      const auto& b = e.as<Expr::U8SeqNode>()->bytes;
      if (s.size() - i < b.size()) return {};
      for (size_t k = 0; k < b.size(); ++k) {
        if (static_cast<uint8_t>(s[i + k]) != b[k]) return {};
      }
      return {i + b.size()};
    }
    case ExprKind::U8Class:
      if (i < s.size() && e.as<Expr::U8ClassNode>()->set.contains(static_cast<uint8_t>(s[i])))
        return {i + 1};
      return {};
    case ExprKind::Dfa: {
      const DFA& d = *e.as<Expr::DfaNode>()->dfa;
      std::set<size_t> out;
      if (d.num_states() == 0) return out;
      uint32_t st = 0;
      for (size_t j = i;; ++j) {
        if (!d.states()[st].finalizers.is_empty()) out.insert(j);
        if (j == s.size()) break;
        auto nx = d.step(st, static_cast<uint8_t>(s[j]));
        if (!nx) break;
        st = *nx;
      }
      return out;
    }
    case ExprKind::Intersect: {
      auto* n = e.as<Expr::IntersectNode>();
      auto a = ends(*n->expr, s, i);
      auto b = ends(*n->intersect, s, i);
      std::set<size_t> out;
      std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
      return out;
    }
    case ExprKind::Exclude: {
      auto* n = e.as<Expr::ExcludeNode>();
      auto a = ends(*n->expr, s, i);
      auto b = ends(*n->exclude, s, i);
      std::set<size_t> out;
      std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
      return out;
    }
    case ExprKind::Seq: {
      std::set<size_t> cur{i};
      for (const Expr& item : e.as<Expr::SeqNode>()->items) {
        std::set<size_t> next;
        for (size_t p : cur) {
          auto r = ends(item, s, p);
          next.insert(r.begin(), r.end());
        }
        cur = std::move(next);
      }
      return cur;
    }
    case ExprKind::Choice: {
      std::set<size_t> out;
      for (const Expr& item : e.as<Expr::ChoiceNode>()->items) {
        auto r = ends(item, s, i);
        out.insert(r.begin(), r.end());
      }
      return out;
    }
    case ExprKind::Repeat: {
      auto* r = e.as<Expr::RepeatNode>();
      // Counts past len + min + 1 reach nothing new (see the tests' notes).
      uint64_t cap = s.size() - i + r->min + 1;
      if (r->max) cap = std::min(cap, *r->max);
      std::set<size_t> out;
      if (r->max && *r->max < r->min) return out;
      std::set<size_t> cur{i};
      for (uint64_t c = 0;; ++c) {
        if (c >= r->min) out.insert(cur.begin(), cur.end());
        if (c == cap || cur.empty()) break;
        std::set<size_t> next;
        for (size_t p : cur) {
          auto x = ends(*r->expr, s, p);
          next.insert(x.begin(), x.end());
        }
        cur = std::move(next);
      }
      return out;
    }
    case ExprKind::Shared:
      return ends(*e.as<Expr::SharedNode>()->expr, s, i);
    case ExprKind::Epsilon:
      return {i};
  }
  return {};
}

inline bool ref_matches(const Expr& e, std::string_view s) { return ends(e, s, 0).count(s.size()); }

// Group 0 accepted after reading s from state 0 (epsilon edges followed).
inline bool dfa_accepts(const DFA& d, std::string_view s) {
  if (d.num_states() == 0) return false;
  uint32_t start = 0;
  StateIdList cur = d.epsilon_closure(std::span<const uint32_t>(&start, 1));
  for (char c : s) {
    cur = d.step_all(cur, static_cast<uint8_t>(c));
    if (cur.empty()) return false;
  }
  for (uint32_t st : cur) {
    if (d.states()[st].finalizers.contains(0)) return true;
  }
  return false;
}

// Every string over `alphabet` of length 0..max_len.
inline std::vector<std::string> all_strings(std::string_view alphabet, size_t max_len) {
  std::vector<std::string> out{""};
  size_t begin = 0;
  for (size_t len = 1; len <= max_len; ++len) {
    size_t end = out.size();
    for (size_t k = begin; k < end; ++k) {
      for (char c : alphabet) out.push_back(out[k] + c);
    }
    begin = end;
  }
  return out;
}

}  // namespace zorvane::lexer::testing
