// The tokenizer a vocabulary-partition compile classifies tokens against.
//
// Three tiers are tried in order, each falling back to the next:
//   1. a structural pair from the synthetic tokenizer plan — not available
//      in this build (there is no synthetic planner yet), so the context
//      never carries a partition-local synthesis plan or an initial state
//      map;
//   2. a direct vocabulary-mask tokenizer, attempted only for grammars with
//      an intersection inside some expression terminal; bounded-code mask
//      components cannot be prepared in this build, so the attempt always
//      ends without a tokenizer (after its preflight and profile line);
//   3. the ordinary partitioned tokenizer of the grammar, with its start
//      state isolated and nullable terminals drained.
//
// Never fails: a failed tier falls through; the last tier's builder unwinds
// on a broken invariant like every tokenizer build.
// Threads: runs on the calling thread; the builders use the current pool.
#pragma once

#include <memory>
#include <optional>

#include "zorvane/artifact/id_map.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::compiler::vocab_partition {

struct VocabPartitionCompileContext {
  lexer::Tokenizer tokenizer;
  // Full-tokenizer states to synthesized-state classes (structural tier).
  std::optional<artifact::ManyToOneIdMap> initial_state_map;
  // Whether a partition-local synthesis plan goes with the tokenizer.
  bool synthesis_plan = false;
  bool direct_mask = false;
};

VocabPartitionCompileContext build_vocab_partition_compile_context(const grammar::GrammarDef& grammar,
                                                                   const vocab::Vocab& vocab);

// Whether the expression holds an intersection anywhere (inside exclusions,
// repeats, shared nodes, sequences and choices too).
bool expression_contains_intersection(const lexer::Expr& expr);

}  // namespace zorvane::compiler::vocab_partition
