#include "zorvane/compiler/vocab_partition/compile_context.hpp"

#include <chrono>

#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"
#include "zorvane/terminal_dwa/state_reduction/certified_state_map.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler::vocab_partition {
namespace {

using Clock = std::chrono::steady_clock;

// The direct vocabulary-mask attempt. Its components (bounded-code mask
// DFAs finished for the vocabulary) have no builder yet, so after the
// preflight the attempt always declines; the caller goes on with the
// ordinary tokenizer, exactly as when a component cannot be prepared.
std::optional<lexer::Tokenizer> build_vocab_partition_direct_mask_tokenizer(const grammar::GrammarDef& grammar) {
  const bool profile = util::switches::profile_compile_summary_on();
  const auto total = Clock::now();
  bool any = false;
  for (const grammar::Terminal& t : grammar.terminals) {
    if (const auto* e = t.as<grammar::Terminal::Expr>(); e && expression_contains_intersection(e->expr)) {
      any = true;
      break;
    }
  }
  const double preflight_ms = util::elapsed_ms(total);
  if (!any && profile) {
    util::ProfileLine("vocab_partition_direct_mask_attempt")
        .kv("selected", "false")
        .kv("reason", "no_intersection")
        .ms("preflight_ms", preflight_ms)
        .ms("total_ms", util::elapsed_ms(total))
        .emit();
  }
  return std::nullopt;
}

}  // namespace

bool expression_contains_intersection(const lexer::Expr& expr) {
  using E = lexer::Expr;
  // Explicit stack: terminal expressions come from user grammars.
  std::vector<const E*> todo{&expr};
  while (!todo.empty()) {
    const E* e = todo.back();
    todo.pop_back();
    if (e->as<E::IntersectNode>()) return true;
    if (const auto* x = e->as<E::ExcludeNode>()) {
      todo.push_back(x->expr.get());
      todo.push_back(x->exclude.get());
    } else if (const auto* r = e->as<E::RepeatNode>()) {
      todo.push_back(r->expr.get());
    } else if (const auto* s = e->as<E::SharedNode>()) {
      todo.push_back(s->expr.get());
    } else if (const auto* q = e->as<E::SeqNode>()) {
      for (const E& i : q->items) todo.push_back(&i);
    } else if (const auto* c = e->as<E::ChoiceNode>()) {
      for (const E& i : c->items) todo.push_back(&i);
    }
  }
  return false;
}

VocabPartitionCompileContext build_vocab_partition_compile_context(const grammar::GrammarDef& grammar,
                                                                   const vocab::Vocab& vocab) {
  (void)vocab;
  lexer::install_vocabulary_exact_state_certifier(&terminal_dwa::certify_vocabulary_exact_state_candidates);
  if (auto direct = build_vocab_partition_direct_mask_tokenizer(grammar)) {
    return {std::move(*direct), std::nullopt, false, true};
  }
  lexer::Tokenizer tokenizer = build_tokenizer(grammar);
  (void)tokenizer.isolate_start_state_and_drain_nullable_terminals();
  return {std::move(tokenizer), std::nullopt, false, false};
}

}  // namespace zorvane::compiler::vocab_partition
