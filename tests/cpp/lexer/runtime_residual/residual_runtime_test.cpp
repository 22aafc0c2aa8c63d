// The residual runtime against the expanded DFA of the same terminal, in all
// three modes, with and without the bounded-code oracle.
#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/runtime_residual/bounded_code_oracle.hpp"
#include "zorvane/lexer/runtime_residual/oracle_analysis.hpp"
#include "test_support/scoped_env.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kPhysical = 5;
constexpr uint32_t kRoot = 2;
constexpr uint32_t kTerminal = 1;

Expr lit(std::string_view s) { return Expr::u8seq(s); }
Expr re(std::string_view s) { return parse_regex(s, false); }
// prefix · body{min,max} · suffix
Expr envelope(std::string_view prefix, Expr body, uint64_t min, uint64_t max,
              std::string_view suffix) {
  return Expr::seq({lit(prefix), Expr::repeat(std::move(body), min, max), lit(suffix)});
}
Expr code() { return Expr::choice({lit("x"), lit("yz")}); }

struct Built {
  std::shared_ptr<VirtualResidualRuntime> runtime;
  std::shared_ptr<VirtualStateAllocator> allocator;
};

enum class Mode { Residual, ResidualWithOracle, Preserve, Coordinate };

std::optional<Built> make(const Expr& e, Mode mode, uint32_t runtime_index = 0) {
  auto owners_opt = VirtualRuntimeStateOwners::new_(kPhysical, std::vector<uint32_t>{kRoot});
  Built b;
  b.allocator = std::make_shared<VirtualStateAllocator>(kPhysical);
  VirtualResidualRuntimeParams p{.runtime_index = runtime_index,
                                 .terminal = kTerminal,
                                 .terminal_count = 3,
                                 .physical_state_count = kPhysical,
                                 .root_state = kRoot,
                                 .state_allocator = b.allocator,
                                 .state_owners = *owners_opt,
                                 .preserve_oracle_coordinate = mode == Mode::Preserve,
                                 .skip_liveness_oracle = mode == Mode::Residual,
                                 .want_coordinate_runtime = mode == Mode::Coordinate};
  auto rt = VirtualResidualRuntime::new_impl(e, p);
  if (!rt) return std::nullopt;
  b.runtime = *rt;
  return b;
}

// The expanded automaton with its exact answers.
struct Reference {
  explicit Reference(const Expr& e) : dfa(compile_terminal_expr_dfa(e.clone())) {
    productive = exact_productive_states(dfa);
  }
  bool accepting(uint32_t s) const { return !dfa.states()[s].finalizers.is_empty(); }
  bool has_future(uint32_t s) const {
    for (const auto& [b, t] : dfa.states()[s].transitions) {
      if (productive[t]) return true;
    }
    return false;
  }
  bool live(std::optional<uint32_t> s) const { return s && productive[*s]; }
  DFA dfa;
  std::vector<bool> productive;
};

struct Case {
  const char* name;
  Expr expr;
  bool has_oracle;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"class repeat", Expr::repeat(re("[a-c]"), 0, 12), false});
  out.push_back({"literal frame", envelope("ab", re("[0-9]"), 2, 5, "z"), false});
  out.push_back({"exclusion", Expr::exclude(Expr::repeat(re("[a-d]"), 0, 8), re(".*ab.*")), false});
  out.push_back({"envelope and pattern",
                 Expr::intersect(envelope("<", code(), 1, 6, ">"), re(".*y.*")), true});
  // The count bound decides: an even number of y within three codes, so a
  // y started at the last code leaves no future although its parent lives.
  out.push_back({"count-bound pattern",
                 Expr::intersect(envelope("<", code(), 0, 3, ">"), re("[^y]*(y[^y]*y[^y]*)*")), true});
  out.push_back({"two envelopes merge",
                 Expr::intersect(envelope("<", code(), 2, 5, ">"), envelope("<", code(), 3, 9, ">")),
                 true});
  out.push_back({"crossing bounds",
                 Expr::intersect(envelope("<", code(), 4, 6, ">"), envelope("<", code(), 1, 3, ">")),
                 true});
  out.push_back({"length-bounded pattern",
                 Expr::intersect(envelope("<", Expr::choice({lit("ab"), lit("c")}), 0, 10, ">"),
                                 Expr::repeat(re("[<>abc]"), 0, 9)),
                 true});
  out.push_back({"unbounded twin dropped",
                 Expr::intersect(envelope("<", code(), 0, 7, ">"),
                                 Expr::seq({lit("<"), Expr::repeat(code(), 0, std::nullopt),
                                            lit(">")})),
                 true});
  return out;
}

