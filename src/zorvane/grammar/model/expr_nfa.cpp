#include "zorvane/grammar/model/expr_nfa.hpp"

namespace zorvane::grammar {

namespace {

class FxSink final : public GrammarExprHashSink {
 public:
  explicit FxSink(util::FxHasher& h) : h_(h) {}
  void word(uint64_t w) override { h_.add(w); }
  void bytes(std::span<const uint8_t> b) override { h_.add_bytes(b); }

 private:
  util::FxHasher& h_;
};

void feed_ids(GrammarExprHashSink& sink, const std::vector<uint32_t>& ids) {
  sink.word(ids.size());
  for (uint32_t id : ids) sink.word(id);
}

}  // namespace

ExprNFA ExprNFA::with_state_names(std::vector<std::string> names) && {
  state_names = std::move(names);
  return std::move(*this);
}

bool operator==(const ExprNFA& a, const ExprNFA& b) {
  return a.nfa.states == b.nfa.states && a.nfa.start_states == b.nfa.start_states &&
         a.symbols == b.symbols;
}

void ExprNFA::hash_into(GrammarExprHashSink& sink) const {
  hash_automaton_into(sink);
  sink.word(symbols.size());
  for (const GrammarExpr& s : symbols) s.hash_into(sink);
}

void ExprNFA::hash_automaton_into(GrammarExprHashSink& sink) const {
  sink.word(nfa.states.size());
  for (const auto& state : nfa.states) {
    const uint8_t accepting = state.is_accepting ? 1 : 0;
    sink.bytes({&accepting, 1});
    sink.word(state.transitions.size());
    for (const auto& [label, targets] : state.transitions) {
      sink.word(static_cast<uint32_t>(label));
      feed_ids(sink, targets);
    }
    feed_ids(sink, state.epsilons);
  }
  feed_ids(sink, nfa.start_states);
}

uint64_t ExprNFA::hash() const {
  util::FxHasher h;
  FxSink sink(h);
  hash_into(sink);
  return h.finish();
}

}  // namespace zorvane::grammar
