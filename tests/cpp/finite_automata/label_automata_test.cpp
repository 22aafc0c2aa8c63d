// Models, builders, record and JSON forms of the label automata.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "label_test_support.hpp"

namespace zorvane::finite_automata::unweighted_u32 {
namespace {

using dfa::DFA;
using nfa::NFA;
using testing::invariant_message;

std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}
std::vector<uint8_t> le32(uint32_t v) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<uint8_t> kNewDfaRecord = cat({le64(1), {0}, le64(0), le32(0)});

TEST(LabelDfa, BuildersFollowTheirEdgeRules) {
  DFA d = DFA::new_();
  ASSERT_EQ(d.states.size(), 1u);
  EXPECT_EQ(d.start_state, 0u);
  EXPECT_FALSE(d.states[0].is_accepting);
  EXPECT_EQ(d.add_state(), 1u);

  d.add_transition(0, 7, 1);
  d.add_transition(0, 7, 0);  // replaces the earlier target
  EXPECT_EQ(d.states[0].transitions.size(), 1u);
  EXPECT_EQ(d.states[0].transitions.at(7), 0u);

  const DFA before = d;
  d.add_transition(2, 1, 0);  // source == state count: ignored
  d.add_transition(99, 1, 0);
  EXPECT_EQ(d, before);

  d.add_transition(1, 3, 12345);  // targets are not validated
  EXPECT_EQ(d.states[1].transitions.at(3), 12345u);
}

TEST(LabelDfa, DebugListsFieldsInDeclarationOrder) {
  DFA d = DFA::new_();
  d.add_state();
  d.add_transition(0, 5, 1);
  d.add_transition(0, -1, 0);
  d.states[1].is_accepting = true;
  EXPECT_EQ(d.debug(),
            "DFA { states: [DFAState { is_accepting: false, transitions: {-1: 0, 5: 1} }, "
            "DFAState { is_accepting: true, transitions: {} }], start_state: 0 }");
  EXPECT_EQ(DFA().debug(), "DFA { states: [], start_state: 0 }");
}

TEST(LabelNfa, BuildersKeepDuplicatesAndRejectMissingSources) {
  NFA n = NFA::new_();
  ASSERT_EQ(n.states.size(), 1u);
  EXPECT_EQ(n.start_states, std::vector<StateId>{0});
  EXPECT_EQ(n.add_state(), 1u);
  n.add_transition(0, 4, 1);
  n.add_transition(0, 4, 1);
  n.add_epsilon(0, 1);
  n.add_epsilon(0, 1);
  EXPECT_EQ(n.states[0].transitions.at(4), (std::vector<StateId>{1, 1}));
  EXPECT_EQ(n.states[0].epsilons, (std::vector<StateId>{1, 1}));

  n.states[1].is_accepting = true;
  EXPECT_TRUE(n.is_accepting(1));
  EXPECT_FALSE(n.is_accepting(0));
  EXPECT_FALSE(n.is_accepting(2));  // id == state count
  EXPECT_FALSE(n.is_accepting(0xFFFFFFFFu));

  EXPECT_EQ(invariant_message([&] { n.add_transition(2, 0, 0); }),
            "index out of bounds: the len is 2 but the index is 2");
  EXPECT_EQ(invariant_message([&] { n.add_epsilon(7, 0); }),
            "index out of bounds: the len is 2 but the index is 7");
  EXPECT_EQ(n.states.size(), 2u);
}

TEST(LabelAutomata, AcyclicityCountsEveryEdgeOfEveryState) {
  struct Case {
    const char* name;
    DFA dfa;
    bool acyclic;
  };
  auto make = [](size_t n, std::vector<std::tuple<StateId, Label, StateId>> edges, StateId start) {
    DFA d;
    d.states.resize(n);
    d.start_state = start;
    for (auto [s, l, t] : edges) d.add_transition(s, l, t);
    return d;
  };
  const Case cases[] = {
      {"no states", DFA(), true},
      {"one state", DFA::new_(), true},
      {"self-loop", make(1, {{0, 1, 0}}, 0), false},
      {"unreachable cycle", make(4, {{0, 1, 1}, {2, 1, 3}, {3, 2, 2}}, 0), false},
      {"diamond", make(4, {{0, 1, 1}, {0, 2, 2}, {1, 1, 3}, {2, 1, 3}}, 0), true},
      {"out-of-range targets ignored", make(2, {{0, 1, 1}, {1, 1, 9}}, 0), true},
      {"start out of range", make(2, {{1, 1, 0}}, 5), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.dfa.compute_is_acyclic(), c.acyclic) << c.name;
  }

  NFA n = NFA::new_();
  n.add_state();
  n.add_transition(0, 1, 1);
  n.add_transition(0, 1, 1);  // a duplicate edge counts twice and still drains
  EXPECT_TRUE(n.compute_is_acyclic());
  n.add_epsilon(1, 1);
  EXPECT_FALSE(n.compute_is_acyclic());
  NFA back = NFA::new_();
  back.add_state();
  back.add_transition(0, 1, 1);
  back.add_epsilon(1, 0);
  EXPECT_FALSE(back.compute_is_acyclic());
  EXPECT_TRUE(NFA().compute_is_acyclic());
}

TEST(LabelDfaRecord, GoldenBytes) {
  EXPECT_EQ(DFA::new_().to_record(), kNewDfaRecord);
  EXPECT_EQ(kNewDfaRecord.size(), 21u);

  DFA d = DFA::new_();
  d.add_transition(0, 5, 0);
  d.add_transition(0, -1, 3);
  d.states[0].is_accepting = true;
  d.start_state = 2;
  const auto expected = cat({le64(1), {1}, le64(2), le32(0xFFFFFFFFu), le32(3), le32(5), le32(0), le32(2)});
  EXPECT_EQ(d.to_record(), expected);
  EXPECT_EQ(d.record_size(), expected.size());

  std::vector<std::optional<DFA>> seq{std::nullopt, DFA::new_()};
  std::vector<uint8_t> out;
  util::RecordWriter w(out);
  dfa::write_optional_dfas(w, seq);
  EXPECT_EQ(out, cat({le64(2), {0}, {1}, kNewDfaRecord}));
  auto back = util::read_record(out, [](util::RecordReader& r) { return dfa::read_optional_dfas(r); });
  ASSERT_TRUE(back.has_value()) << back.error().debug();
  EXPECT_EQ(*back, seq);
}

TEST(LabelDfaRecord, RoundTripsRandomAutomata) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 200; ++iter) {
    DFA d = testing::random_dfa(rng, 8);
    if (iter % 5 == 0) d.states.clear();
    const auto bytes = d.to_record();
    ASSERT_EQ(bytes.size(), d.record_size()) << d.debug();
    auto back = DFA::from_record(bytes);
    ASSERT_TRUE(back.has_value()) << d.debug();
    EXPECT_EQ(*back, d);
  }
}

