// Randomly drawn terminals of the bounded-code shape (prefix, a bounded
// repeat of random words, suffix) intersected with or excluding a second
// language. The residual runtime, in every mode and rebuilt from its stored
// oracle, against the expanded DFA (acceptance, exact futures, live
// successors, listed transitions, future sets: sound, and exact where states
// carry exact coordinates); and, with
// giant bounds, the folded mask projection against the exact runtime on
// every string up to the horizon.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/runtime_residual/oracle_analysis.hpp"
#include "test_support/finite_mask_component.hpp"
#include "zorvane/lexer/runtime_residual/mask_projection.hpp"
#include "zorvane/lexer/runtime_residual/oracle_wire.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kPhysical = 3;
constexpr uint32_t kRoot = 1;

// Reloaded: a preserving runtime rebuilt from its oracle's stored bytes.
enum class Mode { Residual, WithOracle, Preserve, Coordinate, Reloaded };

struct Drawn {
  std::string text;  // printed on failure
  Expr expr;
};

std::string word(std::mt19937& rng) {
  std::string w;
  const size_t len = 1 + rng() % 3;
  for (size_t i = 0; i < len; ++i) w.push_back("xyz"[rng() % 3]);
  return w;
}

// prefix (w1|w2|..){min,max} suffix
std::pair<std::string, Expr> envelope(std::mt19937& rng, const std::string& prefix, const std::string& suffix,
                                      uint64_t spread) {
  std::set<std::string> words;
  const size_t n = 1 + rng() % 3;
  while (words.size() < n) words.insert(word(rng));
  std::vector<Expr> items;
  std::string text = prefix + "(";
  for (const auto& w : words) {
    items.push_back(Expr::u8seq(w));
    text += w + "|";
  }
  text.back() = ')';
  const uint64_t min = rng() % 4;
  const uint64_t max = min + rng() % spread;
  text += "{" + std::to_string(min) + "," + std::to_string(max) + "}" + suffix;
  Expr body = items.size() == 1 ? std::move(items[0]) : Expr::choice(std::move(items));
  return {text, Expr::seq({Expr::u8seq(prefix), Expr::repeat(std::move(body), min, max), Expr::u8seq(suffix)})};
}

// `spread` bounds max - min of the repeats.
Drawn draw(std::mt19937& rng, uint64_t spread) {
  const char* prefixes[] = {"<", "<<", "x"};
  const char* suffixes[] = {">", ">!", "y"};
  const std::string prefix = prefixes[rng() % 3], suffix = suffixes[rng() % 3];
  auto [text, left] = envelope(rng, prefix, suffix, spread);
  const char* patterns[] = {".*y.*", "[^y]*(y[^y]*y[^y]*)*", "[^x]*x[^x]*", ".{0,9}", ".*(xy|zz).*", ".*", "[<>!xz]*"};
  switch (rng() % 4) {
    case 0: {
      auto [t2, right] = envelope(rng, prefix, suffix, spread);
      return {text + " & " + t2, Expr::intersect(std::move(left), std::move(right))};
    }
    case 1: {
      const char* p = patterns[rng() % std::size(patterns)];
      return {text + " - " + p, Expr::exclude(std::move(left), parse_regex(p, false))};
    }
    default: {
      const char* p = patterns[rng() % std::size(patterns)];
      return {text + " & " + p, Expr::intersect(std::move(left), parse_regex(p, false))};
    }
  }
}

VirtualResidualRuntimeParams params(Mode mode) {
  return {.terminal = 0, .terminal_count = 1, .physical_state_count = kPhysical, .root_state = kRoot,
          .state_allocator = std::make_shared<VirtualStateAllocator>(kPhysical),
          .state_owners = *VirtualRuntimeStateOwners::new_(kPhysical, std::vector<uint32_t>{kRoot}),
          .preserve_oracle_coordinate = mode == Mode::Preserve,
          .skip_liveness_oracle = mode == Mode::Residual,
          .want_coordinate_runtime = mode == Mode::Coordinate};
}

std::optional<std::shared_ptr<VirtualResidualRuntime>> make_runtime(const Expr& e, Mode mode) {
  if (mode != Mode::Reloaded) return VirtualResidualRuntime::new_impl(e, params(mode));
  auto source = VirtualResidualRuntime::new_impl(e, params(Mode::Preserve));
  if (!source) return std::nullopt;
  auto bytes = (*source)->serialized_bounded_code_oracle();
  EXPECT_TRUE(bytes);
  if (!bytes) return std::nullopt;
  auto decoded = decode_bounded_code_oracle(*bytes);
  EXPECT_TRUE(decoded && decoded->same_core(*(*source)->oracle_snapshot()));
  auto reloaded = VirtualResidualRuntime::new_preserving_oracle_coordinate_from_oracle_bytes(e, *bytes, params(mode));
  EXPECT_TRUE(reloaded);
  return reloaded;
}

