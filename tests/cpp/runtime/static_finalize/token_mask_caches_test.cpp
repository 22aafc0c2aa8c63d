// The token-mask caches of a finalised static constraint answer what a
// brute-force expansion answers: random token classes over small
// vocabularies (some tokens unmapped, some classes empty) and random weights
// on a random parser DWA. A prebuilt cache installed before finalisation
// gives the same caches as a cold finalisation.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <map>
#include <random>
#include <set>

#include "test_support/constraint_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_static_road.hpp"
#include "zorvane/runtime/static_finalize/static_finalize.hpp"
#include "zorvane/runtime/static_finalize/token_buf_masks.hpp"
#include "zorvane/runtime/static_finalize/token_mask_cache_prebuild.hpp"
#include "zorvane/runtime/static_finalize/weight_token_masks.hpp"

namespace zorvane::runtime {
namespace {

using test_support::ScopedEnv;
using weight::Weight;
constexpr uint32_t kUnmapped = 0xFFFFFFFFu;

struct TokenSpace {
  size_t vocab = 0;                         // original ids 0..vocab-1
  std::vector<uint32_t> original_to_internal;
  std::vector<std::vector<uint32_t>> groups;  // per internal token, ascending
};

TokenSpace random_space(std::mt19937& rng, size_t vocab, size_t internal) {
  TokenSpace s;
  s.vocab = vocab;
  s.groups.resize(internal);
  s.original_to_internal.assign(vocab, kUnmapped);
  for (uint32_t t = 0; t < vocab; ++t) {
    if (internal == 0 || rng() % 10 == 0) continue;
    // Skewed classes: a few internal tokens get many members (heavy ones).
    const uint32_t c = rng() % 3 == 0 ? rng() % std::min<size_t>(internal, 3) : rng() % internal;
    s.original_to_internal[t] = c;
    s.groups[c].push_back(t);
  }
  return s;
}

// The vocabulary mask of a set of internal tokens: every member's bit.
std::vector<uint32_t> brute_mask(const TokenSpace& s, const std::vector<uint32_t>& internal, size_t width) {
  std::vector<uint32_t> m(width, 0);
  for (uint32_t i : internal) {
    if (i >= s.groups.size()) continue;
    for (uint32_t t : s.groups[i]) m[t / 32] |= 1u << (t % 32);
  }
  return m;
}
std::vector<uint32_t> range_list(size_t lo, size_t hi) {
  std::vector<uint32_t> v;
  for (size_t i = lo; i < hi; ++i) v.push_back(static_cast<uint32_t>(i));
  return v;
}
std::vector<uint32_t> dense_from_sparse(const std::vector<SparseMaskEntry>& e, size_t width) {
  std::vector<uint32_t> m(width, 0);
  for (const auto& [w, bits] : e) {
    EXPECT_LT(w, width);
    EXPECT_NE(bits, 0u);
    if (w < width) m[w] |= bits;
  }
  for (size_t k = 1; k < e.size(); ++k) EXPECT_LT(e[k - 1].first, e[k].first) << "entries strictly ascending";
  return m;
}
std::vector<std::vector<uint32_t>> rows_of(const DenseBufMaskRows& t) {
  std::vector<std::vector<uint32_t>> out;
  for (size_t r = 0; r < t.rows; ++r) {
    auto row = t.get(r);
    EXPECT_TRUE(row.has_value());
    out.emplace_back(row->begin(), row->end());
  }
  return out;
}
std::vector<uint64_t> dense_of(const weight::TokenSet& set, size_t words) {
  std::vector<uint64_t> d(words, 0);
  for (uint32_t v : set.values()) {
    if (v / 64 < words) d[v / 64] |= uint64_t{1} << (v % 64);
  }
  return d;
}

weight::TokenSet random_set(std::mt19937& rng, size_t n) {
  if (n == 0) return weight::TokenSet::single(0);
  std::vector<weight::TokenRange> ranges;
  const int count = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < count; ++k) {
    const uint32_t a = rng() % n;
    // Mostly short ranges, sometimes most of the space (wide sets).
    const uint32_t len = rng() % 4 == 0 ? static_cast<uint32_t>(rng() % n) : rng() % 6;
    ranges.push_back({a, static_cast<uint32_t>(std::min<size_t>(a + len, n - 1))});
  }
  return weight::TokenSet::from_ranges(ranges);
}
Weight random_weight(std::mt19937& rng, size_t n, uint32_t tsids) {
  std::vector<std::pair<uint32_t, weight::TokenSet>> items;
  for (uint32_t t = 0; t < tsids; ++t) {
    if (rng() % 3 != 0) items.emplace_back(t, random_set(rng, n));
  }
  if (items.empty()) items.emplace_back(0, random_set(rng, n));
  return Weight::from_per_tsid_token_sets(items);
}

const char* const kGrammar = R"(
start s;
t a ::= 'a' [0-9]*;
nt s ::= a | s a;
)";

