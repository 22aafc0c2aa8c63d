// The common-atom entry: gates, the choice of suffix index, and the test
// that keeps preclasses only when they shrink the exact analysis four-fold.
#include <algorithm>
#include <chrono>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/common_atom/common_atom.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::terminal_dwa::equivalence::common_atom {

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr uint64_t kDefaultMaxTokens = 100000;

}  // namespace

uint64_t max_tokens() {
  const auto v = util::switches::l2p_common_atom_max_tokens();
  return v && *v >= kMinPreclassTokens ? *v : kDefaultMaxTokens;
}

std::vector<std::string_view> CommonAtomPreclasses::representative_tokens(
    std::span<const std::string_view> tokens) const {
  std::vector<std::string_view> out;
  out.reserve(classes.size());
  for (const auto& c : classes) {
    if (c.empty() || c.front() >= tokens.size()) {
      invariant::fail_internal_invariant("common-atom preclass without a representative token");
    }
    out.push_back(tokens[c.front()]);
  }
  return out;
}

std::set<std::vector<size_t>> CommonAtomPreclasses::expand_exact_classes(
    const std::set<std::vector<size_t>>& exact) const {
  std::set<std::vector<size_t>> out;
  for (const auto& cls : exact) {
    std::vector<size_t> members;
    for (size_t k : cls) {
      if (k >= classes.size()) invariant::fail_internal_invariant("common-atom preclass index out of range");
      members.insert(members.end(), classes[k].begin(), classes[k].end());
    }
    std::sort(members.begin(), members.end());
    out.insert(std::move(members));
  }
  return out;
}

std::optional<CommonAtomPreclasses> try_find_common_atom_preclasses_impl(const lexer::Tokenizer& tokenizer,
                                                                         const std::vector<bool>* group_filter,
                                                                         std::span<const std::string_view> tokens,
                                                                         std::optional<SuffixArgument> suffix) {
  if (util::switches::disable_l2p_common_atom_preclass()) return std::nullopt;
  const size_t n = tokens.size();
  if (n < kMinPreclassTokens || n > max_tokens()) return std::nullopt;
  for (auto t : tokens) {
    if (t.size() >= (uint64_t{1} << 32)) return std::nullopt;
  }
  if (group_filter == nullptr || group_filter->empty()) return std::nullopt;
  const auto active = static_cast<uint64_t>(std::count(group_filter->begin(), group_filter->end(), true));
  if (active < 2 || active > 64) return std::nullopt;
  const auto& exprs = tokenizer.exprs();
  if (!exprs) return std::nullopt;
  std::vector<std::pair<uint32_t, lexer::Expr>> terminals;
  for (size_t id = 0; id < group_filter->size(); ++id) {
    if (!(*group_filter)[id]) continue;
    if (id >= exprs->size()) return std::nullopt;
    terminals.emplace_back(static_cast<uint32_t>(id), (*exprs)[id].clone());
  }

  auto t = Clock::now();
  auto family = find_common_atom_family(terminals);
  if (!family) return std::nullopt;
  auto machine = build_trace_machine(std::move(family->atom), std::move(family->shapes));
  if (!machine) return std::nullopt;
  const double build_ms = ms_since(t);

  t = Clock::now();
  auto classes = classify_tokens(*machine, tokens, suffix);
  const double classify_ms = ms_since(t);
  if (classes.size() * 4 >= n) return std::nullopt;

  CommonAtomPreclasses out;
  out.classes = std::move(classes);
  out.active_terminals = active;
  out.atom_states = machine->tokenizer->num_states();
  out.build_ms = build_ms;
  out.classify_ms = classify_ms;
  return out;
}

std::optional<CommonAtomPreclasses> try_find_common_atom_preclasses_with_vocab(
    const lexer::Tokenizer& tokenizer, const std::vector<bool>* group_filter, std::span<const std::string_view> tokens,
    const vocab::Vocab& vocab, std::span<const size_t> token_positions) {
  std::optional<SuffixArgument> suffix;
  std::vector<uint64_t> mapped;
  // Handles held for the whole attempt, so the index outlives it even when
  // the vocabulary is dropped elsewhere.
  const auto view = vocab.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixView>();
  std::shared_ptr<const PreparedCommonAtomSuffixIndex> index;
  if (view) {
    mapped.reserve(token_positions.size());
    for (size_t p : token_positions) {
      if (p >= view->token_positions.size()) {
        invariant::fail_internal_invariant("token position outside the vocabulary's suffix view");
      }
      mapped.push_back(view->token_positions[p]);
    }
    suffix = SuffixArgument{view->index.get(), mapped};
  } else if ((index = vocab.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixIndex>())) {
    mapped.assign(token_positions.begin(), token_positions.end());
    suffix = SuffixArgument{index.get(), mapped};
  }
  return try_find_common_atom_preclasses_impl(tokenizer, group_filter, tokens, suffix);
}

}  // namespace zorvane::terminal_dwa::equivalence::common_atom
