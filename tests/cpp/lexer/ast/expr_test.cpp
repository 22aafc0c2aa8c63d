#include "zorvane/lexer/ast/expr.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace zorvane::lexer {
namespace {

Expr S(std::string_view s) { return Expr::u8seq(s); }
Expr C(std::initializer_list<uint8_t> bytes) { return Expr::u8class(U8Set::from_bytes(bytes)); }
std::vector<Expr> V(std::initializer_list<const Expr*> items) {
  std::vector<Expr> out;
  for (const Expr* e : items) out.push_back(*e);
  return out;
}

TEST(ExprTest, DebugText) {
  struct Case {
    Expr e;
    const char* text;
  };
  const Case cases[] = {
      {S("hi"), "U8Seq([104, 105])"},
      {C({3, 200}), "U8Class(U8Set([3, 200]))"},
      {Expr::epsilon(), "Epsilon"},
      {Expr::intersect(S("a"), Expr()), "Intersect { expr: U8Seq([97]), intersect: Epsilon }"},
      {Expr::exclude(S(""), Expr()), "Exclude { expr: U8Seq([]), exclude: Epsilon }"},
      {Expr::seq({S("a"), Expr()}), "Seq([U8Seq([97]), Epsilon])"},
      {Expr::choice({}), "Choice([])"},
      {Expr::repeat(Expr(), 2, 5), "Repeat { expr: Epsilon, min: 2, max: Some(5) }"},
      {Expr::repeat(S("a"), 0, std::nullopt), "Repeat { expr: U8Seq([97]), min: 0, max: None }"},
      {Expr::shared(Expr::seq({S("a")})), "Shared(Seq([U8Seq([97])]))"},
      {Expr::dfa(std::make_shared<const DFA>()), "Dfa(DFA { .. })"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.debug(), c.text);
}

TEST(ExprTest, Nullability) {
  auto dfa_with_final = [](bool final) {
    DFA d = DFA::new_(1);
    d.ensure_group_capacity(1);
    if (final) d.overwrite_state_metadata(0, BitSet::all(1), BitSet::new_(1));
    return Expr::dfa(std::make_shared<const DFA>(std::move(d)));
  };
  struct Case {
    Expr e;
    bool nullable;
  };
  const Case cases[] = {
      {S(""), true},
      {S("a"), false},
      {C({}), false},
      {Expr::seq({}), true},
      {Expr::choice({}), false},
      {Expr::seq({Expr(), S("a")}), false},
      {Expr::choice({S("a"), Expr()}), true},
      {Expr::repeat(S("a"), 0, 3), true},
      {Expr::repeat(S("a"), 1, std::nullopt), false},
      {Expr::repeat(Expr(), 5, 2), true},
      {Expr::exclude(Expr(), Expr()), false},
      {Expr::exclude(Expr(), S("a")), true},
      {Expr::exclude(S("a"), S("a")), false},
      {Expr::intersect(Expr(), S("")), true},
      {Expr::intersect(Expr(), S("a")), false},
      {Expr::shared(Expr()), true},
      {Expr::exclude(Expr(), Expr::exclude(Expr(), Expr())), true},
      {dfa_with_final(false), false},
      {dfa_with_final(true), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.is_nullable(), c.nullable) << c.e;
}

TEST(ExprTest, EqualityAndHash) {
  DFA d = DFA::new_(2);
  d.add_transition(0, 'a', 1);
  auto h1 = std::make_shared<const DFA>(d);
  auto h2 = std::make_shared<const DFA>(d);
  EXPECT_EQ(Expr::dfa(h1), Expr::dfa(h2));
  EXPECT_EQ(Expr::dfa(h1).hash(), Expr::dfa(h2).hash());
  EXPECT_NE(Expr::repeat(S("a"), 1, std::nullopt), Expr::repeat(S("a"), 1, 1));
  EXPECT_NE(Expr::choice({S("a"), S("b")}), Expr::choice({S("b"), S("a")}));
  EXPECT_NE(Expr::seq({}), Expr::choice({}));
  Expr inner = Expr::seq({S("ab"), C({1, 2})});
  Expr shared = Expr::shared(inner);
  EXPECT_NE(shared.hash(), inner.hash());
  EXPECT_EQ(shared, Expr::shared(inner));
  Expr tree = Expr::choice({Expr::repeat(inner, 2, 7), Expr::exclude(S("x"), shared)});
  EXPECT_EQ(tree, tree.clone());
  EXPECT_EQ(tree.hash(), tree.clone().hash());
  EXPECT_NE(tree.hash(), Expr::choice({Expr::repeat(inner, 2, 8), Expr::exclude(S("x"), shared)})
                             .hash());
}

TEST(ExprTest, HashFeedOrder) {
  struct Recorder final : ExprHashSink {
    std::vector<uint64_t> words;
    void word(uint64_t w) override { words.push_back(w); }
    void bytes(std::span<const uint8_t> b) override {
      for (uint8_t x : b) words.push_back(1000 + x);
    }
  };
  Recorder r;
  Expr::seq({Expr::repeat(S("a"), 2, 5), Expr::shared(Expr())}).hash_into(r);
  // Seq, count 2, Repeat, U8Seq len 1 'a', min 2, some 1, max 5, Shared, Epsilon.
  std::vector<uint64_t> want = {4, 2, 7, 0, 1, 1000 + 'a', 2, 1, 5, 8, 9};
  EXPECT_EQ(r.words, want);
}

TEST(ExprTest, CloneSharesHandlesAndCopiesOwnedChildren) {
  auto inner = std::make_shared<const Expr>(S("x"));
  Expr e = Expr::seq({Expr::shared(inner), S("y")});
  Expr copy = e;
  EXPECT_EQ(inner.use_count(), 3);
  EXPECT_EQ(copy.as<Expr::SeqNode>()->items[0].as<Expr::SharedNode>()->expr, inner);
  copy.as_mut<Expr::SeqNode>()->items[1] = S("z");
  EXPECT_EQ(e.as<Expr::SeqNode>()->items[1], S("y"));
}

TEST(ExprTest, DeepTreesCopyAndDropWithoutRecursion) {
  // A million levels of each child kind: copying and dropping must not
  // recurse per level.
  for (int kind = 0; kind < 4; ++kind) {
    Expr e = S("a");
    for (int i = 0; i < 1000000; ++i) {
      switch (kind) {
        case 0: e = Expr::repeat(std::move(e), 0, std::nullopt); break;
        case 1: {
          std::vector<Expr> items;
          items.push_back(std::move(e));
          e = Expr::seq(std::move(items));
          break;
        }
        case 2: e = Expr::exclude(std::move(e), Expr()); break;
        case 3: e = Expr::shared(std::move(e)); break;
      }
    }
    Expr copy = e;
    EXPECT_EQ(copy, e);
    EXPECT_EQ(copy.hash(), e.hash());
    EXPECT_FALSE(copy.is_nullable() && kind == 1);
  }
}

TEST(ExprTest, MoveAssignFromOwnSubtree) {
  Expr e = Expr::repeat(Expr::seq({S("a"), S("b")}), 1, 2);
  e = std::move(*e.as_mut<Expr::RepeatNode>()->expr);
  EXPECT_EQ(e, Expr::seq({S("a"), S("b")}));
}

TEST(ExprTest, MakeSeq) {
  Expr a = S("a"), b = S("b"), ab = S("ab"), d = S("d"), eps = Expr(), empty = S("");
  Expr cls2 = C({'x', 'y'});
  struct Case {
    std::vector<Expr> in;
    Expr out;
  };
  Case cases[] = {
      {{}, Expr()},
      {V({&eps, &eps}), Expr()},
      {{C({'a'})}, S("a")},
      {{S("ab"), C({'c'}), S("d")}, S("abcd")},
      {{S("a"), Expr::seq({S("b"), Expr()})}, Expr::seq({S("ab"), Expr()})},
      {{C({'x', 'y'}), S("")}, Expr::seq({cls2, empty})},
      {{S("a"), S("")}, S("a")},
      {{S("")}, S("")},
      {{Expr::seq({Expr::seq({a}), b})}, Expr::seq({Expr::seq({a}), b})},
  };
  for (Case& c : cases) {
    Expr got = make_seq(std::move(c.in));
    EXPECT_EQ(got, c.out) << got;
  }
  (void)ab;
  (void)d;
}

TEST(ExprTest, MakeChoice) {
  Expr A = S("aa"), B = S("bb"), Cc = S("cc"), eps = Expr();
  struct Case {
    std::vector<Expr> in;
    Expr out;
  };
  Case cases[] = {
      {{}, Expr::choice({})},
      {V({&eps, &eps}), Expr::choice({Expr(), Expr()})},
      {{S("a")}, S("a")},
      {{S("a"), S("b")}, C({'a', 'b'})},
      {{S("a"), S("a")}, C({'a'})},
      {V({&A, &B, &Cc}), Expr::choice(V({&Cc, &B, &A}))},
      {{S("a"), S("bc")}, Expr::choice({S("bc"), C({'a'})})},
      {{A, Expr::choice(V({&B, &Cc}))}, Expr::choice(V({&Cc, &B, &A}))},
      {{C({}), A, B}, Expr::choice(V({&B, &A}))},
      {{C({}), C({})}, Expr::choice({})},
      {{S(""), S("")}, Expr::choice({S(""), S("")})},
  };
  for (Case& c : cases) {
    Expr got = make_choice(std::move(c.in));
    EXPECT_EQ(got, c.out) << got;
  }
  EXPECT_FALSE(make_choice({}).is_nullable());
}

TEST(ExprTest, Optimize) {
  EXPECT_EQ(optimize(Expr::repeat(S("a"), 0, 0)), Expr());
  EXPECT_EQ(optimize(Expr::repeat(Expr::seq({S("a"), S("b")}), 1, 1)), S("ab"));
  EXPECT_EQ(optimize(Expr::repeat(S("a"), 0, std::nullopt)), Expr::repeat(S("a"), 0, std::nullopt));
  EXPECT_EQ(optimize(Expr::repeat(S("a"), 3, 2)), Expr::repeat(S("a"), 3, 2));
  Expr once = optimize(Expr::choice({S("ab"), S("cd"), S("ef")}));
  EXPECT_EQ(once, Expr::choice({S("ef"), S("cd"), S("ab")}));
  EXPECT_EQ(optimize(once), Expr::choice({S("ab"), S("cd"), S("ef")}));
  // Nested structure is rebuilt bottom-up.
  Expr nested = Expr::seq({Expr::seq({S("a"), Expr()}), C({'b'}),
                           Expr::intersect(Expr::seq({S("x"), S("y")}), Expr::choice({S("z")}))});
  EXPECT_EQ(optimize(nested),
            Expr::seq({S("ab"), Expr::intersect(S("xy"), S("z"))}));

  auto inner = std::make_shared<const Expr>(Expr::seq({S("a"), S("b")}));
  Expr shared = Expr::shared(inner);
  Expr opt = optimize(shared);
  const auto* node = opt.as<Expr::SharedNode>();
  ASSERT_NE(node, nullptr);
  EXPECT_NE(node->expr, inner);
  EXPECT_EQ(*node->expr, S("ab"));
  EXPECT_EQ(*inner, Expr::seq({S("a"), S("b")}));  // never changed
}

}  // namespace
}  // namespace zorvane::lexer
