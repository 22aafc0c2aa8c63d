// The trie walk against brute force over a small automaton stepper: a token
// is kept exactly when the automaton survives all of its bytes.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "runtime/dynamic_mask/vocab_fixture.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_kernel.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

using testing::table_of;
using testing::TokenTable;
using testing::vocab_from_table;

// A byte automaton given as a transition map; state 0 starts. Tokens may end
// only in accepting states (all states when the set is empty).
struct Automaton {
  std::map<std::pair<uint32_t, uint8_t>, uint32_t> next;
  std::set<uint32_t> accepting;
  bool accepts(uint32_t s) const { return accepting.empty() || accepting.count(s) != 0; }
  std::optional<uint32_t> run(uint32_t s, std::span<const uint8_t> bytes) const {
    for (uint8_t b : bytes) {
      auto it = next.find({s, b});
      if (it == next.end()) return std::nullopt;
      s = it->second;
    }
    return s;
  }
};

class AutomatonStepper final : public DepthStepper {
 public:
  AutomatonStepper(const Automaton& a, uint64_t weight) : a_(a), weight_(weight) { frames_.push_back(0); }
  Result<bool> step(uint32_t depth, std::span<const uint8_t> label) override {
    frames_.resize(std::max<size_t>(frames_.size(), depth + 2));
    auto r = a_.run(frames_[depth], label);
    if (!r) return false;
    frames_[depth + 1] = *r;
    ++steps;
    return true;
  }
  void carry(uint32_t depth) override {
    frames_.resize(std::max<size_t>(frames_.size(), depth + 2));
    frames_[depth + 1] = frames_[depth];
  }
  uint64_t weight(uint32_t) const override { return weight_; }
  bool endpoint_allowed(uint32_t depth) override { return a_.accepts(frames_[depth]); }
  size_t steps = 0;

 private:
  const Automaton& a_;
  uint64_t weight_;
  std::vector<uint32_t> frames_;
};

std::vector<uint32_t> walk(const DynamicMaskVocab& v, const Automaton& a, bool empty_ok, size_t words) {
  std::vector<uint32_t> out(words, 0xDEADBEEF);
  AutomatonStepper stepper(a, 1);
  auto r = full_walk_negative(v, stepper, empty_ok, out);
  EXPECT_TRUE(r.has_value()) << r.error();
  return out;
}

std::vector<uint32_t> brute(const TokenTable& table, const Automaton& a, bool empty_ok, size_t words) {
  std::vector<uint32_t> out(words, 0);
  for (const auto& [id, bytes] : table) {
    if (bytes.empty() && !empty_ok) continue;
    if (auto end = a.run(0, bytes); end && (bytes.empty() || a.accepts(*end))) mask_set_token(out, id);
  }
  return out;
}

TEST(FullWalkKernel, MatchesBruteForceOnRandomAutomataAndVocabularies) {
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    Automaton a;
    const uint32_t states = 1 + rng() % 5;
    for (uint32_t s = 0; s < states; ++s) {
      for (uint8_t b : {'a', 'b', 'c'}) {
        if (rng() % 3 != 0) a.next[{s, b}] = rng() % states;
      }
      if (round % 2 == 1 && rng() % 2 == 0) a.accepting.insert(s);  // odd rounds: endpoints restricted
    }
    std::vector<std::pair<uint32_t, std::string>> tokens;
    const uint32_t n = 1 + rng() % 40;
    for (uint32_t id = 0; id < n; ++id) {
      std::string s;
      const size_t len = rng() % 6;  // the empty string too
      for (size_t i = 0; i < len; ++i) s.push_back("abc"[rng() % 3]);
      tokens.emplace_back(id * 3 + rng() % 3, s);  // gaps and aliases
    }
    const TokenTable table = table_of(tokens);
    auto v = vocab_from_table(table);
    ASSERT_TRUE(v.has_value());
    const size_t words = table.rbegin()->first / 32 + 1;
    for (bool empty_ok : {false, true}) {
      EXPECT_EQ(walk(*v, a, empty_ok, words), brute(table, a, empty_ok, words)) << "round " << round;
    }
  }
}

TEST(FullWalkKernel, DeadFirstByteSkipsTheWholeSubtree) {
  const TokenTable table = table_of({{0, "a"}, {1, "ab"}, {2, "abc"}, {3, "b"}});
  auto v = vocab_from_table(table);
  ASSERT_TRUE(v.has_value());
  Automaton a;
  a.next[{0, 'b'}] = 0;
  std::vector<uint32_t> out(1);
  AutomatonStepper stepper(a, 1);
  FullWalkStats stats;
  ASSERT_TRUE(full_walk_negative(*v, stepper, false, out, &stats).has_value());
  EXPECT_EQ(out[0], 1u << 3);
  EXPECT_EQ(stats.dead_subtrees, 1u);  // "a" dies once, its two extensions are never stepped
}

TEST(FullWalkKernel, TokensOutsideTheOutputAreNeverWritten) {
  const TokenTable table = table_of({{1, "a"}, {100, "a"}, {200, "b"}});
  auto v = vocab_from_table(table);
  ASSERT_TRUE(v.has_value());
  Automaton a;  // everything dead: the walk clears, and must not clear out of range
  std::vector<uint32_t> out(1, 0xFFFFFFFF);
  AutomatonStepper stepper(a, 1);
  ASSERT_TRUE(full_walk_negative(*v, stepper, false, out).has_value());
  EXPECT_EQ(out[0], 0u);
}

TEST(FullWalkKernel, WorkCeilingEndsAPathologicalWalk) {
  const TokenTable table = table_of({{0, "aaaa"}, {1, "b"}});
  auto v = vocab_from_table(table);
  ASSERT_TRUE(v.has_value());
  Automaton a;
  a.next[{0, 'a'}] = 0;
  a.next[{0, 'b'}] = 0;
  std::vector<uint32_t> out(1);
  AutomatonStepper heavy(a, kFullWalkWorkCeiling / 4);
  auto r = full_walk_negative(*v, heavy, false, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::internal_invariant("zorvane_dynamic mask generation exceeded its work ceiling"));
  AutomatonStepper light(a, kFullWalkWorkCeiling / 5);
  EXPECT_TRUE(full_walk_negative(*v, light, false, out).has_value());
}

}  // namespace
}  // namespace zorvane::runtime::dynamic_kernel