// A static constraint over `space` with a random parser DWA, acceptance and
// possible-match weights. TSIDs: the lexer states map onto all but the top
// two TSIDs, which have no states.
Constraint make_constraint(std::mt19937& rng, const TokenSpace& space) {
  std::vector<std::string> texts;
  for (size_t t = 0; t < space.vocab; ++t) texts.push_back("a" + std::to_string(t));
  auto made = testing::constraint_from_zorv(kGrammar, testing::vocab_of(texts));
  EXPECT_TRUE(made.has_value()) << made.error();
  Constraint c = std::move(*made);
  c.runtime_backend = ConstraintRuntimeBackend::Static;
  c.original_token_to_internal = space.original_to_internal;
  c.internal_token_to_tokens = space.groups;
  const uint32_t states = c.tokenizer->num_states();
  const uint32_t tsids = states + 2;
  c.state_to_internal_tsid.assign(states, 0);
  for (uint32_t s = 0; s < states; ++s) c.state_to_internal_tsid[s] = rng() % states;
  auto& f = c.static_road();
  const size_t n = space.groups.size();
  weighted_automata::DWA dwa;
  const uint32_t dwa_states = 2 + rng() % 6;
  for (uint32_t s = 1; s < dwa_states; ++s) dwa.add_state();
  for (uint32_t s = 0; s < dwa_states; ++s) {
    for (int k = 0; k < 3; ++k) dwa.add_transition(s, k, rng() % dwa_states, random_weight(rng, n, tsids));
    if (rng() % 2 == 0) dwa.set_final_weight(s, random_weight(rng, n, tsids));
  }
  f.parser_dwa = std::move(dwa);
  f.parser_top_accept[0] = random_weight(rng, n, tsids);
  f.parser_top_accept_parts[1] = {random_weight(rng, n, tsids), f.parser_top_accept[0]};
  f.possible_matches[0] = random_weight(rng, n, tsids);
  f.possible_matches[1] = random_weight(rng, n, tsids);
  return c;
}