std::string mode_name(Mode m) {
  switch (m) {
    case Mode::Residual: return "residual";
    case Mode::ResidualWithOracle: return "residual+oracle";
    case Mode::Preserve: return "preserve";
    case Mode::Coordinate: return "coordinate";
  }
  return "";
}

// At every step of random walks the runtime answers as the expanded DFA:
// a live DFA successor means a runtime successor; a runtime successor the
// DFA lacks is dead (neither accepting nor with a future); acceptance and
// exact futures agree; `futures` never reports dead for a live state and is
// exact in the modes keyed by exact coordinates; transition lists hold every
// live byte with the same target as `step`.
TEST(VirtualResidualRuntime, RandomWalksMatchExpandedDfa) {
  for (const Case& c : cases()) {
    Reference ref(c.expr);
    for (Mode mode : {Mode::Residual, Mode::ResidualWithOracle, Mode::Preserve, Mode::Coordinate}) {
      SCOPED_TRACE(std::string(c.name) + " / " + mode_name(mode));
      auto built = make(c.expr, mode);
      const bool wants_oracle = mode != Mode::Residual;
      if (mode == Mode::Preserve && !c.has_oracle) {
        EXPECT_FALSE(built.has_value());
        continue;
      }
      ASSERT_TRUE(built.has_value());
      const auto& rt = *built->runtime;
      EXPECT_EQ(rt.has_bounded_code_liveness_oracle(), wants_oracle && c.has_oracle);
      const bool exact_futures =
          c.has_oracle && (mode == Mode::Preserve || mode == Mode::Coordinate);
      std::mt19937 rng(7);
      for (int walk = 0; walk < 60; ++walk) {
        uint32_t state = kRoot;
        std::optional<uint32_t> d = 0;
        for (int depth = 0; depth < 40; ++depth) {
          SCOPED_TRACE(::testing::Message() << "walk " << walk << " depth " << depth);
          const bool root = state == kRoot;
          if (!root) {
            EXPECT_EQ(rt.accepting_now(state), ref.live(d) && ref.accepting(*d) ? 1 : 0);
          } else {
            EXPECT_EQ(rt.accepting_now(state), 0);
          }
          const bool fut = ref.live(d) && ref.has_future(*d);
          EXPECT_EQ(rt.exact_has_future(state), fut ? 1 : 0);
          const BitSet* futures = rt.futures(state);
          ASSERT_NE(futures, nullptr);
          if (fut || exact_futures) {
            EXPECT_EQ(futures == &rt.live_set(), fut);
          }
          auto list = rt.transitions(state);
          ASSERT_TRUE(list.has_value() && list->has_value());
          std::set<uint8_t> listed;
          for (auto [byte, target] : **list) {
            listed.insert(byte);
            EXPECT_EQ(rt.step(state, byte).value(), target);
            // A listed byte the expanded DFA refuses leads to a dead state.
            std::optional<uint32_t> next_d = d ? ref.dfa.step(*d, byte) : std::nullopt;
            if (!ref.live(next_d)) {
              EXPECT_EQ(rt.accepting_now(target), 0) << "byte " << int(byte);
              EXPECT_EQ(rt.exact_has_future(target), 0) << "byte " << int(byte);
              if (exact_futures) { EXPECT_EQ(rt.futures(target), &rt.dead_set()); }
            }
          }
          std::vector<uint8_t> live_bytes;
          for (int b = 0; b < 256; ++b) {
            std::optional<uint32_t> next_d = d ? ref.dfa.step(*d, b) : std::nullopt;
            if (ref.live(next_d)) {
              live_bytes.push_back(static_cast<uint8_t>(b));
              EXPECT_TRUE(listed.count(static_cast<uint8_t>(b))) << "byte " << b;
            }
          }
          // Mostly follow the language; sometimes try any byte.
          uint8_t byte = (!live_bytes.empty() && rng() % 8 != 0)
                             ? live_bytes[rng() % live_bytes.size()]
                             : static_cast<uint8_t>(rng() % 256);
          auto next = rt.step(state, byte);
          ASSERT_TRUE(next.has_value());
          std::optional<uint32_t> next_d = d ? ref.dfa.step(*d, byte) : std::nullopt;
          if (ref.live(next_d)) { ASSERT_TRUE(next->has_value()) << "byte " << int(byte); }
          if (!next->has_value()) break;
          state = **next;
          d = ref.live(next_d) ? next_d : std::nullopt;
          EXPECT_TRUE(rt.handles_state(state));
        }
      }
    }
  }
}

