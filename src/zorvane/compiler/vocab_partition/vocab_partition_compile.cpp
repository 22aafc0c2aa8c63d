#include "zorvane/compiler/vocab_partition/vocab_partition_compile.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "zorvane/compiler/compile_pool.hpp"
#include "zorvane/compiler/dynamic_road/macro_join.hpp"
#include "zorvane/compiler/transforms/transform_chains.hpp"
#include "zorvane/compiler/vocab_partition/compile_context.hpp"
#include "zorvane/dwa_merge/global_id_map.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/terminal_dwa/classify/follow_sets.hpp"
#include "zorvane/terminal_dwa/classify/terminal_coloring.hpp"
#include "zorvane/terminal_dwa/families/families_driver.hpp"
#include "zorvane/terminal_dwa/families/global_max_length.hpp"
#include "zorvane/terminal_dwa/families/schemes.hpp"
#include "zorvane/terminal_dwa/l1/flat_transition_table.hpp"
#include "zorvane/terminal_dwa/l1/identity_order.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler::vocab_partition {
namespace {

using artifact::ManyToOneIdMap;
using Clock = std::chrono::steady_clock;
using grammar::GrammarDef;

constexpr size_t kMaxLiteralBytes = 64;
constexpr uint64_t kDedicatedTopology = 100000;

// Memoised expansion of one nonterminal to its literal (explicit stack: a
// user grammar may nest deeply). State 1 marks a nonterminal being expanded
// or one that failed, so recursion and later references yield none.
std::optional<std::vector<uint8_t>> expand_literal(const GrammarDef& g, uint32_t start) {
  const uint32_t n = g.num_nonterminals();
  if (start >= n) return std::nullopt;
  std::vector<std::vector<size_t>> rules_of(n);
  for (size_t i = 0; i < g.rules.size(); ++i) rules_of[g.rules[i].lhs].push_back(i);
  std::map<uint32_t, const grammar::Terminal*> terminals;
  for (const grammar::Terminal& t : g.terminals) terminals.emplace(t.id(), &t);
  std::vector<uint8_t> state(n, 0);
  std::vector<std::optional<std::vector<uint8_t>>> memo(n);
  struct Frame {
    uint32_t nt;
    size_t pos = 0;
    std::vector<uint8_t> bytes;
  };
  std::vector<Frame> stack;
  // Enters `nt`: returns whether a frame was pushed; otherwise `out` holds
  // its (memoised or failed) result.
  auto enter = [&](uint32_t nt, std::optional<std::vector<uint8_t>>& out) {
    if (nt >= n || state[nt] == 1) {
      out = std::nullopt;
      return false;
    }
    if (state[nt] == 2) {
      out = memo[nt];
      return false;
    }
    if (rules_of[nt].size() != 1) {
      out = std::nullopt;
      return false;
    }
    state[nt] = 1;
    stack.push_back(Frame{nt, 0, {}});
    return true;
  };
  std::optional<std::vector<uint8_t>> result;
  if (!enter(start, result)) return result;
  // The value handed back to the frame below when a child frame ends.
  std::optional<std::optional<std::vector<uint8_t>>> returned;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::vector<grammar::Symbol>& rhs = g.rules[rules_of[f.nt].front()].rhs;
    bool failed = false;
    if (returned) {
      if (!*returned) {
        failed = true;
      } else {
        f.bytes.insert(f.bytes.end(), (*returned)->begin(), (*returned)->end());
        failed = f.bytes.size() > kMaxLiteralBytes;
      }
      returned.reset();
    }
    bool pushed = false;
    while (!failed && f.pos < rhs.size()) {
      const grammar::Symbol sym = rhs[f.pos++];
      if (sym.is_nonterminal()) {
        std::optional<std::vector<uint8_t>> child;
        if (enter(sym.id, child)) {
          pushed = true;
          break;
        }
        if (!child) {
          failed = true;
          break;
        }
        f.bytes.insert(f.bytes.end(), child->begin(), child->end());
      } else {
        auto it = terminals.find(sym.id);
        const auto* lit = it == terminals.end() ? nullptr : it->second->as<grammar::Terminal::Literal>();
        if (lit == nullptr) {
          failed = true;
          break;
        }
        f.bytes.insert(f.bytes.end(), lit->bytes.begin(), lit->bytes.end());
      }
      if (f.bytes.size() > kMaxLiteralBytes) failed = true;
    }
    if (pushed) continue;
    // `f` ends here: failed (keeps state 1) or complete.
    std::optional<std::vector<uint8_t>> value;
    if (!failed) {
      state[f.nt] = 2;
      memo[f.nt] = f.bytes;
      value = std::move(f.bytes);
    }
    stack.pop_back();
    if (stack.empty()) return value;
    returned = std::move(value);
  }
  return std::nullopt;
}