TEST(LabelDfaRecord, ReadTakesStoredValuesAsTheyAre) {
  // A label stored twice keeps its last target; targets and start are not
  // checked against the state count.
  const auto bytes = cat({le64(1), {0}, le64(2), le32(4), le32(1), le32(4), le32(77), le32(9)});
  auto d = DFA::from_record(bytes);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->states[0].transitions.size(), 1u);
  EXPECT_EQ(d->states[0].transitions.at(4), 77u);
  EXPECT_EQ(d->start_state, 9u);
}

TEST(LabelDfaRecord, MalformedInputGetsTheCodecText) {
  const std::string eof = "io error: unexpected end of file";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const Case cases[] = {
      {"empty", {}, eof},
      {"accepting byte 2", cat({le64(1), {2}, le64(0), le32(0)}),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"huge state count", cat({le64(~uint64_t{0}), {0}, le64(0)}), eof},
      {"huge transition count", cat({le64(1), {0}, le64(uint64_t{1} << 62), le32(1)}), eof},
      {"missing start", cat({le64(1), {0}, le64(0)}), eof},
  };
  for (const auto& c : cases) {
    auto r = DFA::from_record(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), Error::serialization(c.message)) << c.name;
  }

  // Every strict prefix of a valid record fails cleanly.
  DFA d = DFA::new_();
  d.add_state();
  d.add_transition(0, -4, 1);
  d.add_transition(0, 9, 1);
  const auto full = d.to_record();
  for (size_t len = 0; len < full.size(); ++len) {
    auto r = DFA::from_record(std::span(full).first(len));
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error(), Error::serialization(eof)) << len;
  }

  auto read_seq = [](std::span<const uint8_t> b) {
    return util::read_record(b, [](util::RecordReader& r) { return dfa::read_optional_dfas(r); });
  };
  auto bad_tag = read_seq(cat({le64(1), {2}}));
  ASSERT_FALSE(bad_tag.has_value());
  EXPECT_EQ(bad_tag.error(), Error::serialization("tag for enum is not valid, found 2"));
  auto short_seq = read_seq(cat({le64(3), {0}, {1}}));
  ASSERT_FALSE(short_seq.has_value());
  EXPECT_EQ(short_seq.error(), Error::serialization(eof));
}

TEST(LabelDfaJson, MembersInDeclarationAndLabelOrder) {
  DFA d = DFA::new_();
  d.add_state();
  d.add_transition(0, 5, 1);
  d.add_transition(0, -1, 0);
  d.add_transition(0, 10, 1);
  d.states[1].is_accepting = true;
  d.start_state = 0;
  EXPECT_EQ(d.to_json().dump(),
            R"({"states":[{"is_accepting":false,"transitions":{"-1":0,"5":1,"10":1}},)"
            R"({"is_accepting":true,"transitions":{}}],"start_state":0})");
  EXPECT_EQ(DFA().to_json().dump(), R"({"states":[],"start_state":0})");
}

}  // namespace
}  // namespace zorvane::finite_automata::unweighted_u32
