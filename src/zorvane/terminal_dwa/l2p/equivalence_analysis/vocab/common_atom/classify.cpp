// Common-atom token classification: the sequential path groups full trace
// word lists; the phased path builds compact traces in parallel, gives every
// needed suffix of the universe a semantic id (shortest first, so that every
// remainder is known), adds the cut semantics and groups the traces.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/common_atom/common_atom.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::equivalence::common_atom {

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using Classes = std::vector<std::vector<uint64_t>>;

constexpr size_t kPhasedMinTokens = 32768;
constexpr size_t kParallelGroupMinTraces = 8192;
constexpr size_t kGroupChunk = 2048;
constexpr uint32_t kUnassigned = 0xFFFFFFFF;

size_t pool_threads() { return static_cast<size_t>(tbb::this_task_arena::max_concurrency()); }

template <class F>
void parallel_each(size_t n, F&& f) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i) f(i);
  });
}

Classes classify_sequential(const TraceMachine& m, std::span<const std::string_view> tokens) {
  SemanticBySignature by_sig;
  SemanticByBytes by_bytes;
  std::unordered_map<std::vector<uint32_t>, std::vector<uint64_t>, WordsHash> groups;
  for (size_t i = 0; i < tokens.size(); ++i) groups[full_trace(m, tokens[i], by_sig, by_bytes)].push_back(i);
  Classes out;
  out.reserve(groups.size());
  for (auto& [trace, members] : groups) out.push_back(std::move(members));
  std::sort(out.begin(), out.end());
  return out;
}

// The universe in use: the prepared index, or one over the call's tokens.
struct Universe {
  const CommonAtomSuffixUniverse* universe = nullptr;
  const std::vector<std::vector<uint32_t>>* by_length = nullptr;
  std::function<std::string_view(uint64_t)> bytes_at;  // universe position -> bytes
  std::function<uint64_t(size_t)> position_of;         // token -> universe position
  CommonAtomSuffixUniverse own;
  std::vector<std::vector<uint32_t>> own_by_length;
};

Classes group_sequential(const std::vector<CommonAtomPartialTrace>& traces) {
  std::unordered_map<uint64_t, std::vector<uint64_t>> buckets(traces.size() / 8);
  std::vector<uint64_t> order;  // first-seen fingerprints, for a stable walk
  for (size_t i = 0; i < traces.size(); ++i) {
    auto [it, inserted] = buckets.try_emplace(traces[i].fingerprint);
    if (inserted) order.push_back(traces[i].fingerprint);
    it->second.push_back(i);
  }
  Classes out;
  for (uint64_t fp : order) {
    auto& members = buckets[fp];
    std::vector<std::vector<uint64_t>> classes;
    for (uint64_t i : members) {
      auto it = std::find_if(classes.begin(), classes.end(),
                             [&](const auto& c) { return traces[c.front()] == traces[i]; });
      if (it == classes.end()) {
        classes.push_back({i});
      } else {
        it->push_back(i);
      }
    }
    for (auto& c : classes) out.push_back(std::move(c));
  }
  return out;
}

Classes group_parallel(const std::vector<CommonAtomPartialTrace>& traces) {
  const size_t chunks = (traces.size() + kGroupChunk - 1) / kGroupChunk;
  std::vector<std::vector<std::pair<uint64_t, std::vector<uint64_t>>>> per_chunk(chunks);
  parallel_each(chunks, [&](size_t c) {
    const size_t lo = c * kGroupChunk, hi = std::min(traces.size(), lo + kGroupChunk);
    std::unordered_map<uint64_t, std::vector<size_t>> index;  // fingerprint -> classes of the chunk
    auto& out = per_chunk[c];
    for (size_t i = lo; i < hi; ++i) {
      auto& cls = index[traces[i].fingerprint];
      bool joined = false;
      for (size_t k : cls) {
        if (traces[out[k].second.front()] == traces[i]) {
          out[k].second.push_back(i);
          joined = true;
          break;
        }
      }
      if (!joined) {
        cls.push_back(out.size());
        out.emplace_back(traces[i].fingerprint, std::vector<uint64_t>{i});
      }
    }
  });
  std::unordered_map<uint64_t, std::vector<size_t>> merged;
  Classes out;
  for (auto& chunk : per_chunk) {
    for (auto& [fp, members] : chunk) {
      auto& cls = merged[fp];
      bool joined = false;
      for (size_t k : cls) {
        if (traces[out[k].front()] == traces[members.front()]) {
          out[k].insert(out[k].end(), members.begin(), members.end());
          joined = true;
          break;
        }
      }
      if (!joined) {
        cls.push_back(out.size());
        out.push_back(std::move(members));
      }
    }
  }
  for (auto& c : out) std::sort(c.begin(), c.end());
  return out;
}