// Every cache against the brute-force expansion.
void expect_caches_match(const Constraint& c, const TokenSpace& space, bool small_groups) {
  const auto& f = c.static_road();
  const size_t n = space.groups.size();
  const size_t width = space.vocab == 0 ? 0 : (space.vocab - 1) / 32 + 1;
  ASSERT_EQ(token_mask_width(c), width);
  ASSERT_EQ(mask_cache_token_count(f), n);
  size_t total_entries = 0;
  for (size_t i = 0; i < n; ++i) {
    std::vector<SparseMaskEntry> entries;
    for_each_internal_token_entry(f, i, [&](uint16_t w, uint32_t bits) { entries.emplace_back(w, bits); });
    total_entries += entries.size();
    EXPECT_EQ(dense_from_sparse(entries, width), brute_mask(space, {static_cast<uint32_t>(i)}, width)) << i;
    const bool heavy = width != 0 && entries.size() > width / 4;
    ASSERT_LT(i, f.heavy_token_dense_masks.size() + (width == 0 ? n + 1 : 0));
    if (width == 0) continue;
    EXPECT_EQ(f.heavy_token_dense_masks[i].has_value(), heavy) << i;
    if (heavy) EXPECT_EQ(*f.heavy_token_dense_masks[i], brute_mask(space, {static_cast<uint32_t>(i)}, width));
  }
  const size_t groups = (n + 63) / 64;
  ASSERT_EQ(f.word_group_sparse_masks.size(), groups);
  size_t wg_total = 0, wg_max = 0;
  for (size_t g = 0; g < groups; ++g) {
    EXPECT_EQ(dense_from_sparse(f.word_group_sparse_masks[g], width),
              brute_mask(space, range_list(64 * g, std::min(n, 64 * g + 64)), width));
    wg_total += f.word_group_sparse_masks[g].size();
    wg_max = std::max(wg_max, f.word_group_sparse_masks[g].size());
  }
  EXPECT_EQ(f.word_group_sparse_total_entries, wg_total);
  EXPECT_EQ(f.word_group_sparse_max_entries, wg_max);
  EXPECT_EQ(f.word_group_sparse_prefix_entries.size(), groups + 1);
  const auto prefix = rows_of(f.word_group_prefix_buf_masks);
  ASSERT_EQ(prefix.size(), groups + 1);
  for (size_t k = 0; k <= groups; ++k) {
    EXPECT_EQ(prefix[k], brute_mask(space, range_list(0, std::min(n, 64 * k)), width)) << k;
  }
  EXPECT_EQ(f.all_tokens_buf_mask, brute_mask(space, range_list(0, n), width));
  const std::array<const DenseBufMaskRows*, 5> sliding = {
      &f.pair_word_group_buf_masks, &f.quad_word_group_buf_masks, &f.super_word_group_buf_masks,
      &f.mega_word_group_buf_masks, &f.giga_word_group_buf_masks};
  const std::array<size_t, 5> sizes = {2, 4, 8, 16, 32};
  for (size_t k = 0; k < 5; ++k) {
    const auto rows = rows_of(*sliding[k]);
    const size_t s = sizes[k];
    ASSERT_EQ(rows.size(), groups >= s ? groups + 1 - s : 0) << s;
    for (size_t j = 0; j < rows.size(); ++j) {
      EXPECT_EQ(rows[j], brute_mask(space, range_list(64 * j, std::min(n, 64 * (j + s))), width)) << s << " " << j;
    }
  }
  for (const auto& [lists, dense, block] :
       {std::tuple{&f.quad_group_sparse_masks, &f.quad_group_dense_masks, size_t{4}},
        std::tuple{&f.byte_group_sparse_masks, &f.byte_group_dense_masks, size_t{8}}}) {
    if (!small_groups) {
      EXPECT_TRUE(lists->empty());
      EXPECT_TRUE(dense->empty());
      continue;
    }
    ASSERT_EQ(lists->size(), n / block);
    ASSERT_EQ(dense->size(), width == 0 ? 0 : n / block);
    for (size_t b = 0; b < lists->size(); ++b) {
      const auto want = brute_mask(space, range_list(block * b, block * b + block), width);
      EXPECT_EQ(dense_from_sparse((*lists)[b], width), want);
      if (width == 0) continue;
      EXPECT_EQ((*dense)[b].has_value(), (*lists)[b].size() > width / 4);
      if ((*dense)[b]) EXPECT_EQ(*(*dense)[b], want);
    }
  }
  // Costs: heavy tokens cost W, light ones their entries.
  size_t cost = 0, heavy = 0;
  ASSERT_EQ(f.internal_token_buf_op_costs.size(), n);
  for (size_t i = 0; i < n; ++i) {
    const bool is_heavy = i < f.heavy_token_dense_masks.size() && f.heavy_token_dense_masks[i].has_value();
    heavy += is_heavy;
    const size_t want = is_heavy ? width : f.internal_token_buf_offsets[i + 1] - f.internal_token_buf_offsets[i];
    EXPECT_EQ(f.internal_token_buf_op_costs[i], want);
    cost += want;
  }
  EXPECT_EQ(f.total_internal_buf_cost, cost);
  EXPECT_EQ(f.heavy_total_cost, heavy * width);
  EXPECT_EQ(f.word_group_buf_op_costs.size(), groups);
  EXPECT_EQ(f.internal_token_buf_offsets.back(), total_entries);
}

