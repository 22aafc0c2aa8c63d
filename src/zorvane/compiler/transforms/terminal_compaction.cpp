#include "zorvane/compiler/transforms/terminal_compaction.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <unordered_map>

#include "zorvane/util/fx_hash.hpp"

namespace zorvane::compiler {

using grammar::GrammarDef;
using grammar::Terminal;

namespace {

// The parts of a terminal that decide whether two terminals may merge.
struct IdentityRef {
  const Terminal* terminal;
  bool is_ignore;
  const std::string* partition;
  std::optional<uint32_t> residual_class;
};

bool same_definition(const Terminal& a, const Terminal& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case grammar::TerminalKind::Literal:
      return a.as<Terminal::Literal>()->bytes == b.as<Terminal::Literal>()->bytes;
    case grammar::TerminalKind::Pattern:
      return a.as<Terminal::Pattern>()->pattern == b.as<Terminal::Pattern>()->pattern &&
             a.as<Terminal::Pattern>()->utf8 == b.as<Terminal::Pattern>()->utf8;
    case grammar::TerminalKind::Expr:
      return a.as<Terminal::Expr>()->expr == b.as<Terminal::Expr>()->expr;
    case grammar::TerminalKind::SpecialToken:
      break;
  }
  return a.as<Terminal::SpecialToken>()->token_id == b.as<Terminal::SpecialToken>()->token_id;
}

bool same_identity(const IdentityRef& a, const IdentityRef& b) {
  if (a.is_ignore != b.is_ignore || a.residual_class != b.residual_class) return false;
  if ((a.partition == nullptr) != (b.partition == nullptr)) return false;
  if (a.partition != nullptr && *a.partition != *b.partition) return false;
  return same_definition(*a.terminal, *b.terminal);
}

uint64_t identity_hash(const IdentityRef& r) {
  util::FxHasher h;
  const Terminal& t = *r.terminal;
  h.add(static_cast<uint64_t>(t.kind()));
  switch (t.kind()) {
    case grammar::TerminalKind::Literal:
      h.add_bytes(t.as<Terminal::Literal>()->bytes);
      break;
    case grammar::TerminalKind::Pattern: {
      const auto& p = t.as<Terminal::Pattern>()->pattern;
      h.add_bytes(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
      h.add(t.as<Terminal::Pattern>()->utf8);
      break;
    }
    case grammar::TerminalKind::Expr:
      h.add(t.as<Terminal::Expr>()->expr.hash());
      break;
    case grammar::TerminalKind::SpecialToken:
      h.add(t.as<Terminal::SpecialToken>()->token_id);
      break;
  }
  h.add(r.is_ignore);
  h.add(r.residual_class ? uint64_t{*r.residual_class} + 1 : 0);
  if (r.partition != nullptr) {
    h.add(1);
    h.add_bytes(std::span(reinterpret_cast<const uint8_t*>(r.partition->data()),
                            r.partition->size()));
  }
  return h.finish();
}

}  // namespace

Result<bool> compact_unused_terminals(GrammarDef& grammar) {
  const size_t n = grammar.terminals.size();
  std::vector<bool> used(n, false);
  for (const auto& rule : grammar.rules) {
    for (const auto& s : rule.rhs) {
      if (!s.is_terminal()) continue;
      if (s.id >= n) {
        return std::unexpected(Error::internal_invariant(fmt::format(
            "terminal id {} referenced by a rule but missing from grammar.terminals", s.id)));
      }
      used[s.id] = true;
    }
  }
  if (grammar.ignore_terminal) {
    if (*grammar.ignore_terminal >= n) {
      return std::unexpected(Error::internal_invariant(fmt::format(
          "ignore terminal id {} missing from grammar.terminals", *grammar.ignore_terminal)));
    }
    used[*grammar.ignore_terminal] = true;
  }
  if (grammar.direct_regular_automaton) {
    for (const auto& state : grammar.direct_regular_automaton->states) {
      for (const auto& [t, targets] : state.transitions) {
        if (t >= n) {
          return std::unexpected(Error::internal_invariant(
              fmt::format("direct regular terminal id {} missing from grammar.terminals", t)));
        }
        used[t] = true;
      }
    }
  }

  auto identity = [&](size_t i) {
    auto part = grammar.lexer_partitions.find(static_cast<uint32_t>(i));
    auto cls = grammar.residual_isolation_classes.find(static_cast<uint32_t>(i));
    return IdentityRef{
        &grammar.terminals[i],
        grammar.ignore_terminal && *grammar.ignore_terminal == i,
        part == grammar.lexer_partitions.end() ? nullptr : &part->second,
        cls == grammar.residual_isolation_classes.end() ? std::nullopt
                                                        : std::optional<uint32_t>(cls->second)};
  };

  // Assign new ids (also answers the fast-exit question: nothing dropped,
  // nothing merged and every stored id equal to its position).
  std::unordered_map<uint64_t, std::vector<uint32_t>> buckets;  // hash -> new ids
  std::vector<size_t> first_of_new;                              // new id -> old position
  std::map<uint32_t, uint32_t> compaction;                       // old -> new
  bool identity_map = true;
  for (size_t i = 0; i < n; ++i) {
    if (!used[i]) {
      identity_map = false;
      continue;
    }
    const IdentityRef ref = identity(i);
    auto& bucket = buckets[identity_hash(ref)];
    std::optional<uint32_t> found;
    for (uint32_t cand : bucket) {
      if (same_identity(identity(first_of_new[cand]), ref)) {
        found = cand;
        break;
      }
    }
    if (found) {
      identity_map = false;
      compaction.emplace(static_cast<uint32_t>(i), *found);
    } else {
      const uint32_t id = static_cast<uint32_t>(first_of_new.size());
      if (grammar.terminals[i].id() != i) identity_map = false;
      first_of_new.push_back(i);
      bucket.push_back(id);
      compaction.emplace(static_cast<uint32_t>(i), id);
    }
  }
  if (identity_map) return false;

  for (auto& rule : grammar.rules) {
    for (auto& s : rule.rhs) {
      if (s.is_terminal()) s.id = compaction.at(s.id);
    }
  }
  if (grammar.direct_regular_automaton) {
    for (auto& state : grammar.direct_regular_automaton->states) {
      std::map<uint32_t, std::vector<uint32_t>> remapped;
      for (auto& [t, targets] : state.transitions) {
        auto& dst = remapped[compaction.at(t)];
        dst.insert(dst.end(), targets.begin(), targets.end());
      }
      for (auto& [t, targets] : remapped) {
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
      }
      state.transitions = std::move(remapped);
    }
  }
  std::vector<Terminal> terminals;
  terminals.reserve(first_of_new.size());
  for (size_t k = 0; k < first_of_new.size(); ++k) {
    Terminal t = grammar.terminals[first_of_new[k]];
    std::visit([&](auto& v) { v.id = static_cast<uint32_t>(k); }, t.value);
    terminals.push_back(std::move(t));
  }
  grammar.terminals = std::move(terminals);
  if (grammar.ignore_terminal) grammar.ignore_terminal = compaction.at(*grammar.ignore_terminal);

  // Side tables: entries of dropped terminals vanish; for merged terminals
  // the highest old id writes last.
  auto remap_table = [&](auto& table) {
    std::remove_reference_t<decltype(table)> out;
    for (auto& [old, value] : table) {
      auto it = compaction.find(old);
      if (it != compaction.end()) out[it->second] = value;
    }
    table = std::move(out);
  };
  remap_table(grammar.terminal_names);
  remap_table(grammar.lexer_partitions);
  remap_table(grammar.residual_isolation_classes);
  return true;
}

}  // namespace zorvane::compiler
