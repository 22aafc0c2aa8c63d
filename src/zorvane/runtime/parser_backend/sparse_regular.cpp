#include "zorvane/runtime/parser_backend/sparse_regular.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "zorvane/parser_dwa/templates/compile_dfa/commit_split.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_labels.hpp"
#include "zorvane/runtime/parser_backend/link_grammar/link_grammar.hpp"
#include "zorvane/runtime/parser_backend/link_program/link_program.hpp"
#include "zorvane/runtime/parser_backend/template_embedding.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

namespace cd = parser_dwa::templates::compile_dfa;
using LabelDfa = finite_automata::unweighted_u32::dfa::DFA;
using finite_automata::unweighted_u32::Label;
using finite_automata::unweighted_u32::StateId;

// Per terminal: configuration symbol -> ascending successor symbols.
using SuccessorMap = std::map<uint32_t, std::vector<uint32_t>>;

bool coordinates_valid(const grammar::DirectRegularAutomaton& automaton, uint32_t terminal_count) {
  const size_t n = automaton.states.size();
  for (uint32_t s : automaton.start_states) {
    if (s >= n) return false;
  }
  for (const auto& state : automaton.states) {
    for (uint32_t e : state.epsilons) {
      if (e >= n) return false;
    }
    for (const auto& [terminal, targets] : state.transitions) {
      if (terminal >= terminal_count) return false;
      for (uint32_t k : targets) {
        if (k >= n) return false;
      }
    }
  }
  return true;
}

// Start 0, accepting state 1; one pop edge per entry into a middle state that
// pushes the entry's symbols. Entries with equal lists share the middle state.
LabelDfa terminal_template(const SuccessorMap& entries) {
  LabelDfa dfa = LabelDfa::new_();
  const StateId accept = dfa.add_state();
  dfa.states[accept].is_accepting = true;
  std::map<std::vector<uint32_t>, StateId> middles;
  for (const auto& [symbol, targets] : entries) {
    auto [it, fresh] = middles.try_emplace(targets, 0);
    if (fresh) {
      it->second = dfa.add_state();
      for (uint32_t s : targets) dfa.add_transition(it->second, cd::push_label(s), accept);
    }
    dfa.add_transition(0, static_cast<Label>(symbol), it->second);
  }
  return dfa;
}

// Every terminal enters the grammar and a return pops the one configuration
// symbol. The finish program is the completion, which for a nullable grammar
// also accepts the start configuration (symbol 0) alone.
Result<TemplateEmbedding> regular_embedding(const glr::GLRTable& table, const TemplateParser& parser) {
  const artifact::SharedCommitTemplateDfas& completion = parser.completion_template;
  const bool nullable = table.embedded_start_nullable() ||
                        parser.completion->probe_top_first(std::vector<uint32_t>{0}).kind ==
                            parser_dwa::templates::admissibility::ProbeOutcome::Kind::Admitted;
  artifact::SharedCommitTemplateDfas finish = completion;
  if (nullable) {
    auto action = link_program::action_nfa(*completion);
    if (!action) return std::unexpected(Error::compilation(std::move(action.error())));
    const std::vector<link_program::ActionNfa> parts{std::move(*action), link_program::nullable_return(0)};
    auto linked = link_program::compile(parts);
    if (!linked) return std::unexpected(Error::compilation(std::move(linked.error())));
    finish = std::make_shared<const artifact::CommitTemplateDfas>(std::move(*linked));
  }
  std::set<uint32_t> entries;
  for (uint32_t t = 0; t < table.num_terminals; ++t) entries.insert(entries.end(), t);
  auto embedding = TemplateEmbedding::create(nullable, 1, std::move(entries), std::move(finish), parser.state_count);
  if (!embedding) return std::unexpected(Error::compilation(std::move(embedding.error())));
  return std::move(*embedding);
}

}  // namespace