// The weight caches: every final set reaches the vocabulary mask exactly
// once (direct, dense buffer or sparse buffer) with the brute-force mask;
// dense words are the set's bits; seeds are the union of the possible-match
// weights per (lexer state, terminal).
void expect_weight_caches_match(const Constraint& c, const TokenSpace& space) {
  const auto& f = c.static_road();
  const size_t n = space.groups.size();
  const size_t words = (n + 63) / 64;
  const size_t width = space.vocab == 0 ? 0 : (space.vocab - 1) / 32 + 1;
  EXPECT_EQ(f.internal_token_dense_words, words);
  std::map<TokenSetKey, weight::SharedTokenSet> finals;
  auto add_final = [&](const Weight& w) {
    if (w.is_full() || w.is_empty()) return;
    for (const auto& r : w.runs()) finals.emplace(token_set_key_of(r.tokens), r.tokens);
  };
  for (const auto& st : f.parser_dwa.states()) {
    if (st.final_weight) add_final(*st.final_weight);
  }
  for (const auto& [k, w] : f.parser_top_accept) add_final(w);
  for (const auto& [k, ws] : f.parser_top_accept_parts) {
    for (const auto& w : ws) add_final(w);
  }
  for (const auto& [key, set] : finals) {
    const bool direct = f.direct_sparse_weight_token_sets.contains(key);
    const bool dense = f.weight_token_buf_masks.contains(key);
    const bool sparse = f.weight_token_sparse_buf_masks.contains(key);
    const std::vector<uint32_t> want = brute_mask(space, set->values(), width);
    const bool empty_mask = std::ranges::all_of(want, [](uint32_t w) { return w == 0; });
    // A set whose tokens reach no vocabulary token may be left out.
    EXPECT_LE(int{direct} + int{dense} + int{sparse}, 1) << set->debug();
    if (!empty_mask) EXPECT_EQ(int{direct} + int{dense} + int{sparse}, 1) << set->debug();
    if (dense) EXPECT_EQ(f.weight_token_buf_masks.at(key), want);
    if (sparse) EXPECT_EQ(dense_from_sparse(f.weight_token_sparse_buf_masks.at(key), width), want);
    if (!direct && words > 0) {
      ASSERT_TRUE(f.weight_token_dense_masks.contains(key)) << set->debug();
      EXPECT_EQ(*f.weight_token_dense_masks.at(key), dense_of(*set, words));
    }
  }
  for (const auto& [key, d] : f.weight_token_dense_masks) {
    EXPECT_EQ(d->size(), words);
  }
  // Seeds.
  ASSERT_TRUE(f.seed_universe_dense);
  EXPECT_EQ(*f.seed_universe_dense, dense_of(c.internal_token_universe(), words));
  if (words == 0) {
    EXPECT_TRUE(f.seed_terminal_dense.empty());
    return;
  }
  const auto& states_of = c.internal_tsid_groups();
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint64_t>> want;
  for (const auto& [t, w] : f.possible_matches) {
    for (const auto& r : w.runs()) {
      const auto d = dense_of(*r.tokens, words);
      for (uint64_t j = r.first; j <= r.last; ++j) {
        if (j < states_of.size()) {
          for (uint32_t q : states_of[j]) {
            auto& row = want[{q, t}];
            row.resize(words, 0);
            for (size_t i = 0; i < words; ++i) row[i] |= d[i];
          }
        } else {
          want[{static_cast<uint32_t>(j), t}] = d;
        }
      }
    }
  }
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint64_t>> got;
  for (const auto& [k, d] : f.seed_terminal_dense) got[k] = *d;
  EXPECT_EQ(got, want);
}

struct Case {
  size_t vocab;
  size_t internal;
};

