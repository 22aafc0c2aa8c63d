// The dense kernels' tables over the vocabulary's flat full-walk record: the
// 16- and 32-bit row views (same answers from either width, malformed
// records refused) and the cached 16-bit subset table against a brute-force
// subset construction on small random tokenizers.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/runtime/dynamic_mask/full_walk_dense/flat_tables.hpp"
#include "zorvane/runtime/dynamic_mask/full_walk_dense/subset16.hpp"

namespace zorvane::runtime::full_walk_dense {
namespace {

using lexer::DFA;
using lexer::Tokenizer;

constexpr uint32_t kTerminals = 3;
constexpr char kAlphabet[] = {'a', 'b', 'c'};

// `n` states over bytes a, b, c with random targets (some missing, self
// loops likely), random matched terminals (none, one or two) and futures.
Tokenizer random_tokenizer(std::mt19937& rng, uint32_t n) {
  DFA dfa = DFA::new_(n);
  dfa.ensure_group_capacity(kTerminals);
  for (uint32_t s = 0; s < n; ++s) {
    for (char b : kAlphabet) {
      if (rng() % 4 != 0) dfa.add_transition(s, static_cast<uint8_t>(b), rng() % n);
    }
    std::vector<uint32_t> matched, futures;
    for (uint32_t t = 0; t < kTerminals; ++t) {
      if (rng() % 3 == 0) matched.push_back(t);
      if (rng() % 2 == 0) futures.push_back(t);
    }
    dfa.overwrite_state_metadata(s, BitSet::from_sparse_u32(kTerminals, matched),
                                 BitSet::from_sparse_u32(kTerminals, futures));
  }
  return Tokenizer::from_parts(std::move(dfa), kTerminals, nullptr);
}

FastTokenizerTransitions record16(const Tokenizer& t) {
  return FastTokenizerTransitions(flat16_for(t, full_walk_finalizer_metadata(t)));
}
FastTokenizerTransitions record32(const Tokenizer& t) {
  return FastTokenizerTransitions(flat32_for(t, full_walk_finalizer_metadata(t)));
}

TEST(FullWalkFlatRows, BothWidthsGiveTheSameSteps) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const Tokenizer tok = random_tokenizer(rng, 1 + rng() % 12);
    const auto r16 = record16(tok);
    const auto r32 = record32(tok);
    const auto v16 = FullWalkFlat16::from_record(r16);
    const auto v32 = FullWalkFlat32::from_record(r32);
    ASSERT_TRUE(v16 && v32);
    ASSERT_EQ(v16->first.state_count(), tok.num_states());
    ASSERT_EQ(v32->first.state_count(), tok.num_states());
    for (uint32_t s = 0; s < tok.num_states(); ++s) {
      for (uint32_t b = 0; b < 256; ++b) {
        const uint32_t w = v16->first.widened(s, static_cast<uint8_t>(b));
        ASSERT_EQ(w, v32->first.widened(s, static_cast<uint8_t>(b))) << s << " " << b;
        // The widened entry agrees with the tokenizer and the target's codes.
        const uint32_t target = tok.get_transition(s, static_cast<uint8_t>(b));
        if (target == 0xFFFFFFFFu) {
          ASSERT_EQ(w, kWidenedDead);
          continue;
        }
        ASSERT_EQ(w & kWidenedTargetMask, target);
        ASSERT_EQ((w & kWidenedFlag) != 0, !tok.matched_terminal_bitset(target).is_empty());
      }
      EXPECT_EQ(v16->first.proven_identity_byte_classes(s), v32->first.proven_identity_byte_classes(s));
      EXPECT_EQ(flat_matched_terminals(tok, v16->second, s), flat_matched_terminals(tok, v32->second, s));
      const auto listed = tok.matched_terminals_slice(s);
      EXPECT_EQ(flat_matched_terminals(tok, v16->second, s), FlatTerminals(listed.begin(), listed.end()));
    }
    // A view of one width never reads a record of the other.
    EXPECT_FALSE(FullWalkFlat16::from_record(r32));
    EXPECT_FALSE(FullWalkFlat32::from_record(r16));
  }
}

