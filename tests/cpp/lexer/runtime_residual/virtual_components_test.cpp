// Virtual components installed into a tokenizer: a tokenizer whose terminal
// is served by a run-time lexer lexes like the tokenizer that expands it, and
// the installers' refusals leave the tokenizer as it was.
#include "zorvane/lexer/runtime_residual/residual_components.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"

namespace zorvane::lexer {
namespace {

Expr lit(std::string_view s) { return Expr::u8seq(s); }
Expr re(std::string_view s) { return parse_regex(s, false); }
// "q" c* "q" & "q" c{min,max} "q" over c = [a-c]: the shape a bounded JSON
// string takes.
Expr bounded_string(uint64_t min, uint64_t max) {
  Expr c = re("[a-c]");
  return Expr::intersect(Expr::seq({lit("q"), Expr::repeat(c, 0, std::nullopt), lit("q")}),
                         Expr::seq({lit("q"), Expr::repeat(c, min, max), lit("q")}));
}

Tokenizer build(const std::vector<Expr>& exprs) {
  auto shared = std::make_shared<const std::vector<Expr>>(exprs);
  Tokenizer t = build_regex_monolithic(exprs).into_tokenizer(static_cast<uint32_t>(exprs.size()), shared);
  (void)t.isolate_start_state_and_drain_nullable_terminals();
  return t;
}

Tokenizer blanked(std::vector<Expr> exprs, uint32_t id) {
  exprs[id] = Expr::u8class(U8Set());
  return build(exprs);
}

enum class Family { Residual, ResidualPreserving, ResidualPrepared, RepeatIntersection };

bool install(Tokenizer& t, Family family, const Expr& expr, uint32_t terminal) {
  const std::pair<Expr, uint32_t> one[] = {{expr.clone(), terminal}};
  switch (family) {
    case Family::Residual:
      return install_virtual_residual_components(t, one);
    case Family::ResidualPreserving:
      return install_virtual_residual_components_preserving_oracle_coordinates(t, one);
    case Family::ResidualPrepared: {
      auto prepared = prepare_virtual_residual_components(one);
      return prepared && install_prepared_virtual_residual_components(t, std::move(*prepared));
    }
    case Family::RepeatIntersection: {
      auto d = virtual_binary_bounded_repeat_intersection_descriptor(expr);
      if (!d) {
        auto spec = virtual_bounded_repeat_spec_with_minimum(expr, 0);
        if (!spec) return false;
        d = VirtualBinaryRepeatIntersectionDescriptor{*spec, *spec, expr_u8set(expr)};
      }
      return t.install_virtual_binary_repeat_intersection_component(*d, terminal);
    }
  }
  return false;
}

std::set<uint32_t> members(const BitSet& b) {
  std::set<uint32_t> out;
  for (uint64_t x : b.iter()) out.insert(static_cast<uint32_t>(x));
  return out;
}

struct View {
  std::set<uint32_t> finalizers, futures;
  U8Set viable;  // bytes of the alphabet after which a terminal still matches or can
};
std::pair<std::set<uint32_t>, std::set<uint32_t>> sets(const Tokenizer& t, const StateIdList& set) {
  std::set<uint32_t> fin, fut;
  for (uint32_t s : set) {
    auto f = members(t.state_finalizers(s));
    fin.insert(f.begin(), f.end());
    auto u = members(t.state_futures(s));
    fut.insert(u.begin(), u.end());
  }
  return {fin, fut};
}
bool live(const Tokenizer& t, const StateIdList& set) {
  auto [fin, fut] = sets(t, set);
  return !fin.empty() || !fut.empty();
}
// The expanded automaton may keep dead states, so bytes are compared by
// whether they keep the walk live, and through the transition iterator
// (which must name every such byte).
View view(const Tokenizer& t, const StateIdList& set, const std::string& alphabet) {
  View v;
  std::tie(v.finalizers, v.futures) = sets(t, set);
  U8Set listed;
  for (uint32_t s : set) {
    auto it = t.transitions_from(s);
    while (auto p = it.next()) listed.insert(p->first);
  }
  for (char ch : alphabet) {
    const auto b = static_cast<uint8_t>(ch);
    if (live(t, t.step_all(set, b))) {
      v.viable.insert(b);
      EXPECT_TRUE(listed.contains(b)) << "byte " << ch;
    }
  }
  return v;
}

// At every step of random walks the component tokenizer and the expanded one
// agree on death, matched terminals, viable bytes and (exact families)
// futures; the futures of a residual runtime without coordinates are sound.
TEST(VirtualComponents, LexLikeTheExpandedTokenizer) {
  struct Case {
    const char* name;
    Family family;
    Expr component;
    std::string alphabet;
    bool exact_futures;
  };
  const Case cases[] = {
      {"residual", Family::Residual, bounded_string(0, 9), "qabc1", false},
      {"residual preserving", Family::ResidualPreserving, bounded_string(2, 9), "qabc1", true},
      {"residual prepared", Family::ResidualPrepared, bounded_string(0, 7), "qabc1", true},
      {"repeat intersection", Family::RepeatIntersection, Expr::repeat(lit("ab"), 0, 9), "ab1c", true},
      {"lockstep intersection", Family::RepeatIntersection,
       Expr::repeat(Expr::choice({lit("a"), lit("bc")}), 2, 6), "abc1", true},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Expr> exprs = {re("[0-9]+"), c.component.clone(), lit("ab")};
    const Tokenizer expanded = build(exprs);
    Tokenizer virt = blanked(exprs, 1);
    ASSERT_TRUE(install(virt, c.family, c.component, 1));
    ASSERT_TRUE(virt.has_virtual_runtimes());
    EXPECT_EQ(virt.virtual_runtime_metadata().size(), 1u);
    for (int walk = 0; walk < 150; ++walk) {
      StateIdList a = expanded.epsilon_closure_states(std::vector<uint32_t>{0});
      StateIdList b = virt.epsilon_closure_states(std::vector<uint32_t>{0});
      std::string word;
      for (int step = 0; step < 24 && live(expanded, a); ++step) {
        const View va = view(expanded, a, c.alphabet), vb = view(virt, b, c.alphabet);
        ASSERT_EQ(va.finalizers, vb.finalizers) << "after '" << word << "'";
        ASSERT_EQ(va.viable, vb.viable) << "after '" << word << "'";
        if (c.exact_futures) {
          ASSERT_EQ(va.futures, vb.futures) << "after '" << word << "'";
        } else {
          for (uint32_t f : va.futures) ASSERT_TRUE(vb.futures.contains(f)) << "after '" << word << "'";
        }
        for (uint32_t s : b) {
          auto exact = virt.exact_dynamic_state_has_future(s);
          ASSERT_TRUE(exact) << exact.error();
        }
        // Mostly bytes that keep the walk alive, sometimes any byte.
        std::string pool = c.alphabet;
        if (rng() % 4 != 0 && !va.viable.is_empty()) {
          pool.clear();
          for (uint8_t x : va.viable) pool.push_back(static_cast<char>(x));
        }
        const auto byte = static_cast<uint8_t>(pool[rng() % pool.size()]);
        word.push_back(static_cast<char>(byte));
        a = expanded.step_all(a, byte);
        b = virt.step_all(b, byte);
        ASSERT_EQ(live(expanded, a), live(virt, b)) << "after '" << word << "'";
      }
      const std::vector<uint8_t> bytes(word.begin(), word.end());
      EXPECT_EQ(expanded.execute_summary_from_state(bytes, 0).widths,
                virt.execute_summary_from_state(bytes, 0).widths)
          << word;
    }
  }
}

// Three residual components behind a DFA of n states get the proxy roots
// n, n+1, n+2, each reached from state 0 by one epsilon edge; the roots' and
// the start state's future sets name a terminal exactly when its runtime's
// root has a future.
TEST(VirtualComponents, ResidualFamilyLayout) {
  const Expr dead = Expr::intersect(Expr::seq({lit("q"), Expr::repeat(re("[a-c]"), 0, 5), lit("q")}), lit("zz"));
  std::vector<Expr> exprs = {re("[0-9]+"), bounded_string(0, 5), bounded_string(1, 6), dead.clone()};
  for (uint32_t id = 1; id <= 3; ++id) exprs[id] = Expr::u8class(U8Set());
  Tokenizer physical = build(exprs);
  const uint32_t n = physical.num_states();
  const std::pair<Expr, uint32_t> components[] = {
      {bounded_string(0, 5), 1}, {bounded_string(1, 6), 2}, {dead.clone(), 3}};
  ASSERT_TRUE(install_virtual_residual_components(physical, components));
  ASSERT_EQ(physical.virtual_residuals().size(), 3u);
  const auto& eps = physical.dfa().states()[0].epsilon_targets;
  for (uint32_t i = 0; i < 3; ++i) {
    const auto& r = *physical.virtual_residuals()[i];
    EXPECT_EQ(r.root_state(), n + i);
    EXPECT_EQ(r.physical_state_count(), n + 3);
    EXPECT_NE(std::find(eps.begin(), eps.end(), n + i), eps.end());
  }
  for (uint32_t i = 0; i < 3; ++i) {
    const bool future = physical.virtual_residuals()[i]->root_has_future();
    EXPECT_EQ(physical.state_futures(0).contains(i + 1), future);
    EXPECT_EQ(physical.dfa().states()[n + i].possible_future_group_ids.contains(i + 1), future);
  }
  EXPECT_TRUE(physical.virtual_residuals()[0]->root_has_future());
  const std::vector<VirtualTokenizerRuntimeMetadata> want = {
      {VirtualTokenizerRuntimeKind::Residual, 1, n},
      {VirtualTokenizerRuntimeKind::Residual, 2, n + 1},
      {VirtualTokenizerRuntimeKind::Residual, 3, n + 2}};
  EXPECT_EQ(physical.virtual_runtime_metadata(), want);
}

// Refused requests change nothing: an empty list, a repeated or
// out-of-range terminal, a second family, an empty byte support.
TEST(VirtualComponents, RefusalsLeaveTheTokenizerUnchanged) {
  std::vector<Expr> exprs = {re("[0-9]+"), Expr::u8class(U8Set()), Expr::u8class(U8Set())};
  const Tokenizer base = build(exprs);
  auto descriptor = [] {
    auto spec = virtual_bounded_repeat_spec_with_minimum(Expr::repeat(lit("ab"), 0, 9), 0);
    return VirtualBinaryRepeatIntersectionDescriptor{*spec, *spec, expr_u8set(lit("ab"))};
  };
  struct Case {
    const char* name;
    std::function<bool(Tokenizer&)> request;
  };
  const std::pair<Expr, uint32_t> twice[] = {{bounded_string(0, 5), 1}, {bounded_string(0, 6), 1}};
  const std::pair<Expr, uint32_t> outside[] = {{bounded_string(0, 5), 3}};
  const std::pair<Expr, uint32_t> plain_literal[] = {{lit("abc"), 1}};
  const Case cases[] = {
      {"empty list", [](Tokenizer& t) { return install_virtual_residual_components(t, {}); }},
      {"repeated terminal", [&](Tokenizer& t) { return install_virtual_residual_components(t, twice); }},
      {"terminal out of range",
       [&](Tokenizer& t) { return install_virtual_residual_components_preserving_oracle_coordinates(t, outside); }},
      {"no oracle in preserve mode",
       [&](Tokenizer& t) { return install_virtual_residual_components_preserving_oracle_coordinates(t, plain_literal); }},
      {"empty byte support",
       [&](Tokenizer& t) {
         auto d = descriptor();
         d.byte_support = U8Set();
         return t.install_virtual_binary_repeat_intersection_component(d, 1);
       }},
      {"intersection terminal out of range",
       [&](Tokenizer& t) { return t.install_virtual_binary_repeat_intersection_component(descriptor(), 3); }},
      {"second family",
       [&](Tokenizer& t) {
         EXPECT_TRUE(t.install_virtual_binary_repeat_intersection_component(descriptor(), 2));
         const std::string before = t.dfa().debug();
         const std::pair<Expr, uint32_t> one[] = {{bounded_string(0, 5), 1}};
         const bool ok = install_virtual_residual_components(t, one) ||
                         t.install_virtual_unit_repeat_component(U8Set::from_bytes({'a'}), 0, 5, 1) ||
                         t.install_virtual_binary_repeat_intersection_component(descriptor(), 1);
         EXPECT_EQ(t.dfa().debug(), before);
         return ok;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tokenizer t = base;
    const std::string before = t.dfa().debug();
    EXPECT_FALSE(c.request(t));
    if (std::string(c.name) != "second family") {
      EXPECT_EQ(t.dfa().debug(), before);
      EXPECT_FALSE(t.has_virtual_runtimes());
    }
  }
  const std::pair<Expr, uint32_t> mixed[] = {{bounded_string(0, 5), 1}, {lit("abc"), 2}};
  EXPECT_FALSE(prepare_virtual_residual_components(mixed).has_value());
}

// Deep inside a bounded string, an exact state set and its mask state set
// (through the residual mask tokenizer) accept the same byte strings of up
// to the horizon; two runtimes of one language share one component build.
TEST(VirtualComponents, ResidualMaskTokenizerAgreesUpToTheHorizon) {
  constexpr uint64_t kHorizon = 5;
  const std::string alphabet = "qabc1";
  for (Family family : {Family::ResidualPreserving, Family::ResidualPrepared}) {
    SCOPED_TRACE(family == Family::ResidualPreserving ? "preserving" : "prepared");
    std::vector<Expr> exprs = {re("[0-9]+"), Expr::u8class(U8Set()), Expr::u8class(U8Set())};
    Tokenizer t = build(exprs);
    const std::pair<Expr, uint32_t> two[] = {{bounded_string(3, 300), 1}, {bounded_string(3, 300), 2}};
    if (family == Family::ResidualPreserving) {
      ASSERT_TRUE(install_virtual_residual_components_preserving_oracle_coordinates(t, two));
    } else {
      auto prepared = prepare_virtual_residual_components(two);
      ASSERT_TRUE(prepared);
      ASSERT_TRUE(install_prepared_virtual_residual_components(t, std::move(*prepared)));
    }
    auto mask = virtual_residuals_mask_tokenizer(t, kHorizon);
    ASSERT_TRUE(mask);
    ASSERT_EQ(mask->second.size(), 2u);
    EXPECT_LT(mask->first.num_states(), 400u) << "the count is folded";
    std::mt19937 rng(5);
    auto to_mask = [&](const StateIdList& set) {
      StateIdList out;
      for (uint32_t s : set) {
        auto m = residual_mask_state(mask->second, s);
        EXPECT_TRUE(m) << s;
        if (m) out.push_back(*m);
      }
      return mask->first.epsilon_closure_states(out);
    };
    for (int depth : {0, 1, 2, 150, 297, 299, 300}) {
      StateIdList exact = t.epsilon_closure_states(std::vector<uint32_t>{0});
      if (depth > 0) exact = t.step_all(exact, 'q');
      for (int i = 0; i < depth; ++i) exact = t.step_all(exact, static_cast<uint8_t>("abc"[rng() % 3]));
      ASSERT_FALSE(exact.empty());
      const StateIdList start = to_mask(exact);
      for (int probe = 0; probe < 40; ++probe) {
        StateIdList e = exact, m = start;
        for (uint64_t i = 0; i < kHorizon && !e.empty(); ++i) {
          const auto byte = static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
          e = t.step_all(e, byte);
          m = mask->first.step_all(m, byte);
          ASSERT_EQ(sets(t, e).first, sets(mask->first, m).first) << "depth " << depth;
        }
      }
    }
  }
}

// The residual mask tokenizer keeps its components' transitions in class-row
// segments (one copy per runtime, sharing the group's tables); every query
// answers as the tokenizer of its materialised automaton does, byte by byte
// and state by state, and the preset scalar dispatch is what a traversal
// proves.
TEST(VirtualComponents, ResidualMaskTokenizerSegmentsAnswerLikeTheMaterialisedAutomaton) {
  std::vector<Expr> exprs = {re("[0-9]+"), Expr::u8class(U8Set()), Expr::u8class(U8Set()), Expr::u8class(U8Set())};
  Tokenizer t = build(exprs);
  const std::pair<Expr, uint32_t> three[] = {
      {bounded_string(3, 300), 1}, {bounded_string(0, 40), 2}, {bounded_string(3, 300), 3}};
  ASSERT_TRUE(install_virtual_residual_components_preserving_oracle_coordinates(t, three));
  auto mask = virtual_residuals_mask_tokenizer(t, 5);
  ASSERT_TRUE(mask);
  const Tokenizer& m = mask->first;
  const auto& segs = m.compressed_transition_segments();
  ASSERT_EQ(segs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(segs[i].state_offset, mask->second[i].state_offset);
  EXPECT_EQ(segs[0].entries.classes.get(), segs[2].entries.classes.get()) << "one build per language";
  EXPECT_NE(segs[0].entries.classes.get(), segs[1].entries.classes.get());
  EXPECT_LT(m.dfa().transition_count(), 40u) << "component states keep no byte rows";

  const Tokenizer plain = Tokenizer::from_parts(m.materialized_dfa(), m.num_terminals(), nullptr);
  EXPECT_EQ(m.transition_count(), plain.transition_count());
  EXPECT_EQ(m.has_scalar_deterministic_dispatch(), plain.has_scalar_deterministic_dispatch());
  EXPECT_EQ(m.deterministic_reset_states(), plain.deterministic_reset_states());
  EXPECT_EQ(*m.initial_byte_frontiers(), *plain.initial_byte_frontiers());
  for (uint32_t s = 0; s <= m.num_states(); ++s) {
    SCOPED_TRACE(s);
    for (uint32_t b = 0; b < 256; ++b) ASSERT_EQ(m.step(s, b), plain.step(s, b)) << b;
    ASSERT_EQ(m.transition_row(s), plain.transition_row(s));
    std::vector<std::pair<uint8_t, uint32_t>> a, c;
    for (auto it = m.transitions_from(s); auto p = it.next();) a.push_back(*p);
    for (auto it = plain.transitions_from(s); auto p = it.next();) c.push_back(*p);
    ASSERT_EQ(a, c);
    EXPECT_EQ(m.self_loop_bytes(s), plain.self_loop_bytes(s));
    EXPECT_EQ(m.state_first_bytes(s), plain.state_first_bytes(s));
  }
}

// A residual lexer whose id space is used up: every step that would create a
// state fails with the runtime's Error.
class ExhaustedLexer final : public VirtualResidualLexer {
 public:
  ExhaustedLexer(uint32_t root, uint32_t terminals) : root_(root), empty_(terminals) {}
  Result<std::optional<uint32_t>> step(uint32_t, uint8_t) const override {
    return std::unexpected(Error::state(std::string(kResidualStateIdsExhausted)));
  }
  Result<std::optional<VirtualTransitionList>> transitions(uint32_t) const override {
    return std::unexpected(Error::state(std::string(kResidualStateIdsExhausted)));
  }
  uint8_t accepting_now(uint32_t s) const override { return s == root_ ? 0 : 2; }
  const BitSet* finalizers(uint32_t s) const override { return s == root_ ? &empty_ : nullptr; }
  const std::vector<uint32_t>* finalizer_list(uint32_t s) const override { return s == root_ ? &none_ : nullptr; }
  const BitSet* futures(uint32_t s) const override { return s == root_ ? &empty_ : nullptr; }
  std::expected<uint8_t, std::string> exact_has_future(uint32_t s) const override { return s == root_ ? 0 : 2; }
  bool handles_state(uint32_t s) const override { return s == root_; }
  std::optional<uint32_t> owner_index(uint32_t s) const override {
    return s == root_ ? std::optional<uint32_t>(0) : std::nullopt;
  }
  uint32_t runtime_index() const override { return 0; }
  uint32_t terminal() const override { return 1; }
  uint32_t physical_state_count() const override { return root_ + 1; }
  uint32_t root_state() const override { return root_; }
  bool root_has_future() const override { return true; }

 private:
  uint32_t root_;
  BitSet empty_;
  std::vector<uint32_t> none_;
};

// Running out of virtual ids mid-decode unwinds as an internal invariant
// violation carrying the runtime's text (which the decode entry points turn
// into an Error) instead of aborting; the root's exact future comes from its
// runtime.
TEST(VirtualComponents, IdExhaustionReachesTheCallerAsAnError) {
  Tokenizer t = build({re("[0-9]+"), Expr::u8class(U8Set())});
  const uint32_t root = t.num_states();
  std::vector<VirtualResidualComponentParts> parts;
  parts.push_back({1, U8Set::from_bytes({'a'}), std::make_shared<ExhaustedLexer>(root, 2)});
  ASSERT_TRUE(t.attach_virtual_residual_components(std::move(parts)));
  for (int via = 0; via < 3; ++via) {
    try {
      if (via == 0) (void)t.step(root, 'a');
      if (via == 1) (void)t.transitions_from(root);
      if (via == 2) (void)t.step_all(t.epsilon_closure_states(std::vector<uint32_t>{0}), 'a');
      ADD_FAILURE() << "no unwinding via " << via;
    } catch (const invariant::InternalInvariantViolation& v) {
      EXPECT_EQ(v.message, kResidualStateIdsExhausted);
    }
  }
  auto lost = t.exact_dynamic_state_has_future(root);
  ASSERT_TRUE(lost);
  EXPECT_FALSE(*lost);
}

}  // namespace
}  // namespace zorvane::lexer
