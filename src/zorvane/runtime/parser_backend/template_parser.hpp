// `TemplateParser`: the table-free parser of a constraint. For every terminal
// it holds an admission domain (`TemplateDomain`), a small automaton over
// stack symbols read from the top downward that decides whether the terminal
// can be taken; the completion domain decides whether the input may end.
//
// Certificate rows answer most questions from the top symbol alone: for top
// symbol t, bit x of `possible[t]` is clear only when no stack with top t
// admits x, and bit x of `unconditional[t]` is set when every such stack
// does. Rows have `terminal_count` + 1 bits; bit `terminal_count` is the end
// of input. A top symbol past the end of a table carries no certificate.
// Only stacks whose terminal is possible but not unconditional are walked.
//
// End of input: the index `terminal_count` in terminal sets and rows, the
// value `kEnd` in single-terminal queries.
//
// Ownership and threads: built once, then shared read-only (the constraint,
// its clones and states hold `std::shared_ptr<const TemplateParser>`). The
// queries take no lock; the three counters are relaxed atomic statistics,
// maintained only when `ZORVANE_PROFILE_TEMPLATE_BACKEND` was present at
// construction. `preserve_start_nullable` needs the only reference.
//
// A query on a stack set that holds no stack answers not admitted. Queries
// return no errors.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/glr/gss/leveled_gss.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/parser_dwa/templates/admissibility/template_domain.hpp"

namespace zorvane::runtime::parser_backend {

using parser_dwa::templates::admissibility::SharedTemplateDomain;
using parser_dwa::templates::admissibility::TemplateDomain;

// Built by the composition and linking code; a plain parser holds none.
struct TemplateComposition;
struct TemplateEmbedding;
class LinkGrammar;

struct TemplateParser {
  static constexpr uint32_t kEnd = 0xFFFFFFFFu;

  uint32_t state_count = 0;     // stack symbols are below this bound
  uint32_t terminal_count = 0;  // terminal ids 0 .. terminal_count - 1
  std::set<uint32_t> skip_terminals;
  artifact::SharedCommitTemplateDfas completion_template;
  std::shared_ptr<const TemplateComposition> composition;  // composed parsers only
  std::shared_ptr<const TemplateEmbedding> embedding;
  std::shared_ptr<const LinkGrammar> link_grammar;
  // One per terminal; terminals with identical relations share one object.
  std::vector<SharedTemplateDomain> domains;
  SharedTemplateDomain completion;
  std::vector<lexer::BitSet> possible;       // one row per stack symbol
  std::vector<lexer::BitSet> unconditional;  // one row per stack symbol
  bool profile = false;
  mutable std::atomic<uint64_t> advances{0};
  mutable std::atomic<uint64_t> admissions{0};
  mutable std::atomic<uint64_t> completions{0};

  TemplateParser() = default;
  TemplateParser(const TemplateParser&) = delete;
  TemplateParser& operator=(const TemplateParser&) = delete;

  // Whether the stacks admit at least one terminal of `terminals` (bit
  // `terminal_count` asks for the end of input).
  template <class A>
  bool admits_any(const glr::LeveledGSS<A>& stacks, const lexer::BitSet& terminals) const;
  // The same for one explicit stack, bottom first.
  bool admits_flat_any(std::span<const uint32_t> stack, const lexer::BitSet& terminals) const;
  // One terminal (or kEnd) on stacks whose control terminals are closed.
  template <class A>
  bool admits_control_closed(const glr::LeveledGSS<A>& stacks, uint32_t terminal) const;
  // The subset of `terminals` that the stacks admit, of the same bit length.
  template <class A>
  lexer::BitSet admitted(const glr::LeveledGSS<A>& stacks, const lexer::BitSet& terminals) const;
  // Whether the input may end here.
  template <class A>
  bool finished(const glr::LeveledGSS<A>& stacks) const;

  // Makes the completion accept the stack that holds only symbol 0, and
  // recomputes the certificate rows. Broken invariants unwind ("validated
  // finite completion relation", "nullable completion must remain finite",
  // "validated nullable completion domain"); the parser changes only when
  // every step succeeded.
  void preserve_start_nullable();

 private:
  void count(std::atomic<uint64_t>& counter) const {
    if (profile) counter.fetch_add(1, std::memory_order_relaxed);
  }
  const TemplateDomain* domain_of(uint32_t row) const;
  template <class A>
  bool matches_gss(const glr::LeveledGSS<A>& stacks, const TemplateDomain& domain) const;
};

using SharedTemplateParser = std::shared_ptr<const TemplateParser>;

}  // namespace zorvane::runtime::parser_backend
