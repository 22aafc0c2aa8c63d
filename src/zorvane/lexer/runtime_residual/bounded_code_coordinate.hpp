// Coordinates of the bounded-code intersection oracle: where a byte prefix of
// the input stands in the language L(pattern) ∩ prefix · body{min,max} · suffix.
//
// A coordinate is the pattern DFA's state after the bytes read so far together
// with the envelope state, which tells how far the literal prefix, the codes
// and the literal suffix are matched. The empty input is pattern state 0 at
// `Prefix{0}`. Coordinates are small values, compared and hashed by all their
// fields; the residual runtime keys its states by them.
//
// A slot records what every byte path that reached one residual agrees on:
// `Unknown` before any path, `Exact` while all paths ended at one coordinate,
// `Ambiguous` afterwards. A slot only moves forward.
#pragma once

#include <cstdint>
#include <variant>

namespace zorvane::lexer {

struct BoundedCodeEnvelopeState {
  // Prefix bytes 0..next-1 matched; next is below the prefix length.
  struct Prefix {
    uint64_t next = 0;
    friend bool operator==(const Prefix&, const Prefix&) = default;
  };
  // The prefix and `completed` whole codes matched; the body DFA stands in
  // `body_state` inside the current code (0: at a boundary between codes).
  struct Body {
    uint64_t completed = 0;
    uint32_t body_state = 0;
    friend bool operator==(const Body&, const Body&) = default;
  };
  // Suffix bytes 0..next-1 matched, 0 < next < suffix length.
  struct Suffix {
    uint64_t next = 0;
    friend bool operator==(const Suffix&, const Suffix&) = default;
  };
  // The whole suffix matched.
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };

  std::variant<Prefix, Body, Suffix, Done> value;

  friend bool operator==(const BoundedCodeEnvelopeState&,
                         const BoundedCodeEnvelopeState&) = default;

  template <class H>
  friend H AbslHashValue(H h, const BoundedCodeEnvelopeState& e) {
    h = H::combine(std::move(h), e.value.index());
    switch (e.value.index()) {
      case 0: return H::combine(std::move(h), std::get<Prefix>(e.value).next);
      case 1: {
        const auto& b = std::get<Body>(e.value);
        return H::combine(std::move(h), b.completed, b.body_state);
      }
      case 2: return H::combine(std::move(h), std::get<Suffix>(e.value).next);
      default: return h;
    }
  }
};

struct BoundedCodeOracleCoordinate {
  uint32_t pattern_state = 0;
  BoundedCodeEnvelopeState envelope{BoundedCodeEnvelopeState::Prefix{0}};

  // Pattern state 0 at the start of the prefix: the empty input.
  static BoundedCodeOracleCoordinate start() { return {}; }

  friend bool operator==(const BoundedCodeOracleCoordinate&,
                         const BoundedCodeOracleCoordinate&) = default;
  template <class H>
  friend H AbslHashValue(H h, const BoundedCodeOracleCoordinate& c) {
    return H::combine(std::move(h), c.pattern_state, c.envelope);
  }
};

struct BoundedCodeOracleSlot {
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  struct Ambiguous {
    friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
  };
  std::variant<Unknown, BoundedCodeOracleCoordinate, Ambiguous> value;

  const BoundedCodeOracleCoordinate* exact() const {
    return std::get_if<BoundedCodeOracleCoordinate>(&value);
  }
  friend bool operator==(const BoundedCodeOracleSlot&, const BoundedCodeOracleSlot&) = default;
};

}  // namespace zorvane::lexer
