// Transport of terminal interchangeability: a map on lexer (scanner) states
// that realises the exchange of a representative terminal with a member
// terminal, and the transport mode that pairs such a map with the terminals.
//
// TransportScannerStateMap is immutable and shares every array by reference
// count. Four kinds:
//   dense              image of s = table[s]; domain = table length
//   quotient           state_of_class[o(class_of_state[s])]
//   permuted quotient  state_of_class[o(class_permutation[class_of_state[s]])]
//                      (a second class table rides along for the
//                      interchangeability code; evaluation never reads it)
//   composed           outer(inner(s)); domain = the outer map's domain
// where o(c) is the override image of class c (a list sorted by class,
// binary-searched), or c itself. Composition is lazy: chaining witnesses costs
// one small record until a state is evaluated or the map materialised.
// Evaluation walks compositions with an explicit stack, so long chains cannot
// overflow the call stack. A state past a table is an internal invariant
// failure. Any thread may read a map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace zorvane::terminal_dwa::l2p::nwa_builder {

class TransportScannerStateMap {
 public:
  using Array = std::shared_ptr<const std::vector<uint32_t>>;
  using Shared = std::shared_ptr<const TransportScannerStateMap>;
  using Overrides = std::vector<std::pair<uint32_t, uint32_t>>;  // sorted by class

  struct Dense {
    Array table;
  };
  struct Quotient {
    size_t num_states = 0;
    Array class_of_state;
    Array state_of_class;
    Overrides overrides;
  };
  struct PermutedQuotient {
    size_t num_states = 0;
    Array class_of_state;
    Array second_class_table;
    Array class_permutation;
    Array state_of_class;
    Overrides overrides;
  };
  struct Composed {
    Shared outer;
    Shared inner;
  };
  using Kind = std::variant<Dense, Quotient, PermutedQuotient, Composed>;

  explicit TransportScannerStateMap(Kind kind) : kind_(std::move(kind)) {}
  TransportScannerStateMap(const TransportScannerStateMap&) = default;
  TransportScannerStateMap(TransportScannerStateMap&&) noexcept = default;
  TransportScannerStateMap& operator=(const TransportScannerStateMap&) = default;
  TransportScannerStateMap& operator=(TransportScannerStateMap&&) noexcept = default;
  // Releases long composition chains iteratively.
  ~TransportScannerStateMap();
  static TransportScannerStateMap dense(std::vector<uint32_t> table);
  static TransportScannerStateMap identity(size_t num_states);

  const Kind& kind() const { return kind_; }
  // The number of states the map is defined on.
  size_t state_domain() const;
  uint32_t scanner_state(uint32_t state) const;
  // The image of every state of the domain; a dense map shares its table.
  Array materialized() const;
  // p after q: the image of s is p(q(s)). Unequal domains fail with "TI
  // scanner-coordinate composition requires equal state domains".
  static Shared compose(const Shared& p, const Shared& q);
  // Appends the non-composed maps inside `map`, first-applied first.
  static void append_atomic_transforms(const Shared& map, std::vector<Shared>& out);
  // Shares every array and component map; copies only the override list.
  TransportScannerStateMap clone() const { return *this; }

 private:
  Kind kind_;
};

struct TerminalNwaTransportMode {
  TransportScannerStateMap scanner_map;
  // (representative terminal, member terminal); absent for the ordinary mode.
  std::optional<std::pair<uint32_t, uint32_t>> member_pair;

  // The identity map over `num_states` states and no pair.
  static TerminalNwaTransportMode ordinary(size_t num_states);
};

}  // namespace zorvane::terminal_dwa::l2p::nwa_builder
