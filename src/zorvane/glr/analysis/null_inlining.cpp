#include "zorvane/glr/analysis/null_inlining.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "zorvane/glr/analysis/grammar_sets.hpp"
#include "zorvane/glr/analysis/rule_dedup.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/util/timing.hpp"

namespace zorvane::glr {

namespace {

using Clock = std::chrono::steady_clock;

bool profile_enabled() {
  return util::switches::profile_compile() ||
         util::switches::profile_compile_summary();
}

void profile_line(bool on, std::string_view stage, Clock::time_point t, size_t before,
                  size_t after, const std::string& details) {
  if (!on) return;
  const std::string line =
      fmt::format("[zorvane-profile] inline_null_productions stage={} ms={:.3f} rules_before={} "
                  "rules_after={}{}\n",
                  stage, util::ms_since(t), before, after, details);
  std::fputs(line.c_str(), stderr);
}

// Working data of the run-compression stage.
struct CompressState {
  const std::set<uint32_t>& nullable;
  const std::set<uint32_t>& nonempty;
  const std::map<uint32_t, std::vector<std::vector<Symbol>>>& alternatives;
  uint32_t counter;
  std::vector<Rule> output;
  std::map<uint32_t, uint32_t> memo;
  size_t depth = 0;

  bool is_nullable_nt(const Symbol& s) const {
    return is_nonterminal(s) && nullable.contains(s.id);
  }

  uint32_t fresh() {
    check_nonterminal_id(counter);
    return counter++;
  }

  // Nesting follows the user's grammar, so it is bounded instead of trusting
  // the call stack.
  struct DepthGuard {
    CompressState& s;
    explicit DepthGuard(CompressState& state) : s(state) {
      if (++s.depth > kMaxCounterpartDepth) {
        invariant::fail_compilation_resource_limit(fmt::format(
            "null-production inlining nests more than {} optional nonterminals",
            kMaxCounterpartDepth));
      }
    }
    ~DepthGuard() { --s.depth; }
  };

  std::optional<Symbol> counterpart(const Symbol& x) {
    if (!is_nullable_nt(x)) return x;
    const uint32_t a = x.id;
    if (!nonempty.contains(a)) return std::nullopt;
    if (auto it = memo.find(a); it != memo.end()) return nonterminal_symbol(it->second);
    auto alts = alternatives.find(a);
    if (alts == alternatives.end()) return std::nullopt;
    DepthGuard guard(*this);
    const uint32_t plus = fresh();
    memo[a] = plus;
    bool appended = false;
    for (const std::vector<Symbol>& alpha : alts->second) {
      if (alpha.empty()) continue;
      bool all_nullable = true;
      for (const Symbol& s : alpha) all_nullable = all_nullable && is_nullable_nt(s);
      if (all_nullable) {
        if (auto t = build_tree(alpha)) {
          output.push_back(Rule{plus, {nonterminal_symbol(*t)}});
          appended = true;
        }
      } else {
        output.push_back(Rule{plus, alpha});
        appended = true;
      }
    }
    if (!appended) {
      memo.erase(a);
      return std::nullopt;
    }
    return nonterminal_symbol(plus);
  }

  // A fresh nonterminal deriving every non-empty combination of `list`
  // (kept in order), two children per node at most.
  std::optional<uint32_t> build_tree(std::span<const Symbol> list) {
    if (list.empty()) return std::nullopt;
    std::vector<Symbol> parts;
    for (const Symbol& s : list) {
      if (auto c = counterpart(s)) parts.push_back(*c);
    }
    if (parts.empty()) return std::nullopt;
    if (parts.size() <= 2) return emit_node(parts);
    // A longer list is a head leaf joined to the tree of the rest. The rest
    // nests to the right, so the chain is built with a loop: leaves first in
    // list order, then the last pair, then the joins from the inside out,
    // which hands out ids exactly as the recursive definition does.
    std::vector<uint32_t> heads;
    for (size_t i = 0; i + 2 < parts.size(); ++i) heads.push_back(emit_node({&parts[i], 1}));
    uint32_t rest = emit_node({&parts[parts.size() - 2], 2});
    for (size_t i = heads.size(); i-- > 0;) {
      const Symbol pair[2] = {nonterminal_symbol(heads[i]), nonterminal_symbol(rest)};
      rest = emit_node(pair);
    }
    return rest;
  }