TEST(VirtualResidualRuntime, RootAndForeignStates) {
  // A nullable terminal: its root still never accepts.
  auto built = make(Expr::repeat(re("[ab]"), 0, 3), Mode::Residual);
  ASSERT_TRUE(built);
  const auto& rt = *built->runtime;
  EXPECT_EQ(rt.accepting_now(kRoot), 0);
  EXPECT_EQ(rt.finalizers(kRoot), &rt.dead_set());
  EXPECT_TRUE(rt.finalizer_list(kRoot)->empty());
  for (uint32_t foreign : {0u, 4u, 999u}) {
    EXPECT_EQ(rt.accepting_now(foreign), 2);
    EXPECT_EQ(rt.finalizers(foreign), nullptr);
    EXPECT_EQ(rt.futures(foreign), nullptr);
    EXPECT_EQ(rt.exact_has_future(foreign), 2);
    EXPECT_EQ(rt.step(foreign, 'a').value(), std::nullopt);
    EXPECT_EQ(rt.transitions(foreign).value(), std::nullopt);
  }
  // Two paths to one residual share a state; a path back to the root
  // residual returns the root state.
  auto a = *rt.step(kRoot, 'a').value();
  auto b = *rt.step(kRoot, 'b').value();
  EXPECT_EQ(a, b);
  EXPECT_EQ(*rt.finalizer_list(a), std::vector<uint32_t>{kTerminal});
  auto loop = make(Expr::repeat(lit("ab"), 0, std::nullopt), Mode::Residual);
  auto mid = *loop->runtime->step(kRoot, 'a').value();
  EXPECT_EQ(*loop->runtime->step(mid, 'b').value(), kRoot);

  // A terminal without future: nothing leaves the root.
  auto dead = make(Expr::u8seq(""), Mode::Residual);
  EXPECT_EQ(dead->runtime->step(kRoot, 'a').value(), std::nullopt);
  EXPECT_TRUE(dead->runtime->transitions(kRoot).value()->empty());
  EXPECT_EQ(dead->runtime->futures(kRoot), &dead->runtime->dead_set());
}

TEST(VirtualResidualRuntime, ConstructionRefusals) {
  const Expr e = Expr::repeat(re("[ab]"), 0, 3);
  auto owners = *VirtualRuntimeStateOwners::new_(kPhysical, std::vector<uint32_t>{kRoot});
  auto alloc = std::make_shared<VirtualStateAllocator>(kPhysical);
  VirtualResidualRuntimeParams ok{.runtime_index = 0, .terminal = 1, .terminal_count = 3,
                                  .physical_state_count = kPhysical, .root_state = kRoot,
                                  .state_allocator = alloc, .state_owners = owners};
  EXPECT_TRUE(VirtualResidualRuntime::new_impl(e, ok));
  auto bad_root = ok;
  bad_root.root_state = kPhysical;
  auto bad_terminal = ok;
  bad_terminal.terminal = 3;
  auto bad_owner = ok;
  bad_owner.runtime_index = 1;
  auto preserve_without_oracle = ok;
  preserve_without_oracle.preserve_oracle_coordinate = true;
  for (const auto& p : {bad_root, bad_terminal, bad_owner, preserve_without_oracle}) {
    EXPECT_FALSE(VirtualResidualRuntime::new_impl(e, p));
  }
}