ManyToOneIdMap singleton_literal_partition(const std::vector<uint8_t>& literal, const vocab::Vocab& vocab) {
  std::vector<std::vector<uint8_t>> substrings{{}};
  for (size_t i = 0; i < literal.size(); ++i) {
    for (size_t k = 1; i + k <= literal.size(); ++k) {
      substrings.emplace_back(literal.begin() + static_cast<std::ptrdiff_t>(i),
                              literal.begin() + static_cast<std::ptrdiff_t>(i + k));
    }
  }
  std::ranges::sort(substrings);
  substrings.erase(std::unique(substrings.begin(), substrings.end()), substrings.end());
  ManyToOneIdMap out;
  auto add_class = [&](std::vector<uint32_t> members) {
    out.representative_original_ids.push_back(members.front());
    out.internal_to_originals.push_back(std::move(members));
  };
  if (auto groups = terminal_dwa::l1::cached_l1_exact_token_groups(vocab, substrings)) {
    std::vector<uint32_t> covered;
    for (const auto& g : *groups) covered.insert(covered.end(), g.begin(), g.end());
    std::ranges::sort(covered);
    covered.erase(std::unique(covered.begin(), covered.end()), covered.end());
    if (covered.size() != vocab.entries().size()) {
      std::vector<uint32_t> rest;
      for (uint32_t id : vocab.entries().ids()) {
        if (!std::ranges::binary_search(covered, id)) rest.push_back(id);
      }
      add_class(std::move(rest));
    }
    for (auto& g : *groups) {
      if (!g.empty()) add_class(std::move(g));
    }
    return out;
  }
  std::map<std::vector<uint8_t>, uint32_t> class_of;
  std::optional<uint32_t> other;
  for (const vocab::VocabEntry e : vocab.entries()) {
    std::vector<uint8_t> bytes(e.bytes.begin(), e.bytes.end());
    const bool sub = bytes.size() <= literal.size() && std::ranges::binary_search(substrings, bytes);
    std::optional<uint32_t>* slot = nullptr;
    std::optional<uint32_t> found;
    if (sub) {
      auto it = class_of.find(bytes);
      if (it != class_of.end()) found = it->second;
    } else {
      slot = &other;
      found = other;
    }
    if (found) {
      out.internal_to_originals[*found].push_back(e.id);
      continue;
    }
    const auto c = static_cast<uint32_t>(out.internal_to_originals.size());
    add_class({e.id});
    if (slot != nullptr) {
      *slot = c;
    } else {
      class_of.emplace(std::move(bytes), c);
    }
  }
  return out;
}