Result<SparseRegularTemplates> sparse_regular_templates(
    const grammar::DirectRegularAutomaton& automaton, uint32_t terminal_count) {
  const size_t n = automaton.states.size();
  // Symbols run up to n; from 0x7FFFFFFE on a pop label would read as DEFAULT
  // and a larger one as a push, so such alphabets are refused outright.
  if (n > cd::kMaxStackSymbol) {
    return std::unexpected(Error::compilation("regular stack alphabet too large"));
  }
  if (!coordinates_valid(automaton, terminal_count)) {
    return std::unexpected(Error::compilation("invalid sparse regular automaton coordinate"));
  }

  std::vector<SuccessorMap> per_terminal(terminal_count);
  std::vector<uint32_t> accepting;
  // Closure membership by generation stamp: no O(n) clear per configuration.
  std::vector<uint32_t> seen_in(n, 0);
  std::vector<uint32_t> worklist;
  std::map<uint32_t, std::vector<uint32_t>> successors;  // terminal -> symbols
  for (uint32_t j = 0; j <= n; ++j) {
    const uint32_t stamp = j + 1;
    worklist.clear();
    successors.clear();
    if (j == 0) {
      worklist.assign(automaton.start_states.begin(), automaton.start_states.end());
    } else {
      worklist.push_back(j - 1);
    }
    bool is_accepting = false;
    while (!worklist.empty()) {
      const uint32_t q = worklist.back();
      worklist.pop_back();
      if (q >= n) return std::unexpected(Error::compilation("invalid sparse regular state"));
      if (seen_in[q] == stamp) continue;
      seen_in[q] = stamp;
      const auto& state = automaton.states[q];
      is_accepting = is_accepting || state.is_accepting;
      for (const auto& [terminal, targets] : state.transitions) {
        auto& list = successors[terminal];
        for (uint32_t k : targets) list.push_back(k + 1);
      }
      worklist.insert(worklist.end(), state.epsilons.begin(), state.epsilons.end());
    }
    if (is_accepting) accepting.push_back(j);
    for (auto& [terminal, list] : successors) {
      if (list.empty()) continue;
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      per_terminal[terminal].emplace(j, std::move(list));
    }
  }

  SparseRegularTemplates out;
  out.stack_symbol_count = static_cast<uint32_t>(n + 1);
  out.terminal_templates.reserve(terminal_count);
  // These automata have no DEFAULT edge, so no specialisation precedes the split.
  for (uint32_t t = 0; t < terminal_count; ++t) {
    auto split = cd::try_split_commit_template_dfas(terminal_template(per_terminal[t]));
    if (!split) {
      return std::unexpected(
          Error::compilation("regular template did not satisfy the split phase contract"));
    }
    out.terminal_templates.push_back(
        std::make_shared<const artifact::CommitTemplateDfas>(std::move(*split)));
  }

  LabelDfa completion = LabelDfa::new_();
  const StateId accept = completion.add_state();
  completion.states[accept].is_accepting = true;
  for (uint32_t j : accepting) completion.add_transition(0, static_cast<Label>(j), accept);
  auto split = cd::try_split_commit_template_dfas(completion);
  if (!split) {
    return std::unexpected(Error::compilation("regular completion template failed phase contract"));
  }
  out.completion = std::move(*split);
  return out;
}

Result<PreparedTemplateParser> prepare_sparse_regular(const glr::GLRTable& table,
                                                     const grammar::DirectRegularAutomaton& regular,
                                                     std::optional<uint32_t> link_terminal, bool check_coordinate) {
  auto sparse = sparse_regular_templates(regular, table.num_terminals);
  if (!sparse) return std::unexpected(std::move(sparse.error()));
  if (check_coordinate && sparse->stack_symbol_count != table.num_states) {
    return std::unexpected(
        Error::compilation("template conversion would change a composed parser's stack coordinate"));
  }
  // The completion's POP automaton is the domain whose start edges name the
  // accepting stack symbols of the stack-effect summary.
  LabelDfa completion_domain = sparse->completion.pop;
  auto parser = compile_parser(sparse->stack_symbol_count, table.num_terminals, table.skip_terminals,
                               sparse->terminal_templates, std::move(sparse->completion));
  if (!parser) return std::unexpected(std::move(parser.error()));
  auto embedding = regular_embedding(table, **parser);
  if (!embedding) return std::unexpected(std::move(embedding.error()));
  (*parser)->embedding = std::make_shared<const TemplateEmbedding>(std::move(*embedding));
  auto link = LinkGrammar::from_compiler_table(table, link_terminal);
  if (!link) return std::unexpected(Error::compilation(std::move(link.error())));
  if (*link) {
    // Effects that cannot be summarised are left absent; that is no error.
    auto effects = boundary::CompilerEffects::from_regular_programs(sparse->terminal_templates, completion_domain,
                                                                    sparse->stack_symbol_count);
    LinkGrammar grammar = ***link;
    grammar.set_stack_effects(effects ? std::optional(std::move(*effects)) : std::nullopt);
    (*parser)->link_grammar = std::make_shared<const LinkGrammar>(std::move(grammar));
  }
  PreparedTemplateParser out;
  out.parser = std::move(*parser);
  out.templates = std::move(sparse->terminal_templates);
  out.source_state_count = table.num_states;
  out.source_terminal_count = table.num_terminals;
  return out;
}

}  // namespace zorvane::runtime::parser_backend
