#include "zorvane/terminal_dwa/families/partition_build.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/terminal_dwa/classify/l2p_boundary_filter.hpp"
#include "zorvane/terminal_dwa/classify/terminal_path_classify.hpp"
#include "zorvane/terminal_dwa/families/profile_join.hpp"
#include "zorvane/terminal_dwa/l1/identity_order.hpp"
#include "zorvane/terminal_dwa/l1/l1_branch.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/common_atom/common_atom.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/nfa/token_bounded.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::families {
namespace {

using Clock = std::chrono::steady_clock;
using BranchResult = std::pair<std::optional<LocalIdMapTerminalDwa>, double>;

std::string lower_trimmed(std::string_view v) {
  std::string t(util::trim_ascii(v));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t;
}

bool split_l2p_vocab_enabled() {
  static const bool value = split_l2p_vocab_from(util::switches::split_l2p_vocab());
  return value;
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

std::vector<uint8_t> as_flags(const std::vector<bool>& mask) {
  std::vector<uint8_t> out(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) out[i] = mask[i] ? 1 : 0;
  return out;
}

vocab::Vocab sub_vocab(const vocab::Vocab& vocab, const std::vector<uint32_t>& ids) {
  std::vector<vocab::TokenBytes> pairs;
  pairs.reserve(ids.size());
  for (uint32_t id : ids) {
    if (auto b = vocab.get(id)) pairs.push_back({id, std::vector<uint8_t>(b->begin(), b->end())});
  }
  return vocab::Vocab::new_(std::move(pairs));
}

std::optional<LocalIdMapTerminalDwa> build_l1(std::string_view label, const vocab::Vocab& vocab,
                                              const std::vector<uint8_t>& mask, const PartitionSharedInputs& in,
                                              const l1::L1IdentityVocabOrder* order) {
  l1::L1BuildInput request;
  request.partition = label;
  request.tokenizer = in.tokenizer;
  request.vocab = &vocab;
  request.num_terminals = static_cast<uint32_t>(in.grammar->terminals.size());
  request.active_terminal_flags = mask;
  request.transition_table = *in.flat_transition_table;
  request.tokenizer_state_map = in.state_map;
  request.identity_order = order;
  return l1::build_l1_id_map_and_terminal_dwa_mode(request, false);
}

}  // namespace

bool keep_single_tokens_combined(uint64_t vocab_tokens, uint64_t single_tokens, uint64_t l2p_terminals) {
  const uint64_t rest = vocab_tokens > single_tokens ? vocab_tokens - single_tokens : 0;
  const uint64_t avoided_pairs = sat_mul(l2p_terminals, rest);
  return avoided_pairs < 1'500'000 || sat_mul(16, single_tokens) > vocab_tokens;
}

bool split_l2p_vocab_from(const std::optional<std::string>& value) {
  if (!value) return true;
  const std::string t = lower_trimmed(*value);
  return t.empty() || t == "1" || t == "true";
}

bool combine_l1_single_from(const std::optional<std::string>& value, bool automatic) {
  if (!value) return automatic;
  const std::string t = lower_trimmed(*value);
  return !(t == "0" || t == "false");
}

std::optional<PartitionTerminalDwas> build_partition_id_map_and_terminal_dwa(std::string_view label,
                                                                             const vocab::Vocab& vocab,
                                                                             const PartitionSharedInputs& in) {
  const uint64_t vocab_tokens = vocab.entries().size();
  if (vocab_tokens == 0) return std::nullopt;
  const auto total_start = Clock::now();
  const bool profile = compile_profile_enabled();
  auto print = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
  const auto& tokenizer = *in.tokenizer;
  const uint32_t num_terminals = static_cast<uint32_t>(in.grammar->terminals.size());
  const bool force_all_l2p = util::switches::force_all_l2p_exact();
  const double pre_classify_setup_ms = elapsed_ms(total_start);

  const auto classify_start = Clock::now();
  if (profile) {
    print(fmt::format(
        "[zorvane/profile][partition_classify_start] partition={} vocab_tokens={} tokenizer_states={} terminals={} "
        "force_all_l2p={}\n",
        label, vocab_tokens, tokenizer.num_states(), num_terminals, force_all_l2p));
  }
  std::vector<uint8_t> lengths =
      force_all_l2p ? std::vector<uint8_t>(num_terminals, 2)
                    : classify::classify_terminal_path_lengths_with_probe(label, tokenizer, vocab,
                                                                          in.disallowed_follows.get(), num_terminals,
                                                                          in.classify_cache);
  if (in.restricted_terminal_mask) {
    ZORVANE_ASSERT(in.restricted_terminal_mask->size() == lengths.size(),
                   "restricted terminal mask must cover the merged terminal domain ({} != {})",
                   in.restricted_terminal_mask->size(), lengths.size());
    for (size_t t = 0; t < lengths.size(); ++t) {
      if (!(*in.restricted_terminal_mask)[t]) lengths[t] = 0;
    }
  }
  const double classify_ms = elapsed_ms(classify_start);
  if (profile) {
    print(fmt::format("[zorvane/profile][partition_classify_end] partition={} classify_ms={:.3f}\n", label,
                      classify_ms));
  }

  const auto routing_start = Clock::now();
  std::vector<bool> l1_mask(num_terminals, false), l2p_mask(num_terminals, false);
  uint64_t length0 = 0, length1 = 0, length2plus = 0;
  for (size_t t = 0; t < lengths.size() && t < num_terminals; ++t) {
    if (lengths[t] == 0) {
      ++length0;
    } else if (lengths[t] == 1) {
      l1_mask[t] = true;
      ++length1;
    } else {
      l2p_mask[t] = true;
      ++length2plus;
    }
  }
  const bool has_l1 = length1 > 0, has_l2p = length2plus > 0;
  const uint64_t l2p_terminal_count = length2plus;

  const state_equivalence::nfa::TokenBoundedAnalysisTrie* trie = nullptr;
  std::shared_ptr<const state_equivalence::nfa::TokenBoundedAnalysisTrie> trie_holder;
  if (util::switches::use_prebuilt_l1_token_trie() && (has_l1 || has_l2p)) {
    trie_holder = vocab.vocab_derived_cache_get_internal<state_equivalence::nfa::TokenBoundedAnalysisTrie>();
    trie = trie_holder.get();
  }

  std::optional<classify::L2pVocabBoundarySplit> split;
  if (has_l2p && split_l2p_vocab_enabled()) {
    split = classify::split_vocab_for_active_l2p_terminals(tokenizer, vocab, in.disallowed_follows, num_terminals,
                                                           l2p_mask, in.classify_cache);
  }
  const uint64_t single_tokens = split ? split->single_count : 0;
  const bool has_single = single_tokens > 0;
  bool combine_l1_single = false;
  if (label == "p1" && has_single && has_l1) {
    const bool keep = keep_single_tokens_combined(vocab_tokens, single_tokens, l2p_terminal_count);
    combine_l1_single = combine_l1_single_from(util::switches::combine_l1_single(), keep);
    if (profile) {
      const uint64_t rest = vocab_tokens > single_tokens ? vocab_tokens - single_tokens : 0;
      print(fmt::format(
          "[zorvane/profile][combine_l1_single] combined={} auto_separate={} vocab_tokens={} single_tokens={} "
          "l2p_terminals={} avoided_pairs={}\n",
          combine_l1_single, has_single && !keep, vocab_tokens, single_tokens, l2p_terminal_count,
          sat_mul(l2p_terminal_count, rest)));
    }
  }
  std::vector<bool> l1_build_mask = l1_mask;
  if (combine_l1_single) {
    for (size_t t = 0; t < num_terminals; ++t) l1_build_mask[t] = l1_mask[t] || l2p_mask[t];
  }
  const double routing_ms = elapsed_ms(routing_start);

  std::shared_ptr<const l1::L1IdentityVocabOrder> order;
  if (util::switches::derive_l1_subset_order() && has_single && !combine_l1_single) {
    order = vocab.vocab_derived_cache_get_internal<l1::L1IdentityVocabOrder>();
  }

  const auto l1_flags = as_flags(l1_build_mask);
  const auto l2p_flags = as_flags(l2p_mask);
  auto l2p_request = [&](const vocab::Vocab& branch_vocab) {
    L2pBranchRequest r;
    r.label = label;
    r.tokenizer = in.tokenizer;
    r.vocab = &branch_vocab;
    r.coloring = in.coloring;
    r.builder_option = in.builder_option;
    r.ignore_terminal = in.ignore_terminal;
    r.grammar = in.grammar;
    r.always_allowed_follows = in.always_allowed_follows;
    r.follows_source = in.follows_source;
    r.active_terminals = &l2p_mask;
    r.disallowed_follows = in.disallowed_follows;
    r.normalized_follows = in.normalized_follows;
    r.flat_transition_table = in.flat_transition_table;
    r.trie = trie;
    r.state_map = in.state_map;
    return r;
  };
  static const L2pBranchBuilder default_builder = default_l2p_builder();
  const L2pBranchBuilder& l2p_builder = in.l2p_builder != nullptr ? *in.l2p_builder : default_builder;
  auto run_l2p = [&](const vocab::Vocab& branch_vocab) -> std::optional<LocalIdMapTerminalDwa> {
    if (!l2p_builder) return std::nullopt;
    return l2p_builder(l2p_request(branch_vocab));
  };

  auto l1_branch = [&]() -> BranchResult {
    if (!has_l1) return {std::nullopt, 0.0};
    const auto t0 = Clock::now();
    auto r = build_l1(label, vocab, l1_flags, in, nullptr);
    if (profile) {
      print(fmt::format(
          "[zorvane/profile][branch_active_tokenizer] branch={}.l1 path=none selected=false source_states={} "
          "compact_states={} materialize_ms={:.3f}\n",
          label, tokenizer.num_states(), tokenizer.num_states(), 0.0));
    }
    return {std::move(r), elapsed_ms(t0)};
  };
  struct L2pSide {
    BranchResult boundary{std::nullopt, 0.0};
    BranchResult single{std::nullopt, 0.0};
    double wall_ms = 0;
  };
  auto l2p_side = [&]() -> L2pSide {
    L2pSide side;
    if (!has_l2p) return side;
    const auto t0 = Clock::now();
    if (!split) {
      side.boundary = {run_l2p(vocab), 0.0};
      side.wall_ms = elapsed_ms(t0);
      return side;
    }
    auto boundary = [&]() -> BranchResult {
      if (split->boundary_count == 0) return {std::nullopt, 0.0};
      const auto b0 = Clock::now();
      const vocab::Vocab boundary_vocab = split->boundary_vocab(vocab);
      // The boundary vocabulary keeps the parent's prepared common-atom
      // suffix index and lexical order; classification sits below both
      // modules, so the inheritance is done here.
      {
        std::vector<uint64_t> positions;
        positions.reserve(split->boundary_tokens.size());
        size_t next = 0, at = 0;
        for (const auto& e : vocab.entries()) {
          if (next < split->boundary_tokens.size() && split->boundary_tokens[next] == e.id) {
            positions.push_back(at);
            ++next;
          }
          ++at;
        }
        equivalence::common_atom::inherit_vocab_suffix_index(vocab, boundary_vocab, std::move(positions));
        l1::inherit_l2p_lexical_entry_order(vocab, boundary_vocab, split->boundary_tokens);
      }
      auto r = run_l2p(boundary_vocab);
      if (profile) {
        print(fmt::format(
            "[zorvane/profile][branch_active_tokenizer] branch={}.l2p path=none selected=false source_states={} "
            "compact_states={} materialize_ms={:.3f}\n",
            label, tokenizer.num_states(), tokenizer.num_states(), 0.0));
      }
      return {std::move(r), elapsed_ms(b0)};
    };
    auto single = [&]() -> BranchResult {
      if (single_tokens == 0 || combine_l1_single) return {std::nullopt, 0.0};
      const auto s0 = Clock::now();
      const vocab::Vocab single_vocab = sub_vocab(vocab, split->single_tokens);
      auto r = build_l1(label, single_vocab, l2p_flags, in, order.get());
      return {std::move(r), elapsed_ms(s0)};
    };
    auto [b, s] = compile_profile_join("l2p_boundary_and_single_l1", boundary, single);
    side.boundary = std::move(b);
    side.single = std::move(s);
    side.wall_ms = elapsed_ms(t0);
    if (profile) {
      print(fmt::format(
          "[zorvane/profile][l2p_vocab_split] partition={} total_tokens={} adjacent_tokens={} boundary_tokens={} "
          "single_tokens={} irrelevant_tokens={} boundary_ms={:.3f} single_ms={:.3f}\n",
          label, vocab_tokens, split->adjacent_candidates, split->boundary_count, split->single_count,
          split->irrelevant_count, side.boundary.second, side.single.second));
    }
    return side;
  };

  const auto branch_start = Clock::now();
  auto [l1_result, side] = compile_profile_join("partition_l1_and_l2p_branches", l1_branch, l2p_side);
  const double branch_build_wall_ms = elapsed_ms(branch_start);

  const auto post_start = Clock::now();
  PartitionTerminalDwas out;
  // The dominant branch: the present result with the largest wall time, in
  // the order l1, l2p, split_l1 (a later one must be strictly larger).
  const TerminalDwaPhaseProfile* dominant = nullptr;
  double dominant_ms = 0;
  for (const BranchResult* r : {&l1_result, &side.boundary, &side.single}) {
    if (!r->first) continue;
    if (dominant == nullptr || r->second > dominant_ms) {
      dominant = &r->first->profile;
      dominant_ms = r->second;
    }
  }
  if (dominant == nullptr) return std::nullopt;
  out.profile = *dominant;
  out.profile[0] += classify_ms;
  out.l1 = std::move(l1_result.first);
  out.l2p = std::move(side.boundary.first);
  out.split_l1 = std::move(side.single.first);
  const double post_branch_ms = elapsed_ms(post_start);

  if (profile || util::switches::profile_compile_top()) {
    const auto book_start = Clock::now();
    const double l1_ms = l1_result.second, boundary_ms = side.boundary.second, single_ms = side.single.second;
    const double l2p_cp = std::max(boundary_ms, single_ms) + std::max(side.wall_ms - boundary_ms - single_ms, 0.0);
    const double total = elapsed_ms(total_start);
    const double cp = std::max(l1_ms, l2p_cp) + std::max(total - l1_ms - side.wall_ms, 0.0);
    const char* dominant_branch =
        !(l1_ms < l2p_cp) ? "l1" : (boundary_ms < single_ms ? "l2p_nested_l1" : "l2p_boundary");
    const double book_ms = elapsed_ms(book_start);
    const double accounted =
        pre_classify_setup_ms + classify_ms + routing_ms + branch_build_wall_ms + post_branch_ms + book_ms;
    print(fmt::format(
        "[zorvane/profile][partition] label={} vocab_tokens={} length0={} length1={} length2plus={} "
        "dominant_branch={} parallel_critical_path_ms={:.3f} l2p_parallel_critical_path_ms={:.3f} "
        "pre_classify_setup_ms={:.3f} classify_ms={:.3f} routing_ms={:.3f} branch_build_wall_ms={:.3f} "
        "l1_branch_wall_ms={:.3f} l2p_branch_wall_ms={:.3f} l2p_boundary_wall_ms={:.3f} "
        "l2p_single_l1_wall_ms={:.3f} post_branch_ms={:.3f} profile_bookkeeping_ms={:.3f} "
        "critical_path_id_map_ms={:.3f} critical_path_terminal_dwa_ms={:.3f} critical_path_compact_ms={:.3f} "
        "critical_path_profile_ms={:.3f} accounted_wall_ms={:.3f} timing_residual_ms={:.3f} total_ms={:.3f}\n",
        label, vocab_tokens, length0, length1, length2plus, dominant_branch, cp, l2p_cp, pre_classify_setup_ms,
        classify_ms, routing_ms, branch_build_wall_ms, l1_ms, side.wall_ms, boundary_ms, single_ms, post_branch_ms,
        book_ms, out.profile[0], out.profile[1], out.profile[2], out.profile[0] + out.profile[1] + out.profile[2],
        accounted, std::max(total - accounted, 0.0), total));
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::families