TEST(TokenMaskCaches, FinalisedCachesMatchBruteForceExpansion) {
  std::mt19937 rng(11);
  for (const Case k : {Case{1, 1}, Case{40, 5}, Case{200, 70}, Case{700, 130}, Case{3000, 600},
                       Case{9000, 2200}}) {
    for (const char* small : {static_cast<const char*>(nullptr), "0"}) {
      SCOPED_TRACE(::testing::Message() << "vocab " << k.vocab << " internal " << k.internal << " small "
                                        << (small ? small : "unset"));
      ScopedEnv env("ZORVANE_SKIP_SMALL_GROUP_MASK_CACHES", small);
      const TokenSpace space = random_space(rng, k.vocab, k.internal);
      Constraint c = make_constraint(rng, space);
      rebuild_runtime_caches_impl(c);
      EXPECT_TRUE(c.parser_runtime_caches_prebuilt);
      expect_caches_match(c, space, small != nullptr);
      expect_weight_caches_match(c, space);
    }
  }
}

TEST(TokenMaskCaches, SequentialAndParallelFinalisationAgree) {
  std::mt19937 rng(5);
  const TokenSpace space = random_space(rng, 5000, 1500);
  const Constraint base = make_constraint(rng, space);
  Constraint one = base, many = base;
  tbb::task_arena(1).execute([&] { rebuild_runtime_caches_impl(one); });
  tbb::task_arena(4).execute([&] { rebuild_runtime_caches_impl(many); });
  const auto& a = one.static_road();
  const auto& b = many.static_road();
  EXPECT_EQ(a.word_group_sparse_masks, b.word_group_sparse_masks);
  EXPECT_EQ(rows_of(a.word_group_prefix_buf_masks), rows_of(b.word_group_prefix_buf_masks));
  EXPECT_EQ(rows_of(a.giga_word_group_buf_masks), rows_of(b.giga_word_group_buf_masks));
  EXPECT_EQ(a.heavy_token_dense_masks, b.heavy_token_dense_masks);
  EXPECT_EQ(a.internal_token_buf_flat, b.internal_token_buf_flat);
  EXPECT_EQ(a.weight_token_buf_masks, b.weight_token_buf_masks);
  EXPECT_EQ(a.weight_token_sparse_buf_masks, b.weight_token_sparse_buf_masks);
  EXPECT_EQ(a.direct_sparse_weight_token_sets, b.direct_sparse_weight_token_sets);
  EXPECT_EQ(one.terminal_live_states, many.terminal_live_states);
}

// A second finalisation of the same record keeps the parser-side caches
// (the very same dense word arrays) and the live states.
TEST(StaticFinalize, SecondRunReusesParserSideCaches) {
  std::mt19937 rng(9);
  const TokenSpace space = random_space(rng, 800, 300);
  Constraint c = make_constraint(rng, space);
  rebuild_runtime_caches_impl(c);
  const auto& f = c.static_road();
  const auto dense_before = f.weight_token_dense_masks;
  const auto live_before = c.terminal_live_states.data();
  const auto* flat_before = f.internal_token_buf_flat.data();
  rebuild_runtime_caches_impl(c);
  ASSERT_EQ(f.weight_token_dense_masks.size(), dense_before.size());
  for (const auto& [k, words] : dense_before) EXPECT_EQ(f.weight_token_dense_masks.at(k).get(), words.get());
  EXPECT_EQ(c.terminal_live_states.data(), live_before);
  EXPECT_EQ(f.internal_token_buf_flat.data(), flat_before);
  expect_caches_match(c, space, false);
  expect_weight_caches_match(c, space);
}

