// Compressed transition segments: the class-row lookups themselves, and a
// tokenizer whose states are partly held by segments answering every query
// exactly as the tokenizer of its materialised automaton does.
#include "zorvane/lexer/tokenizer/compressed_transition_segment.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tokenizer_test_support.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {
namespace {

using testing::bytes_of;
using testing::invariant_message;
using testing::make_tokenizer;
using testing::vec;
using Pairs = std::vector<std::pair<uint8_t, uint32_t>>;

SharedByteList bytes(std::vector<uint8_t> b) { return std::make_shared<const std::vector<uint8_t>>(std::move(b)); }

// Offset 10, four states; class 1 is the digits, class 0 every other byte.
// Rows: 0 -> [(0, 1), (1, 2)], 1 -> [], 2 -> [(1, 3)], 3 -> [(1, 3)].
CompressedTransitionSegment digit_segment() {
  std::array<uint8_t, 256> btc{};
  std::vector<uint8_t> other, digits;
  for (uint32_t b = 0; b < 256; ++b) {
    const bool digit = b >= '0' && b <= '9';
    btc[b] = digit ? 1 : 0;
    (digit ? digits : other).push_back(static_cast<uint8_t>(b));
  }
  return CompressedTransitionSegment::from_rows(10, btc, {bytes(other), bytes(digits)}, {0, 2, 2, 3, 4},
                                                CompressedTransitionEntries::from_parts({0, 1, 1, 1}, {1, 2, 3, 3}));
}

Pairs digits_to(uint32_t target) {
  Pairs out;
  for (uint8_t b = '0'; b <= '9'; ++b) out.emplace_back(b, target);
  return out;
}

TEST(CompressedSegment, LookupsByClass) {
  const CompressedTransitionSegment seg = digit_segment();
  ASSERT_TRUE(seg.well_formed());
  EXPECT_EQ(seg.state_count, 4u);
  EXPECT_EQ(seg.expanded_transition_count, 246u + 10 + 10 + 10);

  struct Case {
    uint32_t state;  // global
    size_t count;
    Pairs expanded;
    std::vector<uint8_t> self_loops;
  };
  Pairs first;
  for (uint32_t b = 0; b < 256; ++b) first.emplace_back(b, b >= '0' && b <= '9' ? 12 : 11);
  const std::vector<Case> cases = {
      {10, 256, first, {}},
      {11, 0, {}, {}},  // empty row
      {12, 10, digits_to(13), {}},
      {13, 10, digits_to(13), {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(seg.transition_count(c.state), c.count);
    EXPECT_EQ(seg.expanded_entries(c.state), c.expanded);
    std::array<uint32_t, 256> row;
    seg.fill_row(c.state, row);
    Pairs from_row;
    for (uint32_t b = 0; b < 256; ++b) {
      const auto local = seg.local_transition(c.state - 10, static_cast<uint8_t>(b));
      if (row[b] != kNoTransition) from_row.emplace_back(b, row[b]);
      EXPECT_EQ(local ? *local + 10 : kNoTransition, row[b]) << b;
    }
    EXPECT_EQ(from_row, c.expanded);
    std::vector<uint8_t> loops;
    for (uint8_t b : seg.self_loop_bytes(c.state)) loops.push_back(b);
    EXPECT_EQ(loops, c.self_loops);
    // Every transition satisfies the truth; only an empty row satisfies
    // the falsehood.
    EXPECT_TRUE(seg.transitions_satisfy(c.state, [](uint8_t, uint32_t) { return true; }));
    EXPECT_EQ(seg.transitions_satisfy(c.state, [](uint8_t, uint32_t) { return false; }), c.count == 0);
  }
  EXPECT_EQ(seg.local_transition(2, '5'), 3u);
  EXPECT_EQ(seg.local_transition(2, 'a'), std::nullopt);
  // The predicate sees global targets, bytes ascending within a class, and
  // stops at the first refusal.
  std::vector<uint8_t> seen;
  EXPECT_FALSE(seg.transitions_satisfy(12, [&](uint8_t b, uint32_t t) {
    seen.push_back(b);
    return t == 13 && b < '3';
  }));
  EXPECT_EQ(seen, (std::vector<uint8_t>{'0', '1', '2', '3'}));

  // Copies share the arrays; a placed copy answers with its own offset.
  const CompressedTransitionSegment moved = seg.placed_at(100);
  EXPECT_EQ(moved.entries.classes.get(), seg.entries.classes.get());
  EXPECT_EQ(moved.row_offsets.get(), seg.row_offsets.get());
  EXPECT_EQ(moved.expanded_entries(102), digits_to(103));

  DFA dfa = DFA::new_(104);
  dfa.add_transition(101, 'x', 0);  // replaced by the segment's (empty) row
  moved.materialize_into_dfa(dfa);
  EXPECT_TRUE(dfa.states()[101].transitions.entries().empty());
  EXPECT_EQ(Pairs(dfa.states()[103].transitions.entries().begin(), dfa.states()[103].transitions.entries().end()),
            digits_to(103));
  EXPECT_EQ(dfa.transition_count(), seg.expanded_transition_count);

  const std::string text = CompressedTransitionSegment::from_rows(
                               7, {}, {bytes({0})}, {0, 1}, CompressedTransitionEntries::from_parts({0}, {0}))
                               .debug();
  EXPECT_EQ(text.substr(0, text.find("byte_to_class")),
            "CompressedTransitionSegment { state_offset: 7, state_count: 1, ");
  EXPECT_NE(text.find(", class_members: [[0]], row_offsets: [0, 1], entries: CompressedTransitionEntries { "
                      "classes: [0], targets: [0] }, expanded_transition_count: 1 }"),
            std::string::npos)
      << text;
}

TEST(CompressedSegment, BrokenPartsAreRefused) {
  EXPECT_NE(invariant_message([] { (void)CompressedTransitionEntries::from_parts({0, 1}, {0}); }).find("left: 2"),
            std::string::npos);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint32_t>&, std::vector<uint8_t>&, std::vector<uint32_t>&)> edit;
  };
  const std::vector<Case> cases = {
      {"target outside", [](auto&, auto&, auto& t) { t[0] = 4; }},
      {"class past the classes", [](auto&, auto& c, auto&) { c[2] = 2; }},
      {"classes not ascending", [](auto&, auto& c, auto&) { c[1] = 0; }},
      {"offsets past the entries", [](auto& o, auto&, auto&) { o[4] = 5; }},
      {"offsets descending", [](auto& o, auto&, auto&) { o[2] = 1; }},
      // A first row far past the entries, refused before it is read (the
      // descending row after it used to be found only after the read).
      {"a row past the entries", [](auto& o, auto&, auto&) { o[1] = 1000000; }},
  };
  const CompressedTransitionSegment good = digit_segment();
  for (const Case& c : cases) {
    std::vector<uint32_t> offsets = *good.row_offsets;
    std::vector<uint8_t> classes = *good.entries.classes;
    std::vector<uint32_t> targets = *good.entries.targets;
    c.edit(offsets, classes, targets);
    const auto bad = CompressedTransitionSegment::from_rows(
        10, *good.byte_to_class, *good.class_members, offsets,
        CompressedTransitionEntries::from_parts(std::move(classes), std::move(targets)));
    EXPECT_FALSE(bad.well_formed()) << c.name;
    const std::string refusal = invariant_message(
        [&] { (void)Tokenizer::from_parts_with_compressed_transitions(DFA::new_(14), 1, nullptr, {bad}); });
    EXPECT_NE(refusal.find("not well formed"), std::string::npos) << c.name;
  }
  EXPECT_NE(invariant_message([&] {
              (void)Tokenizer::from_parts_with_compressed_transitions(DFA::new_(13), 1, nullptr, {good});
            }).find("past the automaton"),
            std::string::npos);
}

// Terminal 0 is a+, terminal 1 a signed decimal: 0 -eps-> 1 -a-> 2 (loops);
// 0 -eps-> 3 -digit-> 4 (loops), 3 -'-'-> 5, 4 -'.'-> 5 -digit-> 6 (loops).
Tokenizer two_components(bool nullable_decimal = false) {
  std::vector<testing::StateSpec> specs = {
      {{}, {1, 3}, {}, {0, 1}}, {{{'a', 2}}, {}, {}, {0}}, {{{'a', 2}}, {}, {0}, {0}},
      {{{'-', 5}}, {}, {}, {1}}, {{{'.', 5}}, {}, {1}, {1}}, {{}, {}, {}, {1}},
      {{}, {}, {1}, {1}},
  };
  for (char d = '0'; d <= '9'; ++d) {
    specs[3].moves.emplace_back(d, nullable_decimal ? 3 : 4);
    specs[4].moves.emplace_back(d, 4);
    specs[5].moves.emplace_back(d, 6);
    specs[6].moves.emplace_back(d, 6);
  }
  if (nullable_decimal) specs[3].finals = {1};
  return make_tokenizer(2, specs);
}

// The same tokenizer with the states [first, first + count) of each range
// moved into a segment: byte classes are the bytes every covered state
// sends alike, numbered by first byte.
Tokenizer compressed(const Tokenizer& plain, const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
  DFA dfa = plain.dfa();
  std::vector<CompressedTransitionSegment> segments;
  for (auto [first, count] : ranges) {
    std::map<std::vector<uint32_t>, uint8_t> class_of;
    std::array<uint8_t, 256> btc{};
    std::vector<std::vector<uint8_t>> members;
    for (uint32_t b = 0; b < 256; ++b) {
      std::vector<uint32_t> signature;
      for (uint32_t s = first; s < first + count; ++s) signature.push_back(plain.get_transition(s, b));
      auto [it, fresh] = class_of.try_emplace(signature, static_cast<uint8_t>(members.size()));
      if (fresh) members.emplace_back();
      btc[b] = it->second;
      members[it->second].push_back(static_cast<uint8_t>(b));
    }
    std::vector<SharedByteList> shared;
    for (auto& m : members) shared.push_back(bytes(m));
    std::vector<uint32_t> offsets{0};
    std::vector<uint8_t> classes;
    std::vector<uint32_t> targets;
    for (uint32_t s = first; s < first + count; ++s) {
      for (uint32_t c = 0; c < members.size(); ++c) {
        const uint32_t t = plain.get_transition(s, members[c][0]);
        if (t == kNoTransition) continue;
        classes.push_back(static_cast<uint8_t>(c));
        targets.push_back(t - first);
      }
      offsets.push_back(static_cast<uint32_t>(classes.size()));
      // Left behind on purpose: the segment's rows must win over them.
      dfa.set_transitions_from_sorted_entries(s, {{'z', 0}});
    }
    segments.push_back(CompressedTransitionSegment::from_rows(
        first, btc, std::move(shared), std::move(offsets),
        CompressedTransitionEntries::from_parts(std::move(classes), std::move(targets))));
  }
  return Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), plain.num_terminals(), nullptr,
                                                           std::move(segments));
}