TEST(VirtualResidualRuntime, LivenessOracleSwitch) {
  const Expr e = Expr::intersect(envelope("<", code(), 1, 6, ">"), re(".*y.*"));
  struct Row {
    std::optional<const char*> value;
    bool oracle;
  };
  const Row rows[] = {{std::nullopt, true}, {"off", false}, {" false ", false}, {"0", false},
                      {"no", false},        {"OFF", true},  {"1", true},        {"", true}};
  for (const Row& row : rows) {
    test_support::ScopedEnv env("ZORVANE_DYNAMIC_RESIDUAL_LIVENESS_ORACLE", row.value.value_or(nullptr));
    auto built = make(e, Mode::ResidualWithOracle);
    EXPECT_EQ(built->runtime->has_bounded_code_liveness_oracle(), row.oracle)
        << row.value.value_or("<unset>");
    // Preserve mode builds its oracle regardless of the switch.
    EXPECT_TRUE(make(e, Mode::Preserve)->runtime->has_bounded_code_liveness_oracle());
  }
  // A prepared oracle is used even when the switch says no.
  test_support::ScopedEnv env("ZORVANE_DYNAMIC_RESIDUAL_LIVENESS_ORACLE", "off");
  auto owners = *VirtualRuntimeStateOwners::new_(kPhysical, std::vector<uint32_t>{kRoot});
  auto oracle = BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(e, false);
  ASSERT_TRUE(oracle);
  auto rt = VirtualResidualRuntime::new_impl(
      e,
      {.terminal = 1, .terminal_count = 3, .physical_state_count = kPhysical,
       .root_state = kRoot, .state_allocator = std::make_shared<VirtualStateAllocator>(kPhysical),
       .state_owners = owners},
      std::make_unique<BoundedCodeIntersectionOracle>(std::move(*oracle)));
  EXPECT_TRUE((*rt)->has_bounded_code_liveness_oracle());
}

TEST(VirtualResidualRuntime, OracleCoordinatesOfStates) {
  using Env = BoundedCodeEnvelopeState;
  const Expr e = Expr::intersect(envelope("<", code(), 1, 6, ">"), re(".*y.*"));
  for (Mode mode : {Mode::ResidualWithOracle, Mode::Preserve, Mode::Coordinate}) {
    SCOPED_TRACE(mode_name(mode));
    auto built = make(e, mode);
    const auto& rt = *built->runtime;
    EXPECT_EQ(rt.oracle_coordinate(kRoot), BoundedCodeOracleCoordinate::start());
    auto lt = *rt.step(kRoot, '<').value();
    auto x = *rt.step(lt, 'x').value();
    auto y = *rt.step(lt, 'y').value();
    EXPECT_EQ(rt.oracle_coordinate(lt)->envelope, (Env{Env::Body{0, 0}}));
    EXPECT_EQ(rt.oracle_coordinate(x)->envelope, (Env{Env::Body{1, 0}}));
    const auto y_coordinate = rt.oracle_coordinate(y);
    ASSERT_TRUE(y_coordinate);
    const auto* inside = std::get_if<Env::Body>(&y_coordinate->envelope.value);
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(inside->completed, 0u);
    EXPECT_NE(inside->body_state, 0u);
    // "<x>" has no y: refused (coordinate mode keeps a dead coordinate for
    // it); "<yz>" is accepted.
    if (auto refused = rt.step(x, '>').value()) {
      EXPECT_EQ(mode, Mode::Coordinate);
      EXPECT_EQ(rt.accepting_now(*refused), 0);
      EXPECT_EQ(rt.exact_has_future(*refused), 0);
    }
    auto done = *rt.step(*rt.step(y, 'z').value(), '>').value();
    EXPECT_EQ(rt.accepting_now(done), 1);
    EXPECT_EQ(rt.oracle_coordinate(done)->envelope, (Env{Env::Done{}}));
    EXPECT_EQ(rt.exact_has_future(done), 0);
    EXPECT_EQ(rt.direct_coordinate_for_state(done).has_value(), mode == Mode::Coordinate);
  }
}