  // A node over one or two non-nullable symbols: one rule per non-empty
  // subset, in mask order.
  uint32_t emit_node(std::span<const Symbol> parts) {
    const uint32_t t = fresh();
    const uint32_t masks = (1u << parts.size()) - 1;
    for (uint32_t g = 1; g <= masks; ++g) {
      Rule r{t, {}};
      for (size_t j = 0; j < parts.size(); ++j) {
        if (g & (1u << j)) r.rhs.push_back(parts[j]);
      }
      output.push_back(std::move(r));
    }
    return t;
  }
};

std::vector<Rule> compress_nullable_runs_with_optional_tree(std::span<const Rule> rules,
                                                            uint32_t n, bool prof) {
  const auto t0 = Clock::now();
  auto t = Clock::now();
  const size_t in = rules.size();
  const std::set<uint32_t> nullable = compute_nullable(rules, n);
  profile_line(prof, "compress_compute_nullable", t, in, in,
               fmt::format(" nullable_count={}", nullable.size()));
  if (nullable.empty()) {
    profile_line(prof, "compress_nullable_runs_with_optional_tree", t0, in, in,
                 fmt::format(" nullable_count=0 run_count=0 max_run_len=0 output_rules={} "
                             "shortcut=nullable_empty",
                             in));
    return std::vector<Rule>(rules.begin(), rules.end());
  }
  t = Clock::now();
  std::vector<std::vector<std::pair<size_t, size_t>>> runs(rules.size());
  size_t run_count = 0;
  size_t max_run = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    runs[i] = find_nullable_runs(rules[i].rhs, nullable);
    run_count += runs[i].size();
    for (auto [f, l] : runs[i]) max_run = std::max(max_run, l - f + 1);
  }
  const std::string base = fmt::format(" nullable_count={} run_count={} max_run_len={}",
                                       nullable.size(), run_count, max_run);
  profile_line(prof, "compress_run_scan", t, in, in, base);
  if (run_count == 0) {
    profile_line(prof, "compress_nullable_runs_with_optional_tree", t0, in, in,
                 fmt::format(" nullable_count={} run_count=0 max_run_len=0 output_rules={} "
                             "shortcut=no_runs",
                             nullable.size(), in));
    return std::vector<Rule>(rules.begin(), rules.end());
  }
  t = Clock::now();
  const std::set<uint32_t> nonempty = compute_nonempty_productive(rules, n);
  profile_line(prof, "compress_compute_nonempty_productive", t, in, in,
               fmt::format("{} nonempty_productive_count={}", base, nonempty.size()));
  t = Clock::now();
  std::map<uint32_t, std::vector<std::vector<Symbol>>> alternatives;
  for (const Rule& r : rules) alternatives[r.lhs].push_back(r.rhs);
  profile_line(prof, "compress_build_by_lhs", t, in, in,
               fmt::format("{} lhs_count={}", base, alternatives.size()));
  t = Clock::now();
  // Fresh ids start at `n` as well as past the rules: callers pass a bound that
  // covers ids without rules (such as an unused start), which must not be reused.
  CompressState state{nullable, nonempty, alternatives, std::max(nonterminal_bound(rules), n), {}, {}};
  for (size_t i = 0; i < rules.size(); ++i) {
    if (runs[i].empty()) {
      state.output.push_back(rules[i]);
      continue;
    }
    std::vector<Symbol> s = rules[i].rhs;
    for (auto it = runs[i].rbegin(); it != runs[i].rend(); ++it) {
      const auto [first, last] = *it;
      std::vector<Symbol> removed(s.begin() + first, s.begin() + last + 1);
      s.erase(s.begin() + first, s.begin() + last + 1);
      if (auto tree = state.build_tree(removed)) {
        const uint32_t o = state.fresh();
        state.output.push_back(Rule{o, {nonterminal_symbol(*tree)}});
        state.output.push_back(Rule{o, {}});
        s.insert(s.begin() + first, nonterminal_symbol(o));
      }
    }
    state.output.push_back(Rule{rules[i].lhs, std::move(s)});
  }
  const size_t emitted = state.output.size();
  profile_line(prof, "compress_tree_build_and_emit", t, in, emitted,
               fmt::format("{} output_rules={} fresh_nt_upper_bound={}", base, emitted,
                           state.counter));
  t = Clock::now();
  std::vector<Rule> out = std::move(state.output);
  dedup_rules(out);
  const std::string done = fmt::format("{} output_rules={}", base, out.size());
  profile_line(prof, "compress_final_dedup_rules", t, emitted, out.size(), done);
  profile_line(prof, "compress_nullable_runs_with_optional_tree", t0, in, out.size(), done);
  return out;
}

struct RuleHash {
  size_t operator()(const Rule& r) const { return hash_rule_key(r.lhs, r.rhs); }
};

Result<std::vector<Rule>> inline_null_productions_exhaustive(std::span<const Rule> rules,
                                                             bool prof) {
  const auto t0 = Clock::now();
  auto t = Clock::now();
  const size_t in = rules.size();
  const std::set<uint32_t> nullable = compute_nullable(rules, nonterminal_bound(rules));
  profile_line(prof, "exhaustive_compute_nullable", t, in, in,
               fmt::format(" nullable_count={}", nullable.size()));
  if (nullable.empty()) {
    profile_line(prof, "inline_null_productions_exhaustive", t0, in, in,
                 fmt::format(" nullable_count=0 scanned_rules=0 total_nullable_positions=0 "
                             "max_nullable_positions=0 output_rules={} shortcut=nullable_empty",
                             in));
    return std::vector<Rule>(rules.begin(), rules.end());
  }
  t = Clock::now();
  std::vector<std::vector<uint32_t>> positions(rules.size());
  size_t total = 0;
  size_t most = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    for (uint32_t p = 0; p < rules[i].rhs.size(); ++p) {
      const Symbol& s = rules[i].rhs[p];
      if (is_nonterminal(s) && nullable.contains(s.id)) positions[i].push_back(p);
    }
    total += positions[i].size();
    most = std::max(most, positions[i].size());
  }
  const std::string base =
      fmt::format(" nullable_count={} scanned_rules={} total_nullable_positions={} "
                  "max_nullable_positions={}",
                  nullable.size(), rules.size(), total, most);
  profile_line(prof, "exhaustive_nullable_position_scan", t, in, in, base);
  t = Clock::now();
  uint64_t variants = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (positions[i].size() > kMaxNullablePositions) {
      return std::unexpected(Error::compilation(
          fmt::format("production for NT {} has {} nullable positions; refusing power-set",
                      rules[i].lhs, positions[i].size())));
    }
    variants += uint64_t{1} << positions[i].size();
  }
  // A few productions with many nullable positions each multiply into
  // millions of rules; stop before memory runs out.
  if (variants > kMaxPowerSetVariants) {
    invariant::fail_compilation_resource_limit(
        fmt::format("null-production inlining would emit {} rule variants (limit {})", variants,
                    kMaxPowerSetVariants));
  }
  std::vector<Rule> out;
  absl::flat_hash_set<Rule, RuleHash> emitted;
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    const std::vector<uint32_t>& p = positions[i];
    const uint32_t masks = 1u << p.size();
    for (uint32_t mask = 0; mask < masks; ++mask) {
      Rule v{r.lhs, {}};
      size_t j = 0;
      for (uint32_t pos = 0; pos < r.rhs.size(); ++pos) {
        if (j < p.size() && p[j] == pos) {
          if (mask & (1u << j)) v.rhs.push_back(r.rhs[pos]);
          ++j;
        } else {
          v.rhs.push_back(r.rhs[pos]);
        }
      }
      if (v.rhs.empty()) continue;
      if (!emitted.insert(v).second) continue;
      out.push_back(std::move(v));
    }
  }
  const std::string done = fmt::format("{} output_rules={}", base, out.size());
  profile_line(prof, "exhaustive_powerset_emit_and_dedup", t, in, out.size(), done);
  profile_line(prof, "inline_null_productions_exhaustive", t0, in, out.size(), done);
  return out;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> find_nullable_runs(std::span<const Symbol> rhs,
                                                          const std::set<uint32_t>& nullable) {
  std::vector<std::pair<size_t, size_t>> runs;
  if (rhs.empty() || nullable.empty()) return runs;
  // Start of the run being read, or kNoRun. A sentinel rather than an
  // optional: g++ 12 -O3 misreads the optional's payload as unset.
  constexpr size_t kNoRun = SIZE_MAX;
  size_t open = kNoRun;
  auto close = [&](size_t last) {
    if (last >= open + 1) runs.emplace_back(open, last);
    open = kNoRun;
  };
  for (size_t i = 0; i < rhs.size(); ++i) {
    if (is_nonterminal(rhs[i]) && nullable.contains(rhs[i].id)) {
      if (open == kNoRun) open = i;
    } else if (open != kNoRun) {
      close(i - 1);
    }
  }
  if (open != kNoRun) close(rhs.size() - 1);
  return runs;
}