Pairs listed(const Tokenizer& t, uint32_t s) {
  Pairs out;
  auto it = t.transitions_from(s);
  while (auto p = it.next()) out.push_back(*p);
  return out;
}

// Every query of the segmented tokenizer equals the plain one's.
void expect_same_tokenizer(const Tokenizer& seg, const Tokenizer& plain) {
  ASSERT_EQ(seg.num_states(), plain.num_states());
  EXPECT_EQ(seg.transition_count(), plain.transition_count());
  for (uint32_t s = 0; s <= plain.num_states(); ++s) {
    SCOPED_TRACE(s);
    const Pairs pairs = listed(seg, s);
    EXPECT_EQ(pairs, listed(plain, s));
    EXPECT_EQ(seg.transitions_from(s).size_hint().first, pairs.size());
    EXPECT_EQ(seg.transitions_from(s).count(), pairs.size());
    EXPECT_EQ(seg.transition_row(s), plain.transition_row(s));
    for (uint32_t b = 0; b < 256; ++b) ASSERT_EQ(seg.step(s, b), plain.step(s, b)) << b;
    EXPECT_EQ(seg.self_loop_bytes(s), plain.self_loop_bytes(s));
    EXPECT_EQ(seg.state_first_bytes(s), plain.state_first_bytes(s));
    if (seg.has_compressed_transition_state(s)) {
      EXPECT_EQ(seg.dynamic_direct_transition_count(s), std::nullopt);
    } else {
      EXPECT_EQ(seg.dynamic_direct_transition_count(s), plain.dynamic_direct_transition_count(s));
    }
  }
  for (const char* input : {"aaa", "12.5", "-7", "1.", "a1", ""}) {
    EXPECT_EQ(seg.execute_from_state(bytes_of(input), 0), plain.execute_from_state(bytes_of(input), 0)) << input;
  }
  EXPECT_EQ(*seg.initial_byte_frontiers(), *plain.initial_byte_frontiers());
  EXPECT_EQ(seg.has_scalar_deterministic_dispatch(), plain.has_scalar_deterministic_dispatch());
  EXPECT_EQ(seg.disjoint_dispatch_components(), plain.disjoint_dispatch_components());
  EXPECT_EQ(seg.terminal_scalar_dispatch_root(1), plain.terminal_scalar_dispatch_root(1));
}