// Ids stay unique and owned when eight threads step one runtime; running out
// of ids comes back as an Error and leaves the runtime usable.
TEST(VirtualResidualRuntime, ConcurrentStepsAndIdExhaustion) {
  auto built = make(Expr::repeat(re("[a-d]"), 0, 4000), Mode::Residual);
  const auto& rt = *built->runtime;
  std::vector<std::vector<std::pair<std::string, uint32_t>>> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int walk = 0; walk < 20; ++walk) {
        uint32_t s = kRoot;
        std::string path;
        for (int i = 0; i < 200; ++i) {
          uint8_t b = static_cast<uint8_t>('a' + rng() % 4);
          s = *rt.step(s, b).value();
          path.push_back(static_cast<char>(b));
          seen[t].emplace_back(path, s);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every state stands for a residual [a-d]{0,4000-n}: one per length.
  std::map<size_t, uint32_t> by_length;
  for (const auto& per_thread : seen) {
    for (const auto& [path, s] : per_thread) {
      auto [it, fresh] = by_length.emplace(path.size(), s);
      EXPECT_EQ(it->second, s) << path.size();
      EXPECT_EQ(rt.owner_index(s), 0u);
    }
  }
  EXPECT_EQ(built->allocator->next.load(), kPhysical + by_length.size());

  // Coordinate mode: one id per coordinate, whatever thread interns it.
  auto coord = make(Expr::intersect(envelope("<", code(), 0, 3000, ">"), re(".*")), Mode::Coordinate);
  const auto& crt = *coord->runtime;
  std::vector<std::vector<std::pair<std::string, uint32_t>>> cseen(8);
  std::vector<std::thread> cthreads;
  for (int t = 0; t < 8; ++t) {
    cthreads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      for (int walk = 0; walk < 10; ++walk) {
        uint32_t s = *crt.step(kRoot, '<').value();
        std::string path = "<";
        for (int i = 0; i < 150; ++i) {
          const std::string piece = rng() % 2 ? "x" : "yz";
          for (char ch : piece) s = *crt.step(s, ch).value();
          path += piece;
          cseen[t].emplace_back(path, s);
        }
      }
    });
  }
  for (auto& th : cthreads) th.join();
  std::map<uint32_t, BoundedCodeOracleCoordinate> coordinate_of_id;
  std::set<uint32_t> ids;
  for (const auto& per_thread : cseen) {
    for (const auto& [path, s] : per_thread) {
      auto c = *crt.oracle_coordinate(s);
      auto [it, fresh_id] = coordinate_of_id.emplace(s, c);
      EXPECT_EQ(it->second, c);
      ids.insert(s);
      EXPECT_EQ(crt.owner_index(s), 0u);
    }
  }
  // Distinct coordinates got distinct ids; no id was drawn twice or wasted
  // beyond the intermediate "y" states.
  std::set<std::pair<uint32_t, uint64_t>> distinct;
  for (const auto& [id, c] : coordinate_of_id) {
    distinct.emplace(c.pattern_state, std::get<BoundedCodeEnvelopeState::Body>(c.envelope.value).completed);
  }
  EXPECT_EQ(distinct.size(), ids.size());
  EXPECT_LE(coord->allocator->next.load(), kPhysical + 2 * 3001 + 2);

  auto fresh = make(Expr::repeat(re("[a-d]"), 0, 10), Mode::Residual);
  auto first = *fresh->runtime->step(kRoot, 'a').value();
  fresh->allocator->next.store(0x80000000u);
  auto r = fresh->runtime->step(first, 'a');
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "exact residual tokenizer state-id space exhausted below the dynamic-NFA high-bit tag");
  EXPECT_EQ(fresh->runtime->step(kRoot, 'b').value(), first);
}

}  // namespace
}  // namespace zorvane::lexer

namespace zorvane::lexer {
namespace {

// With ZORVANE_PROFILE_DYNAMIC_RESIDUAL present (even empty) construction
// prints its lines; a declined oracle prints nothing of its own.
TEST(VirtualResidualRuntime, ProfileLines) {
  test_support::ScopedEnv env("ZORVANE_PROFILE_DYNAMIC_RESIDUAL", "");
  const Expr e = Expr::intersect(envelope("<", code(), 1, 6, ">"), re(".*y.*"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(make(e, Mode::ResidualWithOracle));
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[zorvane/profile][bounded_code_oracle] canonical=false pattern_states="),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[zorvane/profile][bounded_code_completion_relation] body_state=0 "),
            std::string::npos);
  EXPECT_NE(out.find("[zorvane/profile][dynamic_residual_new] terminal=1 preserve_coordinate=false "
                     "arena_states="),
            std::string::npos);
  EXPECT_NE(out.find(" oracle=true oracle_ms="), std::string::npos);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(make(Expr::repeat(re("[ab]"), 0, 3), Mode::ResidualWithOracle));
  const std::string plain = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(plain.find("bounded_code_oracle"), std::string::npos);
  EXPECT_NE(plain.find(" oracle=false "), std::string::npos);
}

}  // namespace
}  // namespace zorvane::lexer