std::set<uint32_t> compute_nonempty_productive(std::span<const Rule> rules, uint32_t n) {
  std::set<uint32_t> productive;
  std::set<uint32_t> nonempty;
  bool changed = true;
  while (changed) {
    changed = false;
    for (const Rule& r : rules) {
      if (r.lhs >= n) continue;
      bool all_productive = true;
      bool has_nonempty = false;
      for (const Symbol& s : r.rhs) {
        if (!is_nonterminal(s)) {
          has_nonempty = true;
        } else if (productive.contains(s.id)) {
          has_nonempty = has_nonempty || nonempty.contains(s.id);
        } else {
          all_productive = false;
          break;
        }
      }
      if (!all_productive) continue;
      changed = productive.insert(r.lhs).second || changed;
      if (has_nonempty) changed = nonempty.insert(r.lhs).second || changed;
    }
  }
  return nonempty;
}

Result<std::vector<Rule>> inline_null_productions(std::span<const Rule> rules, uint32_t n) {
  const bool prof = profile_enabled();
  const auto t0 = Clock::now();
  std::vector<Rule> pre = compress_nullable_runs_with_optional_tree(rules, n, prof);
  auto out = inline_null_productions_exhaustive(pre, prof);
  if (!out) return out;
  profile_line(prof, "inline_null_productions", t0, rules.size(), out->size(),
               fmt::format(" preprocessed_rules={} output_rules={}", pre.size(), out->size()));
  return out;
}

}  // namespace zorvane::glr