// Records that disagree with themselves (as a saved file might) give no view.
TEST(FullWalkFlatRows, MalformedRecordsGiveNoView) {
  std::mt19937 rng(3);
  const Tokenizer tok = random_tokenizer(rng, 4);
  const Flat16Transitions good = flat16_for(tok, full_walk_finalizer_metadata(tok));
  auto with = [&](auto change) {
    Flat16Transitions f{std::make_shared<std::vector<uint16_t>>(*good.transitions),
                        std::make_shared<std::vector<uint32_t>>(*good.finalizer_code),
                        std::make_shared<std::vector<uint8_t>>(*good.single_finalizer_continues)};
    change(const_cast<std::vector<uint16_t>&>(*f.transitions), const_cast<std::vector<uint32_t>&>(*f.finalizer_code),
           const_cast<std::vector<uint8_t>&>(*f.single_finalizer_continues));
    return FastTokenizerTransitions(std::move(f));
  };
  using Rows = std::vector<uint16_t>;
  using Codes = std::vector<uint32_t>;
  using Flags = std::vector<uint8_t>;
  EXPECT_TRUE(FullWalkFlat16::from_record(with([](Rows&, Codes&, Flags&) {})));
  const struct {
    const char* name;
    FastTokenizerTransitions record;
  } cases[] = {
      {"partial row", with([](Rows& r, Codes&, Flags&) { r.pop_back(); })},
      {"short codes", with([](Rows&, Codes& c, Flags&) { c.pop_back(); })},
      {"long flags", with([](Rows&, Codes&, Flags& f) { f.push_back(0); })},
      {"unmarked commit table",
       FastTokenizerTransitions(Flat16Transitions{flat16_transitions_only_for(tok), nullptr, nullptr})},
      {"no rows", FastTokenizerTransitions()},
  };
  for (const auto& c : cases) EXPECT_FALSE(FullWalkFlat16::from_record(c.record)) << c.name;
}

// The set of tokenizer states `roots` reach by `bytes`.
std::set<uint32_t> image(const Tokenizer& tok, std::set<uint32_t> states, const std::string& bytes) {
  for (char b : bytes) {
    std::set<uint32_t> next;
    for (uint32_t s : states) {
      const uint32_t t = tok.get_transition(s, static_cast<uint8_t>(b));
      if (t != 0xFFFFFFFFu) next.insert(t);
    }
    states = std::move(next);
  }
  return states;
}

// Every string over a, b, c up to `max_depth` bytes, read through the
// subset table, reaches the state whose members are the brute-force image;
// its flag and codes follow from the members' terminal sets. Past
// `max_depth` a subset row may be dead, never wrong.
TEST(FullWalkSubset16, BuildEqualsBruteForceSubsetConstruction) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const Tokenizer tok = random_tokenizer(rng, 2 + rng() % 10);
    const auto record = record16(tok);
    const auto view = FullWalkFlat16::from_record(record);
    ASSERT_TRUE(view);
    std::vector<uint32_t> roots;
    for (uint32_t k = 1 + rng() % 4; k > 0; --k) roots.push_back(rng() % tok.num_states());
    const uint64_t max_depth = rng() % 5;
    auto built = FullWalkSubset16::build(tok, view->first, roots, max_depth);
    ASSERT_TRUE(built);
    auto& [builder, root, subsets] = *built;
    ASSERT_EQ(builder.rows.size(), subsets.size());
    const auto stored = std::make_shared<const DynamicDenseSubset16>(
        FullWalkSubset16::into_stored(std::move(builder), root, subsets));
    const FullWalkCachedSubset16 table(view->first, stored);
    auto members = [&](uint32_t id) {
      if (table.physical(id)) return std::set<uint32_t>{id};
      const auto& m = stored->subsets.at(id - stored->base_state_count);
      return std::set<uint32_t>(m.begin(), m.end());
    };
    ASSERT_EQ(members(root), std::set<uint32_t>(roots.begin(), roots.end()));
    // Breadth first over strings: (string, state id reached).
    std::vector<std::pair<std::string, uint32_t>> frontier{{"", root}};
    for (uint64_t depth = 0; depth <= max_depth && !frontier.empty(); ++depth) {
      std::vector<std::pair<std::string, uint32_t>> next;
      for (const auto& [path, id] : frontier) {
        const std::set<uint32_t> here = members(id);
        ASSERT_EQ(here, image(tok, {roots.begin(), roots.end()}, path)) << "round " << round << " '" << path << "'";
        // Terminal codes of the set, as brute force.
        BitSet matched(kTerminals), futures(kTerminals);
        for (uint32_t s : here) {
          matched.union_with(tok.matched_terminal_bitset(s));
          futures.union_with(tok.possible_future_terminals(s));
        }
        const uint32_t code = matched.count_ones() == 0   ? kNoFinalizer
                              : matched.count_ones() > 1 ? kManyFinalizers
                                                         : static_cast<uint32_t>(*matched.iter().begin());
        EXPECT_EQ(table.finalizer_code(view->second, id), code) << "'" << path << "'";
        EXPECT_EQ(table.single_finalizer_continues(view->second, id),
                  code < kManyFinalizers && futures.contains(code))
            << "'" << path << "'";
        for (uint32_t t = 0; t < kTerminals; ++t) EXPECT_EQ(table.future_contains(tok, id, t), futures.contains(t));
        for (char b : kAlphabet) {
          const SubsetCell cell = table.cell(id, static_cast<uint8_t>(b));
          const std::set<uint32_t> after = image(tok, here, std::string(1, b));
          // Subset rows are filled only for subsets first met before
          // max_depth (this path may reach one later and read a filled row);
          // a physical state always reads the tokenizer's own row.
          if (!table.physical(id) && depth >= max_depth && cell.dead()) continue;
          if (after.empty()) {
            EXPECT_TRUE(cell.dead()) << "'" << path << b << "'";
            continue;
          }
          ASSERT_FALSE(cell.dead()) << "'" << path << b << "'";
          bool final = false;
          for (uint32_t s : after) final |= !tok.matched_terminal_bitset(s).is_empty();
          EXPECT_EQ(cell.finalizer, final) << "'" << path << b << "'";
          next.emplace_back(path + b, cell.target);
        }
      }
      frontier = std::move(next);
    }
  }
}