// With a packed parser DWA: dense rows exactly for the transition sets that
// span at least max(4 D, 16) words, and the load-skip switches drop the
// prefix and sliding rows.
TEST(StaticFinalize, PackedParserDwa) {
  std::mt19937 rng(21);
  const TokenSpace space = random_space(rng, 3000, 1100);  // D = 18: at least 72 word spans
  for (const char* skip : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("ZORVANE_SKIP_LOAD_DENSE_GROUP_CACHES", skip);
    Constraint c = make_constraint(rng, space);
    // Sets of 72 and 71 singletons (72 and 71 word spans): on either side
    // of the threshold.
    for (uint32_t count : {72u, 71u}) {
      std::vector<uint32_t> values;
      for (uint32_t k = 0; k < count; ++k) values.push_back(13 * k + count % 2);
      c.static_road().parser_dwa.add_transition(
          0, static_cast<int32_t>(100 + count), 0,
          Weight::from_per_tsid_token_sets(0, weight::TokenSet::from_values(values)));
    }
    auto packed = PackedRuntimeDwa::from_dwa(c.static_road().parser_dwa);
    ASSERT_TRUE(packed.has_value()) << packed.error();
    c.static_road().packed_parser_dwa = std::make_shared<const PackedRuntimeDwa>(std::move(*packed));
    rebuild_runtime_caches_impl(c);
    const auto& f = c.static_road();
    const size_t words = f.internal_token_dense_words;
    ASSERT_EQ(words, (space.groups.size() + 63) / 64);
    size_t rows = 0;
    for (uint32_t id : f.packed_parser_dwa->transition_token_set_ids()) {
      const auto set = f.packed_parser_dwa->token_set(id);
      ASSERT_TRUE(set.has_value());
      const auto row = f.packed_dwa_token_dense_masks.row(id);
      ASSERT_EQ(row.has_value(), set->word_spans >= std::max<size_t>(4 * words, 16)) << id;
      if (!row) continue;
      ++rows;
      const auto decoded = set->decode();
      ASSERT_TRUE(decoded.has_value());
      std::vector<uint64_t> want(words, 0);
      for (const auto& r : *decoded) {
        for (uint64_t t = r.lo; t <= r.hi; ++t) want[t / 64] |= uint64_t{1} << (t % 64);
      }
      EXPECT_EQ(std::vector<uint64_t>(row->begin(), row->end()), want);
    }
    EXPECT_GT(rows, 0u) << "some set is wide enough";
    EXPECT_TRUE(f.dwa_fast_transitions.empty());
    if (skip) {
      EXPECT_EQ(f.word_group_prefix_buf_masks.rows, 0u);
      EXPECT_EQ(f.pair_word_group_buf_masks.rows, 0u);
    } else {
      expect_caches_match(c, space, false);
    }
  }
}

TEST(StaticFinalize, SummaryProfileLines) {
  std::mt19937 rng(2);
  const TokenSpace space = random_space(rng, 100, 30);
  Constraint c = make_constraint(rng, space);
  ScopedEnv env("ZORVANE_PROFILE_COMPILE_SUMMARY", "");
  ::testing::internal::CaptureStderr();
  rebuild_runtime_caches_impl(c);
  const std::string err = ::testing::internal::GetCapturedStderr();
  size_t at = 0;
  for (const char* topic : {"[runtime_finalize_guarded_split] guarded_index_ms=",
                            "[indexed_dag_dense_transitions] ms=", "[runtime_finalize_derived] pair_ms=",
                            "[runtime_finalize] terminal_live_ms="}) {
    const size_t found = err.find(std::string("[zorvane/profile]") + topic, at);
    ASSERT_NE(found, std::string::npos) << topic << "\n" << err;
    at = found;
  }
  EXPECT_EQ(err.find("packed_dwa_dense_weight_masks"), std::string::npos);
  EXPECT_NE(err.find("dynamic_mask_vocab_ms=0.000 dynamic_mask_vocab_reused=false"), std::string::npos);
}