// The vocabulary-token map of the terminal DWA families: each family's
// classes, refined together when both exist; every token its own class
// when neither does.
ManyToOneIdMap compact_partition(const terminal_dwa::families::FamiliesRequest& request) {
  const terminal_dwa::families::TerminalDwaFamilies families =
      terminal_dwa::families::build_terminal_dwa_families_with_precomputed_global_max_length(request);
  std::vector<const artifact::InternalIdMap*> maps;
  if (families.l1_family) maps.push_back(&families.l1_family->id_map);
  if (families.l2p_family) maps.push_back(&families.l2p_family->id_map);
  const vocab::Vocab& vocab = *request.vocab;
  if (maps.empty()) {
    ManyToOneIdMap out;
    for (uint32_t id : vocab.entries().ids()) {
      out.internal_to_originals.push_back({id});
      out.representative_original_ids.push_back(id);
    }
    return out;
  }
  artifact::InternalIdMap merged =
      maps.size() == 1 ? *maps.front()
                       : dwa_merge::merge_internal_id_maps_only(maps, request.tokenizer->num_states(), vocab.max_token_id());
  merged.materialize_deferred_vocab_singletons();
  ManyToOneIdMap map = std::move(merged.vocab_tokens);
  // Every vocabulary token belongs to a class: the dynamic mask engine walks
  // only the classes, so a token the families leave unmapped becomes a class
  // of its own (in ascending id order) and keeps its own answer.
  std::vector<bool> seen(size_t{vocab.max_token_id()} + 1, false);
  for (const auto& members : map.internal_to_originals) {
    for (uint32_t t : members) {
      if (t < seen.size()) seen[t] = true;
    }
  }
  for (uint32_t id : vocab.entries().ids()) {
    if (seen[id]) continue;
    const auto c = static_cast<uint32_t>(map.internal_to_originals.size());
    map.internal_to_originals.push_back({id});
    map.representative_original_ids.push_back(id);
    if (!map.original_to_internal.empty()) {
      if (map.original_to_internal.size() <= id) map.original_to_internal.resize(size_t{id} + 1, artifact::kUnmapped);
      map.original_to_internal[id] = c;
    }
  }
  return map;
}

}  // namespace

std::optional<std::vector<uint8_t>> singleton_literal_language_bytes(const GrammarDef& grammar) {
  return expand_literal(grammar, grammar.start);
}