TEST(CompressedSegment, TokenizerAnswersLikeItsMaterialisedAutomaton) {
  const Tokenizer plain = two_components();
  for (const auto& ranges : std::vector<std::vector<std::pair<uint32_t, uint32_t>>>{{{3, 4}}, {{1, 2}, {5, 2}}}) {
    SCOPED_TRACE(ranges.size());
    const Tokenizer seg = compressed(plain, ranges);
    EXPECT_EQ(seg.compressed_transition_segments().size(), ranges.size());
    EXPECT_EQ(seg.materialized_dfa(), plain.dfa());
    EXPECT_EQ(seg.materialized_noncompressed_dfa(), seg.dfa());
    expect_same_tokenizer(seg, plain);
    // Copies share the segment array.
    const Tokenizer copy = seg.clone();
    EXPECT_EQ(&copy.compressed_transition_segments(), &seg.compressed_transition_segments());

    // A merge shares the parts' segments at their bases.
    auto a = std::make_shared<const Tokenizer>(seg);
    auto b = std::make_shared<const Tokenizer>(plain);
    const std::vector<TokenizerPart> parts = {{a, 0}, {b, 2}, {a, 4}};
    DisjointUnion merged_seg = Tokenizer::disjoint_union_with_terminal_offsets(parts);
    const std::vector<TokenizerPart> plain_parts = {{b, 0}, {b, 2}, {b, 4}};
    DisjointUnion merged_plain = Tokenizer::disjoint_union_with_terminal_offsets(plain_parts);
    EXPECT_EQ(merged_seg.bases, merged_plain.bases);
    EXPECT_EQ(merged_seg.tokenizer->compressed_transition_segments().size(), 2 * ranges.size());
    expect_same_tokenizer(*merged_seg.tokenizer, *merged_plain.tokenizer);

    // The analysis union copies transitions held by segments too.
    const AnalysisUnion u = Tokenizer::disjoint_union_for_analysis(seg, seg);
    const AnalysisUnion v = Tokenizer::disjoint_union_for_analysis(plain, plain);
    EXPECT_EQ(u.tokenizer->dfa(), v.tokenizer->dfa());
  }
}