// A prebuild holds exactly what a cold finalisation builds, and installing
// it leaves the finalised constraint's caches as the cold ones.
TEST(TokenMaskCachePrebuild, InstalledPrebuildEqualsColdCaches) {
  std::mt19937 rng(3);
  for (const Case k : {Case{1, 1}, Case{300, 90}, Case{4000, 2100}}) {
    for (const char* small : {static_cast<const char*>(nullptr), "false"}) {
      for (const char* grouped : {static_cast<const char*>(nullptr), "0"}) {
        ScopedEnv env1("ZORVANE_SKIP_SMALL_GROUP_MASK_CACHES", small);
        ScopedEnv env2("ZORVANE_GROUPED_INTERNAL_TOKEN_MASKS", grouped);
        const TokenSpace space = random_space(rng, k.vocab, k.internal);
        const Constraint base = make_constraint(rng, space);
        Constraint cold = base;
        rebuild_runtime_caches_impl(cold);

        TokenMaskCachePrebuild p =
            TokenMaskCachePrebuild::build(space.original_to_internal, space.groups, (space.vocab + 31) / 32);
        Constraint warm = base;
        ASSERT_TRUE(p.matches_constraint(warm));
        // The prebuild's fields are the cold caches.
        const auto& cf = cold.static_road();
        EXPECT_EQ(p.internal_token_buf_flat, cf.internal_token_buf_flat);
        EXPECT_EQ(p.internal_token_buf_offsets, cf.internal_token_buf_offsets);
        EXPECT_EQ(p.word_group_sparse_masks, cf.word_group_sparse_masks);
        EXPECT_EQ(p.quad_group_sparse_masks, cf.quad_group_sparse_masks);
        EXPECT_EQ(p.byte_group_dense_masks, cf.byte_group_dense_masks);
        EXPECT_EQ(rows_of(p.word_group_prefix_buf_masks), rows_of(cf.word_group_prefix_buf_masks));
        EXPECT_EQ(rows_of(p.super_word_group_buf_masks), rows_of(cf.super_word_group_buf_masks));
        EXPECT_EQ(p.all_tokens_buf_mask, cf.all_tokens_buf_mask);
        EXPECT_EQ(p.heavy_token_dense_masks, cf.heavy_token_dense_masks);
        EXPECT_EQ(p.internal_token_buf_op_costs, cf.internal_token_buf_op_costs);
        EXPECT_EQ(p.light_avg_cost_x256, cf.light_avg_cost_x256);

        warm.static_road().internal_token_dense_words = 77;  // install leaves it alone
        std::move(p).install(warm);
        EXPECT_EQ(warm.static_road().internal_token_dense_words, 77u);
        EXPECT_TRUE(warm.static_road().weight_token_dense_masks.empty());
        EXPECT_FALSE(warm.static_road().backed_internal_token_buf_flat.has_value());
        rebuild_runtime_caches_impl(warm);
        expect_caches_match(warm, space, small != nullptr);
        const auto& wf = warm.static_road();
        EXPECT_EQ(wf.internal_token_buf_flat, cf.internal_token_buf_flat);
        EXPECT_EQ(wf.word_group_sparse_masks, cf.word_group_sparse_masks);
        EXPECT_EQ(wf.quad_group_dense_masks, cf.quad_group_dense_masks);
        EXPECT_EQ(rows_of(wf.mega_word_group_buf_masks), rows_of(cf.mega_word_group_buf_masks));
        EXPECT_EQ(wf.weight_token_buf_masks, cf.weight_token_buf_masks);
        EXPECT_EQ(wf.total_internal_buf_cost, cf.total_internal_buf_cost);
      }
    }
  }
}

TEST(TokenMaskCachePrebuild, MismatchedWidthOrCountIsRejected) {
  std::mt19937 rng(1);
  TokenSpace space = random_space(rng, 151, 20);  // largest id 150: W = 5
  const Constraint c = make_constraint(rng, space);
  // Built for a body of at most 128 tokens (W = 4): rejected.
  auto below_128 = space.groups;
  for (auto& g : below_128) std::erase_if(g, [](uint32_t t) { return t >= 128; });
  EXPECT_FALSE(TokenMaskCachePrebuild::build({}, below_128, 4).matches_constraint(c));
  EXPECT_TRUE(TokenMaskCachePrebuild::build(space.original_to_internal, space.groups, 5).matches_constraint(c));
  auto fewer = space.groups;
  fewer.pop_back();
  EXPECT_FALSE(TokenMaskCachePrebuild::build({}, fewer, 5).matches_constraint(c));
}

}  // namespace
}  // namespace zorvane::runtime