bool automatic_partition_is_dedicated(const std::optional<std::string>& env, bool direct_mask, uint64_t topology) {
  if (!env) return direct_mask || topology >= kDedicatedTopology;
  std::string v = *env;
  const auto first = v.find_first_not_of(" \t\n\r\f\v");
  v = first == std::string::npos ? std::string() : v.substr(first, v.find_last_not_of(" \t\n\r\f\v") - first + 1);
  std::ranges::transform(v, v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return !(v.empty() || v == "0" || v == "false");
}

Result<ManyToOneIdMap> compile_vocab_partition_owned(GrammarDef grammar, const vocab::Vocab& vocab,
                                                     VocabPartitionStrategy strategy) {
  const bool profile = util::switches::profile_compile_summary_on();
  const auto start = Clock::now();
  auto prepared_r = prepare_grammar_for_vocab_partition(std::move(grammar));
  if (!prepared_r) return std::unexpected(std::move(prepared_r.error()));
  const GrammarDef prepared = std::move(*prepared_r);
  const double grammar_prepare_ms = util::elapsed_ms(start);

  if (!util::switches::disable_singleton_literal_vocab_partition() && !prepared.ignore_terminal &&
      !prepared.requires_global_terminal_observation) {
    if (auto literal = singleton_literal_language_bytes(prepared)) {
      const auto t = Clock::now();
      ManyToOneIdMap map = singleton_literal_partition(*literal, vocab);
      if (profile) {
        util::ProfileLine("vocab_partition_singleton_literal")
            .kv("bytes", literal->size())
            .kv("classes", map.num_internal())
            .ms("grammar_prepare_ms", grammar_prepare_ms)
            .ms("partition_ms", util::elapsed_ms(t))
            .emit();
      }
      return map;
    }
  }

  terminal_dwa::families::prepare_vocab_for_terminal_dwa(vocab);
  auto closure = [&]() -> ManyToOneIdMap {
    struct ContextLane {
      VocabPartitionCompileContext context;
      std::shared_ptr<const std::vector<uint32_t>> flat;
      ManyToOneIdMap state_map;
      double context_ms = 0, flat_ms = 0, max_length_ms = 0;
    };
    struct AnalysisLane {
      glr::AnalyzedGrammar analyzed;
      terminal_dwa::DisallowedFollows disallowed;
      double analysis_ms = 0;
    };
    auto [ctx, an] = macro_join(
        "vocab_partition_frontend",
        [&] {
          auto t = Clock::now();
          VocabPartitionCompileContext context = build_vocab_partition_compile_context(prepared, vocab);
          const double context_ms = util::elapsed_ms(t);
          t = Clock::now();
          auto flat = std::make_shared<const std::vector<uint32_t>>(
              terminal_dwa::l1::build_flat_transition_table(context.tokenizer));
          const double flat_ms = util::elapsed_ms(t);
          t = Clock::now();
          ManyToOneIdMap state_map = terminal_dwa::families::build_global_max_length_state_map_with_initial(
              context.tokenizer, vocab, context.initial_state_map ? &*context.initial_state_map : nullptr);
          const double max_length_ms = util::elapsed_ms(t);
          return ContextLane{std::move(context), std::move(flat), std::move(state_map), context_ms, flat_ms,
                             max_length_ms};
        },
        [&] {
          const auto t = Clock::now();
          AnalysisLane lane{glr::AnalyzedGrammar::from_grammar_def(prepared), {}, 0};
          const auto ever = terminal_dwa::compute_allowed_follow_sets(lane.analyzed).first;
          lane.disallowed = terminal_dwa::disallowed_follows_from_ever_allowed(ever, lane.analyzed.num_terminals);
          lane.analysis_ms = util::elapsed_ms(t);
          return lane;
        });
    const auto t = Clock::now();
    const uint64_t topology = uint64_t{an.analyzed.num_terminals} * ctx.context.tokenizer.num_states();
    bool dedicated = false;
    switch (strategy) {
      case VocabPartitionStrategy::Automatic:
        dedicated = automatic_partition_is_dedicated(util::switches::vocab_partition_dedicated(),
                                                     ctx.context.direct_mask, topology);
        break;
      case VocabPartitionStrategy::Compact:
        dedicated = false;
        break;
      default:
        dedicated = true;
        break;
    }
    terminal_dwa::families::FamiliesRequest rq;
    rq.tokenizer = &ctx.context.tokenizer;
    rq.vocab = &vocab;
    rq.coloring = terminal_dwa::classify::TerminalColoring::identity(an.analyzed.num_terminals);
    rq.ignore_terminal = prepared.ignore_terminal;
    rq.grammar = &prepared;
    rq.disallowed_follows = &an.disallowed;
    rq.flat_transition_table = ctx.flat;
    rq.state_map = &ctx.state_map;
    rq.synthesis_plan = ctx.context.synthesis_plan;
    // Both strategies run the compact builder: the dedicated one is not
    // built yet, and the compact partition is never coarser than sound.
    ManyToOneIdMap map = compact_partition(rq);
    if (profile) {
      util::ProfileLine("vocab_partition_stages")
          .ms("grammar_prepare_ms", grammar_prepare_ms)
          .ms("context_ms", ctx.context_ms)
          .ms("analysis_ms", an.analysis_ms)
          .ms("flat_ms", ctx.flat_ms)
          .ms("max_length_ms", ctx.max_length_ms)
          .ms("partition_ms", util::elapsed_ms(t))
          .kv("tokenizer_states", ctx.context.tokenizer.num_states())
          .kv("terminals", prepared.terminals.size())
          .kv("topology", topology)
          .kv("direct_mask", ctx.context.direct_mask ? "true" : "false")
          .kv("dedicated", dedicated ? "true" : "false")
          .emit();
    }
    return map;
  };
  return install(COMPILE_THREAD_POOL, closure);
}

}  // namespace zorvane::compiler::vocab_partition
