// Binary, list, JSON and debug forms of the commit-template record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zorvane/artifact/commit_template_dfas.hpp"

namespace zorvane::artifact {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes le64(uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}
Bytes le32(uint32_t v) {
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// POP: 0 --3--> 1 (accepting); READ empty; PUSH one accepting state.
CommitTemplateDfas sample() {
  CommitTemplateDfas r;
  r.pop = LabelDfa::new_();
  r.pop.add_state();
  r.pop.add_transition(0, 3, 1);
  r.pop.states[1].is_accepting = true;
  r.push = LabelDfa::new_();
  r.push.states[0].is_accepting = true;
  r.pop_to_read = {std::nullopt, std::nullopt};
  r.pop_to_push = {std::nullopt, 7};
  return r;
}

TEST(CommitTemplateDfas, RecordLayoutIsFieldsInOrder) {
  const CommitTemplateDfas r = sample();
  const Bytes pop = cat({le64(2), {0}, le64(1), le32(3), le32(1), {1}, le64(0), le32(0)});
  const Bytes read = cat({le64(0), le32(0)});
  const Bytes push = cat({le64(1), {1}, le64(0), le32(0)});
  const Bytes expected = cat({pop, read, push, le64(2), {0, 0}, le64(2), {0, 1}, le32(7), le64(0)});
  EXPECT_EQ(r.to_record(), expected);
  auto back = CommitTemplateDfas::from_record(expected);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);

  // Every strict prefix is a truncated record.
  for (size_t n = 0; n < expected.size(); ++n) {
    auto cut = CommitTemplateDfas::from_record(std::span(expected).first(n));
    ASSERT_FALSE(cut.has_value()) << n;
    EXPECT_EQ(cut.error().message(), "io error: unexpected end of file") << n;
  }
}

TEST(CommitTemplateDfas, ListWritesSharedRecordsInFullAndReadsThemApart) {
  auto shared = std::make_shared<const CommitTemplateDfas>(sample());
  std::vector<SharedCommitTemplateDfas> list = {nullptr, shared, shared};
  Bytes out;
  util::RecordWriter w(out);
  write_commit_template_list(w, list);
  const Bytes one = shared->to_record();
  EXPECT_EQ(out, cat({le64(3), {0}, {1}, one, {1}, one}));

  auto back = commit_template_list_from_record(out);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0], nullptr);
  ASSERT_NE((*back)[1], nullptr);
  EXPECT_EQ(*(*back)[1], *shared);
  EXPECT_EQ(*(*back)[2], *shared);
  EXPECT_NE((*back)[1], (*back)[2]);

  const std::vector<std::pair<Bytes, std::string>> bad = {
      {cat({le64(1), {2}}), "tag for enum is not valid, found 2"},
      {cat({le64(2), {0}}), "io error: unexpected end of file"},
      // A huge count must fail on the missing bytes, not on the reservation.
      {cat({le64(~uint64_t{0}), {0}}), "io error: unexpected end of file"},
  };
  for (const auto& [bytes, message] : bad) {
    auto r = commit_template_list_from_record(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(CommitTemplateDfas, JsonAndDebugForms) {
  const CommitTemplateDfas r = sample();
  EXPECT_EQ(r.to_json().dump(),
            R"({"pop":{"states":[{"is_accepting":false,"transitions":{"3":1}},)"
            R"({"is_accepting":true,"transitions":{}}],"start_state":0},)"
            R"("read":{"states":[],"start_state":0},)"
            R"("push":{"states":[{"is_accepting":true,"transitions":{}}],"start_state":0},)"
            R"("pop_to_read":[null,null],"pop_to_push":[null,7],"read_to_push":[]})");
  EXPECT_EQ(r.debug(),
            "CommitTemplateDfas { pop: DFA { states: [DFAState { is_accepting: false, transitions: "
            "{3: 1} }, DFAState { is_accepting: true, transitions: {} }], start_state: 0 }, read: "
            "DFA { states: [], start_state: 0 }, push: DFA { states: [DFAState { is_accepting: "
            "true, transitions: {} }], start_state: 0 }, pop_to_read: [None, None], pop_to_push: "
            "[None, Some(7)], read_to_push: [] }");
}

}  // namespace
}  // namespace zorvane::artifact