Classes classify_phased(const TraceMachine& m, std::span<const std::string_view> tokens,
                        std::optional<SuffixArgument> suffix) {
  const auto total_start = Clock::now();
  const bool profile = util::switches::profile_common_atom_detail();

  auto t = Clock::now();
  std::vector<CommonAtomPartialTrace> traces(tokens.size());
  parallel_each(tokens.size(), [&](size_t i) { traces[i] = common_atom_partial_trace(m, tokens[i]); });
  const double trace_ms = ms_since(t);

  t = Clock::now();
  Universe u;
  if (suffix && suffix->index != nullptr) {
    const PreparedCommonAtomSuffixIndex* index = suffix->index;
    u.universe = &index->universe;
    u.by_length = &index->suffixes_by_length;
    u.bytes_at = [index](uint64_t p) { return std::string_view(index->tokens[p]); };
    const auto positions = suffix->token_positions;
    u.position_of = [positions](size_t i) { return positions[i]; };
  } else {
    u.own = CommonAtomSuffixUniverse::build(tokens);
    u.universe = &u.own;
    u.bytes_at = [tokens](uint64_t p) { return tokens[p]; };
    u.position_of = [](size_t i) { return uint64_t{i}; };
  }
  const double suffix_build_ms = ms_since(t);
  if (u.by_length == nullptr) {
    u.own_by_length = suffixes_grouped_by_length(*u.universe);
    u.by_length = &u.own_by_length;
  }
  const CommonAtomSuffixUniverse& uni = *u.universe;
  const size_t num_suffixes = uni.suffix_lengths.size();

  t = Clock::now();
  std::vector<uint32_t> semantic_ids(num_suffixes, kUnassigned);
  SemanticBySignature by_sig;
  // Gives semantic ids to the suffixes (the needed ones only with a filter),
  // one length after another; false when a needed suffix depends on a
  // remainder that got none.
  auto run_root_pass = [&](const std::vector<uint8_t>* needed) {
    for (const auto& ids : *u.by_length) {
      if (ids.empty()) continue;
      std::vector<std::optional<std::vector<uint32_t>>> sigs(ids.size());
      std::vector<uint8_t> failed(ids.size(), 0);
      parallel_each(ids.size(), [&](size_t k) {
        const uint32_t id = ids[k];
        if (needed != nullptr && !(*needed)[id]) return;
        const auto [pos, start] = uni.suffix_sources[id];
        const std::string_view bytes = u.bytes_at(pos).substr(start);
        const RootObservation obs = root_observation(m, bytes);
        std::vector<uint32_t> rem;
        rem.reserve(obs.ends.size());
        for (const auto& [term, e] : obs.ends) {
          const uint32_t sem = semantic_ids[uni.suffix_id(pos, start + e)];
          if (sem == kUnassigned) {
            failed[k] = 1;
            return;
          }
          rem.push_back(sem);
        }
        sigs[k] = root_signature_words(obs, rem);
      });
      if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return false;
      for (size_t k = 0; k < ids.size(); ++k) {
        if (!sigs[k]) continue;
        const auto next = static_cast<uint32_t>(by_sig.size());
        semantic_ids[ids[k]] = by_sig.try_emplace(std::move(*sigs[k]), next).first->second;
      }
    }
    return true;
  };
  const bool cut_filtered = !util::switches::disable_common_atom_cut_filtered_root();
  size_t cut_filtered_suffixes = 0;
  bool fallback = false;
  auto unfiltered = [&] {
    if (!run_root_pass(nullptr)) invariant::fail_internal_invariant("unfiltered root pass must assign every suffix");
  };
  if (cut_filtered) {
    std::vector<uint8_t> needed(num_suffixes, 0);
    for (size_t i = 0; i < traces.size(); ++i) {
      uint64_t mask = traces[i].cut_mask;
      const uint64_t pos = u.position_of(i);
      while (mask != 0) {
        const int k = __builtin_ctzll(mask);
        mask &= mask - 1;
        needed[uni.suffix_id(pos, static_cast<uint64_t>(k) + 1)] = 1;
      }
    }
    cut_filtered_suffixes = static_cast<size_t>(std::count(needed.begin(), needed.end(), 1));
    if (!run_root_pass(&needed)) {
      fallback = true;
      by_sig.clear();
      std::fill(semantic_ids.begin(), semantic_ids.end(), kUnassigned);
      unfiltered();
    }
  } else {
    unfiltered();
  }
  const double root_ms = ms_since(t);

  t = Clock::now();
  parallel_each(traces.size(), [&](size_t i) {
    CommonAtomPartialTrace& tr = traces[i];
    uint64_t mask = tr.cut_mask;
    const uint64_t pos = u.position_of(i);
    while (mask != 0) {
      const int k = __builtin_ctzll(mask);
      mask &= mask - 1;
      const auto c = static_cast<uint8_t>(k + 1);
      const uint32_t sem = semantic_ids[uni.suffix_id(pos, c)];
      tr.cuts.emplace_back(c, sem);
      uint64_t h = (tr.fingerprint ^ ((uint64_t{c} << 32) | sem)) * 0x9E3779B97F4A7C15ull;
      tr.fingerprint = h ^ (h >> 31);
    }
  });
  const double finish_ms = ms_since(t);

  t = Clock::now();
  const bool parallel_group = !util::switches::disable_common_atom_parallel_group() &&
                              traces.size() >= kParallelGroupMinTraces && pool_threads() > 1;
  Classes classes = parallel_group ? group_parallel(traces) : group_sequential(traces);
  std::sort(classes.begin(), classes.end());
  const double group_ms = ms_since(t);

  if (profile) {
    std::fputs(fmt::format("[zorvane/profile][common_atom_phased] tokens={} suffixes={} semantics={} classes={} "
                           "cut_filtered_root={} cut_filtered_suffixes={} cut_filtered_fallback={} "
                           "parallel_group={} trace_ms={:.3f} suffix_build_ms={:.3f} root_ms={:.3f} "
                           "finish_ms={:.3f} group_ms={:.3f} total_ms={:.3f}\n",
                           tokens.size(), num_suffixes, by_sig.size(), classes.size(), cut_filtered,
                           cut_filtered_suffixes, fallback, parallel_group, trace_ms, suffix_build_ms, root_ms,
                           finish_ms, group_ms, ms_since(total_start))
                   .c_str(),
               stderr);
  }
  return classes;
}

}  // namespace

Classes classify_tokens(const TraceMachine& m, std::span<const std::string_view> tokens,
                        std::optional<SuffixArgument> suffix) {
  if (util::switches::disable_common_atom_parallel_phased()) return classify_sequential(m, tokens);
  const bool wanted = util::switches::common_atom_parallel_phased() || tokens.size() >= kPhasedMinTokens;
  const bool compact = std::all_of(tokens.begin(), tokens.end(),
                                   [](std::string_view t) { return t.size() <= kMaxCompactTokenLen; });
  if (wanted && pool_threads() > 1 && compact) return classify_phased(m, tokens, suffix);
  return classify_sequential(m, tokens);
}

}  // namespace zorvane::terminal_dwa::equivalence::common_atom
