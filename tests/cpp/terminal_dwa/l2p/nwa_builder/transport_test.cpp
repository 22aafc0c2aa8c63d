// Transport scanner-state maps: evaluation of every kind, composition order,
// atomic lists, state domains and materialisation.
#include <gtest/gtest.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/nwa_builder/transport.hpp"

namespace zorvane::terminal_dwa::l2p::nwa_builder {
namespace {

using Map = TransportScannerStateMap;

Map::Array array(std::vector<uint32_t> v) { return std::make_shared<const std::vector<uint32_t>>(std::move(v)); }
Map::Shared shared(Map m) { return std::make_shared<const Map>(std::move(m)); }

std::vector<uint32_t> images(const Map& m) { return *m.materialized(); }

TEST(TransportScannerStateMap, KindsEvaluate) {
  // Six states in three classes {0,1} {2,3} {4,5} with representatives 1, 2, 5.
  const auto class_of = array({0, 0, 1, 1, 2, 2});
  const auto rep = array({1, 2, 5});
  struct Case {
    const char* name;
    Map map;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"dense", Map::dense({3, 1, 2, 0}), {3, 1, 2, 0}},
      {"quotient without overrides", Map(Map::Quotient{6, class_of, rep, {}}), {1, 1, 2, 2, 5, 5}},
      {"quotient swapping classes 0 and 2", Map(Map::Quotient{6, class_of, rep, {{0, 2}, {2, 0}}}),
       {5, 5, 2, 2, 1, 1}},
      {"permuted quotient", Map(Map::PermutedQuotient{6, class_of, array({9}), array({1, 2, 0}), rep, {{1, 1}}}),
       {2, 2, 5, 5, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(images(c.map), c.want) << c.name;
    for (uint32_t s = 0; s < c.want.size(); ++s) EXPECT_EQ(c.map.scanner_state(s), c.want[s]) << c.name << " " << s;
  }
}

TEST(TransportScannerStateMap, OrdinaryModeIsIdentity) {
  const auto mode = TerminalNwaTransportMode::ordinary(4);
  EXPECT_FALSE(mode.member_pair.has_value());
  EXPECT_EQ(images(mode.scanner_map), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_TRUE(TerminalNwaTransportMode::ordinary(0).scanner_map.materialized()->empty());
}

TEST(TransportScannerStateMap, DenseMaterialisesItsOwnTable) {
  const Map m = Map::dense({1, 0});
  EXPECT_EQ(m.materialized().get(), m.materialized().get());
  const Map copy = m.clone();
  EXPECT_EQ(copy.materialized().get(), m.materialized().get());
}

TEST(TransportScannerStateMap, ComposeAppliesInnerFirst) {
  const auto p = shared(Map::dense({1, 2, 0}));
  const auto q = shared(Map::dense({0, 2, 1}));
  const auto pq = Map::compose(p, q);
  const auto qp = Map::compose(q, p);
  EXPECT_EQ(images(*pq), (std::vector<uint32_t>{1, 0, 2}));  // p(q(s))
  EXPECT_EQ(images(*qp), (std::vector<uint32_t>{2, 1, 0}));  // q(p(s))
  EXPECT_EQ(pq->state_domain(), 3u);
}

TEST(TransportScannerStateMap, AtomsInApplicationOrder) {
  const auto a = shared(Map::dense({0}));
  const auto b = shared(Map::dense({0}));
  const auto c = shared(Map::dense({0}));
  const auto d = shared(Map::dense({0}));
  std::vector<Map::Shared> atoms;
  Map::append_atomic_transforms(Map::compose(Map::compose(a, b), Map::compose(c, d)), atoms);
  EXPECT_EQ(atoms, (std::vector<Map::Shared>{d, c, b, a}));
}

TEST(TransportScannerStateMap, DomainIsTheOuterMaps) {
  const auto class_of = array({0, 0, 1});
  const auto p = shared(Map(Map::Quotient{3, class_of, array({0, 2}), {}}));
  const auto q = shared(Map::dense({2, 1, 0}));
  EXPECT_EQ(Map::compose(p, q)->state_domain(), 3u);
  EXPECT_EQ(images(*Map::compose(p, q)), (std::vector<uint32_t>{2, 0, 0}));
}

TEST(TransportScannerStateMap, Failures) {
  const auto p = shared(Map::dense({0, 1}));
  const auto q = shared(Map::dense({0, 1, 2}));
  try {
    (void)Map::compose(p, q);
    ADD_FAILURE() << "unequal domains composed";
  } catch (const invariant::InternalInvariantViolation& e) {
    EXPECT_NE(e.message.find("TI scanner-coordinate composition requires equal state domains"), std::string::npos);
  }
  EXPECT_THROW((void)p->scanner_state(2), invariant::InternalInvariantViolation);
}

TEST(TransportScannerStateMap, LongChainsEvaluateWithoutDeepRecursion) {
  auto swap = shared(Map::dense({1, 0}));
  Map::Shared chain = swap;
  for (int i = 0; i < 200001; ++i) chain = Map::compose(i % 2 ? chain : swap, i % 2 ? swap : chain);
  // 200002 swaps in all: the identity.
  EXPECT_EQ(chain->scanner_state(0), 0u);
  EXPECT_EQ(chain->scanner_state(1), 1u);
  // Dropping the chain releases it without overflowing either.
  chain.reset();
}

}  // namespace
}  // namespace zorvane::terminal_dwa::l2p::nwa_builder