TEST(CompressedSegment, SegmentQueriesFindTheHoldingSegment) {
  const Tokenizer seg = compressed(two_components(), {{1, 2}, {5, 2}});
  const auto& segs = seg.compressed_transition_segments();
  struct Case {
    uint32_t state;
    const CompressedTransitionSegment* holder;
  };
  const std::vector<Case> cases = {
      {0, nullptr},       {1, &segs[0]},      {2, &segs[0]},  // last state of the first
      {3, nullptr},       {4, nullptr},                       // the gap between them
      {5, &segs[1]},      {6, &segs[1]},      {7, nullptr},   {0xFFFFFFFFu, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seg.compressed_segment_for_state(c.state), c.holder) << c.state;
    EXPECT_EQ(seg.has_compressed_transition_state(c.state), c.holder != nullptr) << c.state;
  }
  EXPECT_NE(seg.debug().find("compressed_transition_segments: [CompressedTransitionSegment { state_offset: 1, "),
            std::string::npos);
}

// Isolating the start region rewrites byte targets; the decimal's start
// state loops on digits inside a segment, and that loop must reach the
// accepting copy as in the plain tokenizer.
TEST(CompressedSegment, IsolationSeesSegmentTransitions) {
  Tokenizer plain = two_components(true);
  Tokenizer seg = compressed(plain, {{3, 4}});
  EXPECT_EQ(seg.isolate_start_state_and_drain_nullable_terminals(), std::set<uint32_t>{1});
  EXPECT_EQ(plain.isolate_start_state_and_drain_nullable_terminals(), std::set<uint32_t>{1});
  EXPECT_TRUE(seg.compressed_transition_segments().empty());
  EXPECT_EQ(seg.dfa(), plain.dfa());
  EXPECT_EQ(vec(seg.execute_from_state_end_only(bytes_of("77"), 0)), (std::vector<uint32_t>{9}));
}

}  // namespace
}  // namespace zorvane::lexer