TEST(VirtualResidualRuntimeRandom, MatchesTheExpandedDfa) {
  std::mt19937 rng(29);
  const std::string alphabet = "<>!xyz";
  for (int round = 0; round < 200; ++round) {
    const Drawn d = draw(rng, 6);
    SCOPED_TRACE(d.text);
    const DFA ref = compile_terminal_expr_dfa(d.expr.clone());
    const std::vector<bool> productive = exact_productive_states(ref);
    auto live = [&](std::optional<uint32_t> s) { return s && productive[*s]; };
    auto future = [&](std::optional<uint32_t> s) {
      if (!live(s)) return false;
      for (const auto& [b, t] : ref.states()[*s].transitions) {
        if (productive[t]) return true;
      }
      return false;
    };
    for (Mode mode : {Mode::Residual, Mode::WithOracle, Mode::Preserve, Mode::Coordinate, Mode::Reloaded}) {
      SCOPED_TRACE(static_cast<int>(mode));
      auto rt_opt = make_runtime(d.expr, mode);
      if (!rt_opt) {
        // Only the modes that need an oracle may refuse.
        EXPECT_TRUE(mode == Mode::Preserve || mode == Mode::Reloaded);
        continue;
      }
      const auto& rt = **rt_opt;
      const bool exact_futures =
          rt.has_bounded_code_liveness_oracle() &&
          (mode == Mode::Preserve || mode == Mode::Coordinate || mode == Mode::Reloaded);
      for (int walk = 0; walk < 12; ++walk) {
        uint32_t state = kRoot;
        std::optional<uint32_t> s = 0;
        std::string read;
        for (int depth = 0; depth < 24; ++depth) {
          SCOPED_TRACE(read);
          if (state != kRoot) {
            ASSERT_EQ(rt.accepting_now(state), live(s) && !ref.states()[*s].finalizers.is_empty() ? 1 : 0);
          }
          const bool fut = future(s);
          ASSERT_EQ(rt.exact_has_future(state), fut ? 1 : 0);
          const BitSet* futures = rt.futures(state);
          ASSERT_NE(futures, nullptr);
          if (fut || exact_futures) { ASSERT_EQ(futures == &rt.live_set(), fut); }
          auto list = rt.transitions(state);
          ASSERT_TRUE(list && *list);
          std::set<uint8_t> listed;
          for (auto [byte, target] : **list) {
            listed.insert(byte);
            ASSERT_EQ(rt.step(state, byte).value(), target);
          }
          std::vector<uint8_t> live_bytes;
          for (char ch : alphabet) {
            const auto b = static_cast<uint8_t>(ch);
            if (live(s ? ref.step(*s, b) : std::nullopt)) {
              live_bytes.push_back(b);
              ASSERT_TRUE(listed.count(b)) << ch;
            }
          }
          const uint8_t b = !live_bytes.empty() && rng() % 6 != 0 ? live_bytes[rng() % live_bytes.size()]
                                                                  : static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
          read.push_back(static_cast<char>(b));
          auto next = rt.step(state, b);
          ASSERT_TRUE(next);
          const auto ns = s ? ref.step(*s, b) : std::nullopt;
          if (live(ns)) { ASSERT_TRUE(*next); }
          if (!*next) break;
          state = **next;
          s = live(ns) ? ns : std::nullopt;
        }
      }
    }
  }
}

TEST(VirtualResidualMaskProjectionRandom, AgreesWithTheRuntimeUpToTheHorizon) {
  std::mt19937 rng(31);
  const std::string alphabet = "<>!xyz";
  int built_count = 0;
  for (int round = 0; round < 150; ++round) {
    const Drawn d = draw(rng, 300);
    SCOPED_TRACE(d.text);
    auto rt_opt = make_runtime(d.expr, Mode::Preserve);
    if (!rt_opt) continue;
    auto rt = *rt_opt;
    const uint64_t horizon = 1 + rng() % 6;
    auto built = build_finite_mask_projection(rt, horizon, 0);
    if (!built) continue;
    ++built_count;
    const test_support::FiniteMaskComponent comp{*built};
    const auto& proj = built->projection;
    auto viable = [&](uint32_t s) { return rt->accepting_now(s) == 1 || rt->exact_has_future(s) == 1; };
    for (int walk = 0; walk < 10; ++walk) {
      // Deep into the repeat along live bytes, then probes of up to the horizon.
      uint32_t s = kRoot;
      std::string read;
      const int depth = static_cast<int>(rng() % 400);
      for (int i = 0; i < depth; ++i) {
        std::vector<std::pair<uint8_t, uint32_t>> next;
        for (char ch : alphabet) {
          auto t = rt->step(s, static_cast<uint8_t>(ch)).value();
          if (t && viable(*t) && rt->exact_has_future(*t) == 1) next.emplace_back(static_cast<uint8_t>(ch), *t);
        }
        if (next.empty()) break;
        const auto& [b, t] = next[rng() % next.size()];
        read.push_back(static_cast<char>(b));
        s = t;
      }
      SCOPED_TRACE(read);
      const auto x = rt->oracle_coordinate(s);
      ASSERT_TRUE(x);
      const auto key = proj.local_state_for_coordinate(*x);
      ASSERT_TRUE(key);
      ASSERT_LT(*key, proj.local_to_mask_state->size());
      const uint32_t m0 = (*proj.local_to_mask_state)[*key];
      ASSERT_NE(m0, 0xFFFFFFFFu);
      for (int probe = 0; probe < 8; ++probe) {
        uint32_t es = s, ms = m0;
        std::string more;
        for (uint64_t i = 0; i < horizon; ++i) {
          const auto b = static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
          more.push_back(static_cast<char>(b));
          auto en = rt->step(es, b).value();
          auto mn = comp.step(ms, b);
          if (en && viable(*en)) { ASSERT_TRUE(mn) << "+" << more; }
          if (!en || !mn) break;
          ASSERT_EQ(rt->accepting_now(*en) == 1, comp.accepting(*mn)) << "+" << more;
          es = *en;
          ms = *mn;
        }
      }
    }
  }
  EXPECT_GT(built_count, 40);
}

}  // namespace
}  // namespace zorvane::lexer
