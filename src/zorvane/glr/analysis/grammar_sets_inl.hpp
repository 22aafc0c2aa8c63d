// Body of the flattening engine declared in grammar_sets.hpp.
#pragma once

#include <algorithm>
#include <vector>

#include "zorvane/glr/analysis/grammar_sets.hpp"

namespace zorvane::glr::detail {

template <class ProductionOf>
std::optional<std::vector<Symbol>> flatten_rhs(std::span<const Symbol> rhs,
                                               const ProductionOf& production_of,
                                               FlattenMemo& memo) {
  // One frame per expansion in progress; the root walks `rhs`. An explicit
  // stack keeps long chains of single productions off the call stack.
  struct Frame {
    std::span<const Symbol> symbols;
    size_t pos = 0;
    bool root = true;
    uint32_t nonterminal = 0;
    std::vector<Symbol> out;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{rhs, 0, true, 0, {}});
  // Guards against a caller that passes a cyclic expandable set: a
  // nonterminal met again inside its own expansion stays as written.
  std::vector<uint32_t> open;
  while (true) {
    Frame& top = stack.back();
    if (top.out.size() > kFlattenLimit || top.pos == top.symbols.size()) {
      if (top.root) {
        if (top.out.size() > kFlattenLimit) return std::nullopt;
        return std::move(top.out);
      }
      Frame done = std::move(top);
      stack.pop_back();
      open.pop_back();
      Frame& parent = stack.back();
      if (done.out.size() > kFlattenLimit) {
        memo[done.nonterminal] = std::nullopt;
        parent.out.push_back(nonterminal_symbol(done.nonterminal));
      } else {
        parent.out.insert(parent.out.end(), done.out.begin(), done.out.end());
        memo[done.nonterminal] = std::move(done.out);
      }
      continue;
    }
    const Symbol& s = top.symbols[top.pos++];
    if (!is_nonterminal(s)) {
      top.out.push_back(s);
      continue;
    }
    const uint32_t a = symbol_id(s);
    auto it = memo.find(a);
    if (it != memo.end()) {
      if (it->second && top.out.size() + it->second->size() <= kFlattenLimit) {
        top.out.insert(top.out.end(), it->second->begin(), it->second->end());
      } else {
        top.out.push_back(s);
      }
      continue;
    }
    const std::vector<Symbol>* production = production_of(a);
    if (production == nullptr || std::find(open.begin(), open.end(), a) != open.end()) {
      top.out.push_back(s);
      continue;
    }
    open.push_back(a);
    stack.push_back(Frame{std::span<const Symbol>(*production), 0, false, a, {}});
  }
}

}  // namespace zorvane::glr::detail
