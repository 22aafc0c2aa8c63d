#include "zorvane/runtime/dynamic_kernel/full_walk_prune_guard.hpp"

namespace zorvane::runtime::dynamic_kernel {

void hash_prune_memory(util::FxHasher& h, const FullWalkPruneMemory& m) {
  h.add(m.index());
  if (const auto* lex = std::get_if<FullWalkLexerMemory>(&m)) {
    h.add(lex->coordinate);
    h.add(lex->terminal);
  } else if (const auto* v = std::get_if<FullWalkVirtualResidualMemory>(&m)) {
    h.add(v->terminal);
    h.add(v->coordinate.runtime_index);
    const auto& c = v->coordinate.coordinate;
    h.add(c.pattern_state);
    h.add(c.envelope.value.index());
    using Env = lexer::BoundedCodeEnvelopeState;
    if (const auto* pre = std::get_if<Env::Prefix>(&c.envelope.value)) {
      h.add(pre->next);
    } else if (const auto* body = std::get_if<Env::Body>(&c.envelope.value)) {
      h.add(body->completed);
      h.add(body->body_state);
    } else if (const auto* suf = std::get_if<Env::Suffix>(&c.envelope.value)) {
      h.add(suf->next);
    }
  } else {
    const auto& r = std::get<FullWalkTerminalResidualMemory>(m);
    h.add(r.coordinate.table);
    h.add(r.coordinate.entry);
    h.add(r.coordinate.position);
    h.add(r.carried);
  }
}

void hash_prune_memories(util::FxHasher& h, const FullWalkPruneMemories& m) {
  h.add(m.has_value() ? 1 : 0);
  if (!m) return;
  h.add(m->size());
  for (const auto& x : *m) hash_prune_memory(h, x);
}

}  // namespace zorvane::runtime::dynamic_kernel