// A chain tokenizer: 0 -a-> 1 -a-> ... -a-> n-1 (no terminals).
Tokenizer chain(uint32_t n) {
  DFA dfa = DFA::new_(n);
  dfa.ensure_group_capacity(1);
  for (uint32_t s = 0; s + 1 < n; ++s) dfa.add_transition(s, 'a', s + 1);
  for (uint32_t s = 0; s < n; ++s) dfa.overwrite_state_metadata(s, BitSet(1), BitSet(1));
  return Tokenizer::from_parts(std::move(dfa), 1, nullptr);
}

TEST(FullWalkSubset16, BuildLimitsAndEdges) {
  const Tokenizer tok = chain(2 * 4100);
  const auto record = record16(tok);
  const auto view = FullWalkFlat16::from_record(record);
  ASSERT_TRUE(view);
  auto build = [&](std::vector<uint32_t> roots, uint64_t depth) {
    return FullWalkSubset16::build(tok, view->first, roots, depth);
  };
  // One distinct root: that state, no subsets.
  auto one = build({5, 5}, 10);
  ASSERT_TRUE(one);
  EXPECT_EQ(std::get<1>(*one), 5u);
  EXPECT_TRUE(std::get<2>(*one).empty());
  EXPECT_FALSE(build({}, 10));
  EXPECT_FALSE(build({3, tok.num_states()}, 10));
  // Two chains side by side: one subset per step, {i, 4100 + i}.
  auto root_only = build({4100, 0}, 0);
  ASSERT_TRUE(root_only);
  EXPECT_EQ(std::get<1>(*root_only), tok.num_states());
  EXPECT_EQ(std::get<2>(*root_only), (std::vector<std::vector<uint32_t>>{{0, 4100}}));
  EXPECT_EQ(std::get<0>(*root_only).rows[0][static_cast<uint8_t>('a')], kSubsetDead);
  auto deep = build({0, 4100}, 4095);
  ASSERT_TRUE(deep);
  EXPECT_EQ(std::get<2>(*deep).size(), 4096u);
  EXPECT_EQ(std::get<2>(*deep).back(), (std::vector<uint32_t>{4095, 8195}));
  // A 4097th subset is one too many: no table.
  EXPECT_FALSE(build({0, 4100}, 4096));
}

TEST(FullWalkSubset16, CachedByTheSortedRootList) {
  std::mt19937 rng(5);
  const Tokenizer tok = random_tokenizer(rng, 8);
  const auto record = record16(tok);
  const auto view = FullWalkFlat16::from_record(record);
  ASSERT_TRUE(view);
  const DynamicMaskVocab vocab;
  const auto first = cached_or_built_subset16(vocab, tok, view->first, {6, 1, 6}, 4);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cached_or_built_subset16(vocab, tok, view->first, {1, 6}, 4), first);
  EXPECT_EQ(vocab.cached_dense_subset16({1, 6}), first);
  EXPECT_EQ(cached_or_built_subset16(vocab, tok, view->first, {}, 4), nullptr);
}

}  // namespace
}  // namespace zorvane::runtime::full_walk_dense
